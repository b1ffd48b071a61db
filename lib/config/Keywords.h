// The one table of configuration keywords and stanza keys: name, kind, default and allowed range.
#pragma once

#include <cstdint>
#include <limits>

#include "util/String.h"

// How a value is written and what it becomes once read.
enum class KeywordKind : uint8_t {
    // Rows of this kind have min and max 0 and no extra, so the table sets no bounds on the text.
    // SCHEDULER_TYPE is a string rather than a choice because a text other than the named ones has
    // a meaning too. An empty default cannot be told from a configured empty text by the text
    // alone; ConfigValue::set tells them apart.
    kString,       // text as written
    // Used for SYSPRIO, MACHPRIO and the machine keys start, suspend, continue, vacate and kill.
    // Their defaults are empty, so whoever evaluates them has to decide what an empty expression
    // means.
    kExpr,         // expression text; the expression layer parses it
    // The names go to ConfigValue::list, not to items. "a, b c" is three names, so a name cannot
    // hold a blank or a comma.
    kList,         // names separated by blanks or commas
    // The number keeps the unit it was written in; hours, minutes or seconds are noted beside the
    // row and converting is up to the reader. The bounds belong to the row: nice takes -20 to 19,
    // a port 0 to 65535. network_id goes up to kI64Max, so a value must not be narrowed to 32 bits
    // without a look at its row.
    kInt,          // integer within [min, max]
    // The value is in ConfigValue::real, not in num, which is why is_integer_kind leaves this kind
    // out. The bounds are int64_t fields and so can be whole numbers only, such as 0 to 1000 for
    // NEGOTIATOR_LOADAVG_INCREMENT with its default of 0.5.
    kDouble,       // decimal number within [min, max]
    // min and max are 0 in these rows and are not a range: "true" is stored as 1, which a check
    // against max would refuse.
    kBool,         // true/false or yes/no, any case
    // With "NONE=1|FULL=2|NO_ADAPTER=3" the text "full" gives 2. In a list without "=n", such as
    // "SU|VC|RM|SH|UH", the code follows the position, so a choice put in the middle shifts the
    // codes after it and breaks code that compares numbers. As with kBool, min and max are 0 and
    // do not bound the code.
    kChoice,       // one of the choices of `extra` ("A|B=5|C"), any case; the code is the index or "=n"
    // The unit of a bare number differs between rows: "memory = 512" in a machine stanza means 512
    // mb, while MAX_CM_LOG = 512 means 512 bytes. The stored number is in bytes in both cases.
    kSize,         // n [b|kb|mb|gb|tb] in bytes; a bare number is in the unit named by `extra`
    // "1:30" is 90 and "1:02:03" is 3600 + 120 + 3 = 3723. A lone number is seconds. Because -1
    // stands for unlimited, a row that allows it needs a min of -1, as max_reservation_duration
    // has, and a reader must test for -1 before doing arithmetic.
    kTime,         // [[hh:]mm:]ss in seconds; "unlimited" or -1 give -1
    // 2 days are kept as 172800. The row's bounds count days, not seconds:
    // max_reservation_expiration stops at kI64Max / 86400 = 106751991167300 days, so that the
    // multiplication by 86400 cannot overflow.
    kDays,         // whole days, kept in seconds; -1 gives -1
    // The hard value is in num and the soft one in num2. "2:00:00,1:30:00" gives 7200 and 5400,
    // and "1:00" alone gives 60 for both. The default "unlimited" gives -1 twice although the rows
    // have a min of 0, so min does not rule out -1. A comparison of the two has to treat -1 as the
    // largest value, not the smallest.
    kTimeLimit,    // hard[,soft] time values; soft may not exceed hard
    // Same layout as kTimeLimit with byte counts. The rows name "b" as the unit, so a bare number
    // in core_limit or stack_limit is bytes, unlike the mb of the machine key memory.
    kSizeLimit,    // hard[,soft] sizes
    // Plain numbers with no unit, so extra is null. For nofile_limit, "4096,1024" gives hard 4096
    // and soft 1024, while "1024,4096" is refused because the soft value is above the hard one.
    kCountLimit,   // hard[,soft] counts
    // The order is the reverse of the limit kinds: the smaller value comes first. FS_NOTIFY's
    // "750kb,1mb" puts the 750kb in num and the 1mb in num2. Code that handles all pair kinds
    // alike must not take num for the larger value.
    kSizeBounds,   // lower,upper sizes; lower may not exceed upper
    // Same order as kSizeBounds without units: INODE_NOTIFY's "1000,1500" gives num 1000 and num2
    // 1500.
    kCountBounds,  // lower,upper counts
    // "small(2) large(1)" gives two items, whose numbers are in NameValue::count. The bounds of
    // the row, 0 to kI32Max for the machine key class, are meant for these numbers, since the
    // value as a whole has none.
    kNameCounts,   // name[(n)] ... (run classes of a machine)
    // "ConsumableMemory(16 gb)" gives the name and the text "16 gb". NameValue::count belongs to
    // kNameCounts, so the amount has to be taken from the text, where ALL may stand in place of a
    // number.
    kResources,    // name(amount) ... where amount is a size or ALL (consumable resources)
    // "alice(maxjobs=1)" gives the name "alice" and the text "maxjobs=1", which
    // parse_substanza_pairs splits into pairs. The keys meant for it are the rows with the kTS
    // bit: maxjobs, maxqueued, maxidle and max_total_tasks.
    kSubstanzas,   // name(key=value,...) ... (user limits of a class)
};

// Kinds whose value is one number (ints, booleans 0/1, choice codes, sizes, times, days), a pair of
// numbers (limits and bounds), or a list of name(value) items.
constexpr bool is_integer_kind(KeywordKind k) {
    // For these kinds the result is wholly in ConfigValue::num, and num2 has no meaning. The three
    // tests do not overlap, and kString, kExpr, kList and kDouble satisfy none of them. A new kind
    // has to be added to the fitting test by hand; the compiler does not point out that it is
    // absent.
    return k == KeywordKind::kInt || k == KeywordKind::kBool || k == KeywordKind::kChoice ||
           k == KeywordKind::kSize || k == KeywordKind::kTime || k == KeywordKind::kDays;
}
constexpr bool is_pair_kind(KeywordKind k) {
    // For these kinds num and num2 both count. Which of them is the larger depends on the kind:
    // num for the limits (hard), num2 for the bounds (upper).
    return k == KeywordKind::kTimeLimit || k == KeywordKind::kSizeLimit || k == KeywordKind::kCountLimit ||
           k == KeywordKind::kSizeBounds || k == KeywordKind::kCountBounds;
}
constexpr bool is_items_kind(KeywordKind k) {
    // kList is not among them although it also holds several names: it fills list, while these
    // kinds fill items.
    return k == KeywordKind::kNameCounts || k == KeywordKind::kResources || k == KeywordKind::kSubstanzas;
}

// The 32-bit bounds are held as int64_t to match KeywordSpec::min and ConfigValue::num, so a value
// that is too large can be compared before it is narrowed. SYSPRIO_THRESHOLD_TO_IGNORE_STEP has
// this number, -2147483648, as its default text; the two must agree or the default would lie
// outside its own range.
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
// Rows divide it where a value is converted later. RESERVATION_MIN_ADVANCE_TIME stops at
// 2147483647 / 60 = 35791394 minutes, which is 2147483640 seconds and still fits 32 bits.
// FS_INTERVAL stops at 2147483647 / 60000 = 35791 minutes, or 2147460000 milliseconds. kMsSecMax
// below follows the same idea: 2147483 seconds.
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
// The upper bound for byte counts and limits. Any further multiplication of a value allowed up to
// here can overflow, which is why the row in days divides it first.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
// Intervals that become milliseconds in a 32-bit timer.
constexpr int64_t kMsSecMax = kI32Max / 1000;

// Flags of a configuration keyword.
constexpr unsigned kKwIndexed = 0x1;  // written KEYWORD[name] = value, one value per name

// Configuration-file keywords. X(name, kind, default, min, max, extra, flags)
#define OX_LOG_KEYWORDS(X, D)                                  \
    X(D##_LOG, kString, "", 0, 0, nullptr, 0)                  \
    X(MAX_##D##_LOG, kSize, "64mb", 0, kI64Max, "b", 0)         \
    X(D##_LOG_BUFFER, kInt, "0", 0, kI32Max, nullptr, 0)       \
    X(D##_LOG_TRUNCATE, kBool, "false", 0, 0, nullptr, 0)      \
    X(D##_DEBUG, kString, "", 0, 0, nullptr, 0)

// Expanded twice: into the enumerators of Kw here and into the rows of kKeywords in Keywords.cpp,
// so a keyword is added in this one place. The order of rows fixes both the enum value and the
// table index. Each OX_LOG_KEYWORDS line adds five rows; CM gives CM_LOG, MAX_CM_LOG,
// CM_LOG_BUFFER, CM_LOG_TRUNCATE and CM_DEBUG. Notes between rows must be block comments: the
// backslashes join the lines, so a "//" would swallow every row after it.
#define OX_CONFIG_KEYWORDS(X)                                                                      \
    /* scheduling */                                                                              \
    X(SCHEDULER_TYPE, kString, "", 0, 0, nullptr, 0) /* BACKFILL, API, else hold-and-defer */      \
    X(SYSPRIO, kExpr, "", 0, 0, nullptr, 0)                                                        \
    X(MACHPRIO, kExpr, "", 0, 0, nullptr, 0)                                                       \
    X(MAX_TOP_DOGS, kInt, "1", 0, kI32Max, nullptr, 0)                                             \
    X(NEGOTIATOR_CYCLE_TIME_LIMIT, kInt, "0", 0, kI32Max, nullptr, 0)                              \
    X(SYSPRIO_THRESHOLD_TO_IGNORE_STEP, kInt, "-2147483648", kI32Min, kI32Max, nullptr, 0)         \
    X(NEGOTIATOR_MIN_CYCLE_DELAY, kInt, "0", 0, kI32Max, nullptr, 0)                               \
    X(NEGOTIATOR_MAX_CYCLE_DELAY, kInt, "60", 0, kI32Max, nullptr, 0)                              \
    X(NEGOTIATOR_RESCAN_QUEUE, kInt, "90", 0, kI32Max, nullptr, 0)                                 \
    X(NEGOTIATOR_PARALLEL_HOLD, kInt, "300", 0, kI32Max, nullptr, 0)                               \
    X(NEGOTIATOR_REMOVE_COMPLETED, kInt, "0", 0, kI32Max, nullptr, 0)                              \
    X(NEGOTIATOR_REJECT_DEFER, kInt, "120", 0, kI32Max, nullptr, 0)                                \
    X(NEGOTIATOR_LOADAVG_INCREMENT, kDouble, "0.5", 0, 1000, nullptr, 0)                           \
    X(NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL, kInt, "120", 0, kMsSecMax, nullptr, 0)              \
    X(MACHINE_UPDATE_INTERVAL, kInt, "300", 1, kMsSecMax, nullptr, 0)                              \
    X(START_CLASS, kString, "", 0, 0, nullptr, kKwIndexed)                                         \
    X(PREEMPT_CLASS, kString, "", 0, 0, nullptr, kKwIndexed)                                       \
    X(PREEMPTION_SUPPORT, kChoice, "NONE", 0, 0, "NONE=1|FULL=2|NO_ADAPTER=3", 0)                  \
    X(DEFAULT_PREEMPT_METHOD, kChoice, "SU", 0, 0, "SU|VC|RM|SH|UH", 0)                            \
    X(PREEMPT_INVADING_STEPS, kBool, "false", 0, 0, nullptr, 0)                                    \
    X(WORKLOAD_MANAGER, kString, "", 0, 0, nullptr, 0) /* RGM turns the RGM limits on */           \
    X(USER_COMMAND_INIT, kBool, "false", 0, 0, nullptr, 0)                                         \
    X(CM_CHECK_MACHINES, kBool, "false", 0, 0, nullptr, 0)                                         \
    /* resources */                                                                               \
    X(SCHEDULE_BY_RESOURCES, kList, "", 0, 0, nullptr, 0)                                          \
    X(FLOATING_RESOURCES, kResources, "", 0, 0, nullptr, 0)                                        \
    X(ENFORCE_RESOURCE_USAGE, kList, "", 0, 0, nullptr, 0)                                         \
    X(ENFORCE_RESOURCE_SUBMISSION, kBool, "false", 0, 0, nullptr, 0)                               \
    X(LARGE_PAGES_COUNT_AS_REAL_MEMORY, kBool, "false", 0, 0, nullptr, 0)                          \
    X(DEFAULT_NETWORK, kString, "", 0, 0, nullptr, 0)                                              \
    X(VM_IMAGE_ALGORITHM, kChoice, "FREE_PAGING_SPACE", 0, 0,                                      \
      "FREE_PAGING_SPACE|FREE_PAGING_SPACE_PLUS_FREE_REAL_MEMORY", 0)                              \
    X(DSTG_TIME, kChoice, "AT_SUBMIT", 0, 0, "JIT|AT_SUBMIT", 0)                                   \
    X(DSTG_MIN_SCHEDULING_INTERVAL, kInt, "900", 0, kI32Max, nullptr, 0)                           \
    /* fair share */                                                                              \
    X(FAIR_SHARE_TOTAL_SHARES, kInt, "0", 0, kI32Max, nullptr, 0)                                  \
    X(FAIR_SHARE_INTERVAL, kInt, "168", 1, kI32Max, nullptr, 0) /* hours */                        \
    X(FAIR_SHARE_DIR, kString, "", 0, 0, nullptr, 0) /* default <SPOOL>/fair_share_saves */        \
    /* reservations */                                                                            \
    X(RESERVATION_SETUP_TIME, kInt, "60", 0, kI32Max, nullptr, 0)       /* seconds */              \
    X(RESERVATION_MIN_ADVANCE_TIME, kInt, "0", 0, kI32Max / 60, nullptr, 0) /* minutes */          \
    X(MAX_RESERVATIONS, kInt, "10", kI32Min, kI32Max, nullptr, 0) /* negative: no limit */         \
    X(RESERVATION_PRIORITY, kChoice, "NONE", 0, 0, "NONE|HIGH", 0)                                 \
    X(RESERVATION_CAN_BE_EXCEEDED, kBool, "true", 0, 0, nullptr, 0)                                \
    X(BOUND_STEPS_MAY_OUTLAST_RESERVATION, kBool, "false", 0, 0, nullptr, 0)                       \
    X(RESERVATION_HISTORY, kString, "", 0, 0, nullptr, 0)                                          \
    /* clusters */                                                                                \
    X(MULTICLUSTER, kBool, "false", 0, 0, nullptr, 0)                                              \
    X(SCALE_ACROSS_SCHEDULING_TIMEOUT, kInt, "300", 1, kMsSecMax, nullptr, 0)                      \
    X(LOCAL_CM_POLLING_INTERVAL, kInt, "60", 1, kMsSecMax, nullptr, 0)                             \
    X(CLUSTER_METRIC, kString, "", 0, 0, nullptr, 0)                                               \
    /* Torusline */                                                                               \
    X(TORUSLINE, kBool, "false", 0, 0, nullptr, 0)                                                 \
    X(TL_BRIDGE_LIBRARY, kString, "", 0, 0, nullptr, 0)                                            \
    X(TL_BRIDGE_MODEL, kString, "", 0, 0, nullptr, 0)                                              \
    X(TL_BRIDGE_MESSAGE_LEVEL, kInt, "0", 0, 4, nullptr, 0) /* above 0: bridge messages logged */ \
    X(TL_MIN_PARTITION_SIZE, kInt, "32", 1, kI32Max, nullptr, 0)                                   \
    X(TL_PARTITION_REUSE, kBool, "false", 0, 0, nullptr, 0)                                        \
    /* security */                                                                                \
    X(OXBAR_ADMIN, kList, "", 0, 0, nullptr, 0)                                                    \
    X(MUNGE_SOCKET, kString, "", 0, 0, nullptr, 0)                                                 \
    X(SEC_MECHANISM, kChoice, "NONE", 0, 0, "NONE|ZKSEC|DCE", 0)                                   \
    X(SEC_ADMIN_GROUP, kString, "", 0, 0, nullptr, 0)                                              \
    X(SEC_SERVICES_GROUP, kString, "", 0, 0, nullptr, 0)                                           \
    X(DCE_ADMIN_GROUP, kString, "", 0, 0, nullptr, 0)                                              \
    X(MACHINE_AUTHENTICATE, kBool, "false", 0, 0, nullptr, 0)                                      \
    /* master; intervals and counts below 1 are replaced by the master itself */                  \
    X(MASTER, kString, "", 0, 0, nullptr, 0)                                                       \
    X(START_DAEMONS, kBool, "true", 0, 0, nullptr, 0)                                              \
    X(RESTARTS_PER_HOUR, kInt, "12", 0, kI32Max, nullptr, 0) /* the master caps it at 120 */       \
    X(PUBLISH_OBITUARIES, kBool, "true", 0, 0, nullptr, 0)                                         \
    X(OBITUARY_LOG_LENGTH, kInt, "25", 0, kI32Max, nullptr, 0)                                     \
    X(CENTRAL_MANAGER_LIST, kList, "", 0, 0, nullptr, 0)                                           \
    X(RESOURCE_MANAGER_LIST, kList, "", 0, 0, nullptr, 0)                                          \
    X(CENTRAL_MANAGER_HEARTBEAT_INTERVAL, kInt, "300", kI32Min, kMsSecMax, nullptr, 0)             \
    X(CENTRAL_MANAGER_TIMEOUT, kInt, "6", kI32Min, kI32Max, nullptr, 0)                            \
    X(RESOURCE_MANAGER_HEARTBEAT_INTERVAL, kInt, "300", kI32Min, kMsSecMax, nullptr, 0)            \
    X(RESOURCE_MANAGER_TIMEOUT, kInt, "6", kI32Min, kI32Max, nullptr, 0)                           \
    X(FAILOVER_HEARTBEAT_INTERVAL, kInt, "300", kI32Min, kMsSecMax, nullptr, 0)                    \
    X(FAILOVER_HEARTBEAT_RETRIES, kInt, "6", kI32Min, kI32Max, nullptr, 0)                         \
    X(JOB_LIMIT_POLICY, kInt, "120", kI32Min, kI32Max, nullptr, 0)                                 \
    X(JOB_ACCT_Q_POLICY, kInt, "300", kI32Min, kI32Max, nullptr, 0)                                \
    X(POLLING_FREQUENCY, kInt, "5", 1, kI32Max, nullptr, 0)                                        \
    X(POLLS_PER_UPDATE, kInt, "24", 1, kI32Max, nullptr, 0)                                        \
    X(ACCT, kList, "", 0, 0, nullptr, 0)                                                           \
    X(FS_INTERVAL, kInt, "5", kI32Min, kI32Max / 60000, nullptr, 0) /* minutes; below 1: off */    \
    X(FS_NOTIFY, kSizeBounds, "750kb,1mb", 0, kI64Max, "b", 0)                                     \
    X(FS_SUSPEND, kSizeBounds, "500kb,750kb", 0, kI64Max, "b", 0)                                  \
    X(FS_TERMINATE, kSizeBounds, "100kb,500kb", 0, kI64Max, "b", 0)                                \
    X(INODE_NOTIFY, kCountBounds, "1000,1500", 0, kI64Max, nullptr, 0)                             \
    X(INODE_SUSPEND, kCountBounds, "700,1000", 0, kI64Max, nullptr, 0)                             \
    X(INODE_TERMINATE, kCountBounds, "500,700", 0, kI64Max, nullptr, 0)                            \
    X(SAVELOGS, kString, "", 0, 0, nullptr, 0)                                                     \
    /* programs */                                                                                \
    X(BIN, kString, "", 0, 0, nullptr, 0)                                                          \
    X(RELEASEDIR, kString, "", 0, 0, nullptr, 0)                                                   \
    X(NEGOTIATOR, kString, "", 0, 0, nullptr, 0)                                                   \
    X(SCHEDD, kString, "", 0, 0, nullptr, 0)                                                       \
    X(STARTD, kString, "", 0, 0, nullptr, 0)                                                       \
    X(STARTER, kString, "", 0, 0, nullptr, 0)                                                      \
    X(KBDD, kString, "", 0, 0, nullptr, 0)                                                         \
    X(KBDD_RUNS_HERE, kBool, "false", 0, 0, nullptr, 0)                                            \
    X(REGION_MGR, kString, "", 0, 0, nullptr, 0)                                                   \
    X(RESOURCE_MGR, kString, "", 0, 0, nullptr, 0)                                                 \
    X(STEP_NOTIFY, kString, "", 0, 0, nullptr, 0)                                                  \
    X(CONFIGURATOR, kString, "", 0, 0, nullptr, 0)                                                 \
    X(RESMGR_CTL, kString, "", 0, 0, nullptr, 0)                                                   \
    X(CKPT_PROGRAM, kString, "", 0, 0, nullptr, 0)                                                 \
    X(OX_RSH_COMMAND, kString, "", 0, 0, nullptr, 0) /* "default" means /usr/bin/rsh */            \
    X(MAIL_PROGRAM, kString, "", 0, 0, nullptr, 0)                                                 \
    /* places */                                                                                  \
    X(LOG, kString, "", 0, 0, nullptr, 0)                                                          \
    X(SPOOL, kString, "", 0, 0, nullptr, 0)                                                        \
    X(EXECUTE, kString, "", 0, 0, nullptr, 0)                                                      \
    X(COMM, kString, "", 0, 0, nullptr, 0)                                                         \
    X(HISTORY, kString, "", 0, 0, nullptr, 0)                                                      \
    X(ADMIN_FILE, kString, "", 0, 0, nullptr, 0)                                                   \
    X(LOCAL_CONFIG, kString, "", 0, 0, nullptr, 0)                                                 \
    /* ports; 0: the system chooses a listening port (told in the log line "Listening on port") */    \
    X(NEGOTIATOR_STREAM_PORT, kInt, "9614", 0, 65535, nullptr, 0)                                  \
    X(NEGOTIATOR_COLLECTOR_PORT, kInt, "9612", 0, 65535, nullptr, 0)                               \
    X(SCHEDD_STREAM_PORT, kInt, "9605", 0, 65535, nullptr, 0)                                      \
    X(SCHEDD_STATUS_PORT, kInt, "9606", 0, 65535, nullptr, 0)                                      \
    X(STARTD_STREAM_PORT, kInt, "9611", 0, 65535, nullptr, 0)                                      \
    X(MASTER_STREAM_PORT, kInt, "9616", 0, 65535, nullptr, 0)                                      \
    X(MASTER_DGRAM_PORT, kInt, "9617", 0, 65535, nullptr, 0)                                       \
    X(MASTER_CONFIG_PORT, kInt, "9601", 0, 65535, nullptr, 0)                                      \
    X(RESOURCE_MGR_STREAM_PORT, kInt, "9618", 0, 65535, nullptr, 0)                                \
    X(REGION_MGR_STREAM_PORT, kInt, "9619", 0, 65535, nullptr, 0)                                  \
    /* connections */                                                                             \
    X(MAX_CONNECTION_THREADS, kInt, "256", 1, 100000, nullptr, 0)                                  \
    X(MAX_CONNECTIONS_PER_USER, kInt, "0", 0, 100000, nullptr, 0) /* 0: a quarter of the threads */ \
    X(CONNECTION_REQUEST_TIME_LIMIT, kInt, "60", 1, kMsSecMax, nullptr, 0) /* seconds */           \
    /* logs of each daemon */                                                                     \
    OX_LOG_KEYWORDS(X, CM)                                                                         \
    OX_LOG_KEYWORDS(X, MASTER)                                                                     \
    OX_LOG_KEYWORDS(X, SCHEDD)                                                                     \
    OX_LOG_KEYWORDS(X, REGION_MGR)                                                                 \
    OX_LOG_KEYWORDS(X, RESOURCE_MGR)                                                               \
    OX_LOG_KEYWORDS(X, STARTD)

// Values run from 0 without gaps, SCHEDULER_TYPE being 0 and SYSPRIO 1, and kCount is the number
// of keywords. A row inserted in the list moves the values after it, so they suit indexing within
// one build but not saved files or messages. The enum is scoped because names such as LOG, BIN and
// MASTER would otherwise land in every includer's namespace.
enum class Kw : int {
// Takes the name and drops the remaining columns. The comma it adds after each name lets kCount
// follow the last row directly.
#define OX_KW_ENUM(name, ...) name,
    // The names are expanded as ordinary tokens, so a macro of the same name from a header
    // included earlier would replace an enumerator.
    OX_CONFIG_KEYWORDS(OX_KW_ENUM)
#undef OX_KW_ENUM
        kCount
};

// Stanza types (the platform's type codes of stanzas).
enum StanzaType : int {
    // Codes start at 1, which leaves 0 free as the "unknown" answer of stanza_type_code. A code is
    // not a mask: it equals the mask bit for machine and class by their numbers only, while
    // adapter has code 3 and mask 0x04. Use stanza_type_mask to get from one to the other.
    kStanzaMachine = 1,
    kStanzaClass = 2,
    kStanzaAdapter = 3,
    kStanzaCluster = 4,
    kStanzaGroup = 5,
    kStanzaRegion = 6,
    // The codes jump from 6 to 9 here, so they cannot index an array or bound a loop. The look-ups
    // in Keywords.cpp search a small table instead.
    kStanzaUser = 9,
    // Given to single entries inside user_limits, not to a stanza of the file. stanza_type_code
    // does not return it for any name, but stanza_type_name and stanza_type_mask accept it, so the
    // kTS rows can be checked like those of the real stanzas.
    kStanzaUserInClass = 143,  // an entry of a class's user_limits
};

// Type masks of stanza keys.
constexpr unsigned kTM = 0x01, kTC = 0x02, kTA = 0x04, kTK = 0x08, kTG = 0x10, kTR = 0x20, kTU = 0x40,
                   kTS = 0x80;
// The union of the eight bits above, 0x01 to 0x80. The "type" row uses kTAll & ~kTS = 0x7f: a
// user_limits entry has no type of its own. A ninth stanza type would need a new bit and a wider
// value here.
constexpr unsigned kTAll = 0xff;

// Administration-file stanza keys. X(id, text, types, kind, default, min, max, extra)
// A null default takes the value of a configuration keyword (class max_top_dogs: MAX_TOP_DOGS).
#define OX_STANZA_KEYS(X)                                                                      \
    X(type_, "type", kTAll & ~kTS, kString, "", 0, 0, nullptr)                                 \
    /* machine */                                                                             \
    X(address, "address", kTM | kTK, kString, "", 0, 0, nullptr)                               \
    X(schedd_host, "schedd_host", kTM, kBool, "false", 0, 0, nullptr)                          \
    X(startd_port, "startd_port", kTM, kInt, "0", 0, 65535, nullptr)                           \
    X(master_port, "master_port", kTM, kInt, "0", 0, 65535, nullptr)                           \
    X(master_dgram_port, "master_dgram_port", kTM, kInt, "0", 0, 65535, nullptr)               \
    X(schedd_port, "schedd_port", kTM, kInt, "0", 0, 65535, nullptr)                           \
    X(negotiator_port, "negotiator_port", kTM, kInt, "0", 0, 65535, nullptr)                   \
    X(collector_port, "collector_port", kTM, kInt, "0", 0, 65535, nullptr)                     \
    X(startd, "startd", kTM, kBool, "true", 0, 0, nullptr)                                     \
    X(submit_only, "submit_only", kTM, kBool, "false", 0, 0, nullptr)                          \
    X(region, "region", kTM, kString, "", 0, 0, nullptr)                                       \
    X(adapter_stanzas, "adapter_stanzas", kTM, kList, "", 0, 0, nullptr)                       \
    X(reservation_permitted, "reservation_permitted", kTM, kBool, "true", 0, 0, nullptr)       \
    X(master_node_exclusive, "master_node_exclusive", kTM, kBool, "false", 0, 0, nullptr)      \
    X(provision_node, "provision_node", kTM, kChoice, "NONE", 0, 0, "NONE=0|FULL=1")           \
    X(schedd_fenced, "schedd_fenced", kTM, kBool, "false", 0, 0, nullptr)                      \
    X(max_starters, "max_starters", kTM, kInt, "-1", kI32Min, kI32Max, nullptr)                \
    X(dstg_max_starters, "dstg_max_starters", kTM, kInt, "-1", kI32Min, kI32Max, nullptr)      \
    X(max_jobs_scheduled, "max_jobs_scheduled", kTM, kInt, "-1", kI32Min, kI32Max, nullptr)    \
    X(start, "start", kTM, kExpr, "", 0, 0, nullptr)                                           \
    X(suspend, "suspend", kTM, kExpr, "", 0, 0, nullptr)                                       \
    X(continue_, "continue", kTM, kExpr, "", 0, 0, nullptr)                                    \
    X(vacate, "vacate", kTM, kExpr, "", 0, 0, nullptr)                                         \
    X(kill, "kill", kTM, kExpr, "", 0, 0, nullptr)                                             \
    X(class_, "class", kTM, kNameCounts, "", 0, kI32Max, nullptr)                              \
    X(machine_mode, "machine_mode", kTM, kChoice, "general", 0, 0,                             \
      "batch|interactive|general|exclusive")                                                   \
    X(feature, "feature", kTM, kList, "", 0, 0, nullptr)                                       \
    X(pool_list, "pool_list", kTM, kList, "", 0, 0, nullptr)                                   \
    X(speed, "speed", kTM, kDouble, "1.0", 0, 1000000, nullptr)                                \
    X(resources, "resources", kTM | kTC, kResources, "", 0, 0, nullptr)                        \
    X(cpus, "cpus", kTM, kInt, "0", 0, kI32Max, nullptr)                                       \
    X(memory, "memory", kTM, kSize, "0", 0, kI64Max, "mb")                                     \
    X(mcm, "mcm", kTM, kInt, "0", 0, kI32Max, nullptr)                                         \
    /* adapter */                                                                             \
    X(adapter_name, "adapter_name", kTA, kString, "", 0, 0, nullptr)                           \
    X(interface_name, "interface_name", kTA, kString, "", 0, 0, nullptr)                       \
    X(interface_address, "interface_address", kTA, kString, "", 0, 0, nullptr)                 \
    X(network_type, "network_type", kTA, kString, "", 0, 0, nullptr)                           \
    X(network_id, "network_id", kTA, kInt, "0", 0, kI64Max, nullptr)                           \
    X(windows, "windows", kTA, kInt, "0", 0, kI32Max, nullptr)                                 \
    X(ready, "ready", kTA, kBool, "true", 0, 0, nullptr)                                       \
    /* class, user and group limits; below 0 means unlimited */                               \
    X(priority, "priority", kTC | kTU | kTG, kInt, "0", kI32Min, kI32Max, nullptr)             \
    X(maxjobs, "maxjobs", kTC | kTU | kTG | kTS, kInt, "-1", kI32Min, kI32Max, nullptr)        \
    X(maxqueued, "maxqueued", kTU | kTG | kTS, kInt, "-1", kI32Min, kI32Max, nullptr)          \
    X(maxidle, "maxidle", kTU | kTG | kTS, kInt, "-1", kI32Min, kI32Max, nullptr)              \
    X(max_total_tasks, "max_total_tasks", kTC | kTU | kTG | kTS, kInt, "-1", kI32Min, kI32Max, \
      nullptr)                                                                                 \
    X(max_top_dogs, "max_top_dogs", kTC, kInt, nullptr, 0, kI32Max, nullptr)                   \
    X(max_reservations, "max_reservations", kTU | kTG, kInt, "-1", kI32Min, kI32Max, nullptr)  \
    X(max_reservation_duration, "max_reservation_duration", kTU | kTG, kTime, "-1", -1,        \
      kI32Max, nullptr)                                                                        \
    X(max_reservation_expiration, "max_reservation_expiration", kTU | kTG, kDays, "-1", -1,    \
      kI64Max / 86400, nullptr)                                                                \
    X(fair_shares, "fair_shares", kTU | kTG, kInt, "0", 0, kI32Max, nullptr)                   \
    X(default_class, "default_class", kTU, kString, "", 0, 0, nullptr)                         \
    X(default_group, "default_group", kTU, kString, "", 0, 0, nullptr)                         \
    /* class */                                                                               \
    X(include_users, "include_users", kTC | kTK, kList, "", 0, 0, nullptr)                     \
    X(exclude_users, "exclude_users", kTC | kTK, kList, "", 0, 0, nullptr)                     \
    X(include_groups, "include_groups", kTC | kTK, kList, "", 0, 0, nullptr)                   \
    X(exclude_groups, "exclude_groups", kTC | kTK, kList, "", 0, 0, nullptr)                   \
    X(include_tl, "include_tl", kTC, kList, "", 0, 0, nullptr)                                 \
    X(exclude_tl, "exclude_tl", kTC, kList, "", 0, 0, nullptr)                                 \
    X(admin, "admin", kTC, kList, "", 0, 0, nullptr)                                           \
    X(class_comment, "class_comment", kTC, kString, "", 0, 0, nullptr)                         \
    X(ckpt_dir, "ckpt_dir", kTC, kString, "", 0, 0, nullptr)                                   \
    X(cpu_limit, "cpu_limit", kTC, kTimeLimit, "unlimited", 0, kI64Max, nullptr)               \
    X(job_cpu_limit, "job_cpu_limit", kTC, kTimeLimit, "unlimited", 0, kI64Max, nullptr)       \
    X(wall_clock_limit, "wall_clock_limit", kTC, kTimeLimit, "unlimited", 0, kI64Max, nullptr) \
    X(default_wall_clock_limit, "default_wall_clock_limit", kTC, kTimeLimit, "unlimited", 0,   \
      kI64Max, nullptr)                                                                        \
    X(ckpt_time_limit, "ckpt_time_limit", kTC, kTimeLimit, "unlimited", 0, kI64Max, nullptr)   \
    X(core_limit, "core_limit", kTC, kSizeLimit, "unlimited", 0, kI64Max, "b")                 \
    X(data_limit, "data_limit", kTC, kSizeLimit, "unlimited", 0, kI64Max, "b")                 \
    X(file_limit, "file_limit", kTC, kSizeLimit, "unlimited", 0, kI64Max, "b")                 \
    X(rss_limit, "rss_limit", kTC, kSizeLimit, "unlimited", 0, kI64Max, "b")                   \
    X(stack_limit, "stack_limit", kTC, kSizeLimit, "unlimited", 0, kI64Max, "b")               \
    X(as_limit, "as_limit", kTC, kSizeLimit, "unlimited", 0, kI64Max, "b")                     \
    X(memlock_limit, "memlock_limit", kTC, kSizeLimit, "unlimited", 0, kI64Max, "b")           \
    X(nproc_limit, "nproc_limit", kTC, kCountLimit, "unlimited", 0, kI64Max, nullptr)          \
    X(nofile_limit, "nofile_limit", kTC, kCountLimit, "unlimited", 0, kI64Max, nullptr)        \
    X(locks_limit, "locks_limit", kTC, kCountLimit, "unlimited", 0, kI64Max, nullptr)          \
    X(nice, "nice", kTC, kInt, "0", -20, 19, nullptr)                                          \
    X(max_node, "max_node", kTC, kInt, "-1", kI32Min, kI32Max, nullptr)                        \
    X(node_resources, "node_resources", kTC, kResources, "", 0, 0, nullptr)                    \
    X(max_resources, "max_resources", kTC, kResources, "", 0, 0, nullptr)                      \
    X(max_node_resources, "max_node_resources", kTC, kResources, "", 0, 0, nullptr)            \
    X(allow_scale_across, "allow_scale_across", kTC, kBool, "false", 0, 0, nullptr)            \
    X(restart, "restart", kTC, kBool, "true", 0, 0, nullptr)                                   \
    X(master_node_requirement, "master_node_requirement", kTC, kBool, "false", 0, 0, nullptr)  \
    X(fast_path, "fast_path", kTC, kBool, "false", 0, 0, nullptr)                              \
    X(provisioning, "provisioning", kTC, kBool, "false", 0, 0, nullptr)                        \
    X(user_limits, "user_limits", kTC, kSubstanzas, "", 0, 0, nullptr)                         \
    /* cluster */                                                                             \
    X(local, "local", kTK, kBool, "false", 0, 0, nullptr)                                      \
    X(main_scale_across_cluster, "main_scale_across_cluster", kTK, kBool, "false", 0, 0,       \
      nullptr)                                                                                 \
    X(allow_scale_across_jobs, "allow_scale_across_jobs", kTK, kBool, "false", 0, 0, nullptr)  \
    X(inbound_hosts, "inbound_hosts", kTK, kList, "", 0, 0, nullptr)                           \
    X(outbound_hosts, "outbound_hosts", kTK, kList, "", 0, 0, nullptr)                         \
    X(inbound_schedd_port, "inbound_schedd_port", kTK, kInt, "9605", 1, 65535, nullptr)        \
    X(include_classes, "include_classes", kTK, kList, "", 0, 0, nullptr)                       \
    X(exclude_classes, "exclude_classes", kTK, kList, "", 0, 0, nullptr)                       \
    /* region */                                                                              \
    X(region_mgr_list, "region_mgr_list", kTR, kList, "", 0, 0, nullptr)

// Works like Kw: values from 0 in row order, equal to the index in kStanzaKeys, with kCount last.
// The ids type_, class_ and continue_ differ from their texts; class and continue are reserved
// words in C++, which is why the list has a separate text column. Messages and look-ups have to
// use KeywordSpec::name, not the id.
enum class SKey : int {
// Keeps the id and drops the text with the other columns; the text reaches the table through
// OX_SKEY_ROW in Keywords.cpp.
#define OX_SKEY_ENUM(id, ...) id,
    // A key shared by several stanza types, such as maxjobs, is one row with several mask bits and
    // so has one enumerator, one kind and one default for all of them.
    OX_STANZA_KEYS(OX_SKEY_ENUM)
#undef OX_SKEY_ENUM
        kCount
};

// One row of either table.
struct KeywordSpec {
    // The look-ups depend on this case. find_keyword converts the wanted name to upper case and
    // find_stanza_key compares it as given, so a row spelled in the other case would not be found.
    // Points to a string literal, so it stays valid for the whole run.
    const char* name;  // upper case for keywords, lower case for stanza keys
    // Decides which fields of ConfigValue carry the result and how min, max and extra are to be
    // read. Look at it before using any of them.
    KeywordKind kind;
    // May be null, as for the stanza key max_top_dogs, so test it before making a string or
    // string_view from it. Null differs from "": the empty text is a default in its own right.
    // Being text, it follows the same units as a configured value, such as "64mb" or "unlimited".
    const char* dflt;  // text of the built-in default, parsed like a configured value
    // Counts in the unit of the kind as written, so days for kDays. It is 0 together with max in
    // rows of kinds without a range, where the pair means "not used" and not "must be 0".
    int64_t min;
    // Holds the largest value allowed, not one past it: 65535 is a valid port and 19 a valid nice.
    int64_t max;
    // Null for kinds that need neither. For kChoice the bars separate the choices, so a choice
    // cannot contain "|" or "=". For the size kinds it is a unit name as parse_size_value takes it
    // in dflt_unit.
    const char* extra;  // choices (kChoice) or the unit of a bare number (size kinds)
    // The same bit means different things in the two tables: 0x1 is kKwIndexed in a keyword row
    // and kTM in a stanza-key row. A test for kKwIndexed on the row of "address" would succeed
    // merely because machines know that key. A key fits a stanza when flags &
    // stanza_type_mask(type) is not 0, and the mask 0 of an unknown type therefore matches no key.
    unsigned flags;     // kKwIndexed for keywords, the type mask for stanza keys
};

// Refers to a constant table row, so the reference stays valid and can be read from any thread. A
// value outside the enum's rows, kCount included, raises OXEXCEPT instead of returning.
const KeywordSpec& keyword_spec(Kw k);
// Same rules as keyword_spec. The row does not say which stanza is being read; the caller checks
// the type mask itself.
const KeywordSpec& stanza_key_spec(SKey k);
// Lookups by name (keywords ignore case; stanza keys are matched in lower case): null when unknown.
const KeywordSpec* find_keyword(std::string_view name, Kw* id = nullptr);
// The caller supplies the lower case: "class" is found and "Class" is not. A hit means that some
// stanza type has the key, not that the current one does, so flags still has to be checked. *id is
// written on a hit only, and may be left null when just the row is wanted.
const KeywordSpec* find_stanza_key(std::string_view name, SKey* id = nullptr);
// True when some stanza type knows the key.
bool is_stanza_key(std::string_view lower_name);

// Stanza type name ("machine", ...) to its code and back; 0 / "" when unknown.
int stanza_type_code(std::string_view name);
// Returns a constant literal, never null, so it can be put straight into a message. It is not a
// full inverse of stanza_type_code: kStanzaUserInClass gives "user_limits", which stanza_type_code
// turns into 0.
const char* stanza_type_name(int type);
// Mask bit of a stanza type for KeywordSpec::flags; 0 for an unknown type.
unsigned stanza_type_mask(int type);
