// oxq's listing formatters.
#include "commands/OxqFormat.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "commands/CommandFrame.h"
#include "commands/DisplayRecord.h"
#include "job/Job.h"
#include "log/Catalogue.h"
#include "log/Log.h"
#include "log/TextFormat.h"

namespace oxq {

// Builds the text pieces of oxq's listings and prints the resource-usage blocks and the job
// command file. Some formatters fill or extend a string the caller owns, while others return a
// static buffer that must be used or copied before the next call. Lists are walked up to the
// smaller of the given count and the real size, and a null entry adds no text but keeps its comma.
void FormatNetworkUsage(const std::vector<NetworkUsage>& usages, string& text) {
    text.clear();
    bool first = true;
    for (const NetworkUsage& u : usages) {
        if (!first) text += string::margin(21);
        first = false;
        char buf[160];
        // An id with all bits set is shown as -1 and not as the largest 64-bit number.
        if (u.network_id == ~uint64_t{0}) std::snprintf(buf, sizeof buf, "-1");
        else std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(u.network_id));
        text += buf;
        std::snprintf(buf, sizeof buf, "(%u,", static_cast<unsigned>(u.instances));
        text += buf;
        // Appended directly and not through buf, so the protocol's length is not bound by the
        // buffer.
        text += u.protocol;
        std::snprintf(buf, sizeof buf, ",%s,%u,%u),\n", u.ip_mode ? "IP" : "US", static_cast<unsigned>(u.second),
                      static_cast<unsigned>(u.third));
        text += buf;
    }
}

const char* FormatAdapterReqList(const RecordList<_oxq_adapter_req>* list, int count) {
    static char temp_buffer[1024];
    temp_buffer[0] = '\0';
    if (!list || count <= 0) return temp_buffer;
    string joined;
    for (int i = 0; i < count && i < static_cast<int>(list->size()); ++i) {
        if (i) joined += ',';
        // For the texts "a", null and "b" the result is "a,,b", so positions are kept.
        if ((*list)[static_cast<size_t>(i)]) joined += (*list)[static_cast<size_t>(i)]->text;
    }
    if (joined.length() <= 1018) {
        std::snprintf(temp_buffer, sizeof temp_buffer, "%s", joined.c_str());
    } else {
        // Fills the buffer exactly: 1019 characters, the four of "...)" and the closing zero make
        // 1024. A text of 1018 is printed whole; one of 1019 already gets the mark.
        std::memcpy(temp_buffer, trunc_string(joined.c_str(), 1019), 1019);
        std::memcpy(temp_buffer + 1019, "...)", 5);
    }
    return temp_buffer;
}

// Appends without clearing, and puts a comma before the first entry too, so a task instance reads
// "host:3:,..." after its last colon.
void FormatCpuList(const RecordList<_oxq_task_cpu>* list, int count, string& text) {
    if (!list) return;
    for (int i = 0; i < count && i < static_cast<int>(list->size()); ++i) {
        text += ',';
        if ((*list)[static_cast<size_t>(i)]) text += (*list)[static_cast<size_t>(i)]->text;
    }
}

const char* FormatTaskInstance(const _oxq_task_inst* instance) {
    static string text;
    text.clear();
    if (!instance) return text.c_str();
    if (!instance->machine || instance->machine->name.empty()) {
        text = "null";
    } else {
        const string& name = instance->machine->name;
        // Only the part before the first dot is shown; a name without a dot is kept whole.
        const int dot = name.find('.');
        string host = dot < 0 ? name : name.substr(0, dot);
        // A host of 48 characters stays as it is. One of 50 becomes its first 47 plus "-", which
        // is 48 again.
        if (host.length() > 48) {
            host = host.substr(0, 47);
            host += '-';
        }
        text = host;
    }
    text += ':';
    text += instance->task_id;
    text += ':';
    FormatCpuList(&instance->cpus, static_cast<int>(instance->cpus.size()), text);
    return text.c_str();
}

namespace {

struct RusageLabels {
    int user, system, total;  // message numbers of the time lines
    int counters;             // first message number of the fourteen counters
    const char* prefix;       // "Starter" or "Step"
};

void display_rusage(const rusage64* r, const RusageLabels& l) {
    static const char* const kCounterNames[Rusage::kCounters] = {
        "maxrss", "ixrss", "idrss", "isrss", "minflt", "majflt", "nswap",
        "inblock", "oublock", "msgsnd", "msgrcv", "nsignals", "nvcsw", "nivcsw"};
    // The format is made in two steps: snprintf sets the right-aligned label and turns "%%" into
    // "%", then dprintfx fills in the values. "Starter User Time" gets two leading blanks, and 42
    // microseconds print as 000042.
    auto time_line = [&](int number, const char* what, int64_t sec, int64_t usec) {
        char fmt[96];
        std::snprintf(fmt, sizeof fmt, "%19s: %%1$s.%%2$6.6d\n", (std::string(l.prefix) + " " + what).c_str());
        dprintfx(0x83, 14, number, fmt, format_time(static_cast<double>(sec)).c_str(), static_cast<int>(usec));
    };
    time_line(l.user, "User Time", r->utime_sec, r->utime_usec);
    time_line(l.system, "System Time", r->stime_sec, r->stime_usec);
    int32_t sec = static_cast<int32_t>(r->utime_sec) + static_cast<int32_t>(r->stime_sec);
    int32_t usec = static_cast<int32_t>(r->utime_usec) + static_cast<int32_t>(r->stime_usec);
    // One carry is enough while each part is below a million: 700000 + 500000 gives 1200000, which
    // becomes 200000 and one more second.
    if (usec > 999999) {
        usec -= 1000000;
        sec += 1;
    }
    time_line(l.total, "Total Time", sec, usec);
    for (int i = 0; i < Rusage::kCounters; ++i) {
        char fmt[96];
        std::snprintf(fmt, sizeof fmt, "%19s: %%1$lld\n", (std::string(l.prefix) + " " + kCounterNames[i]).c_str());
        // The counters use consecutive message numbers, 455 to 468 for the starter and 469 to 482
        // for the step. The two ranges touch, so another counter would need new numbers.
        dprintfx(0x83, 14, l.counters + i, fmt, static_cast<long long>(r->counters[i]));
    }
}

}  // namespace

void display_rusage_starter(const rusage64* usage) {
    display_rusage(usage, {504, 505, 506, 455, "Starter"});
}

void display_rusage_step(const rusage64* usage) {
    display_rusage(usage, {507, 508, 509, 469, "Step"});
}

// The time is read without a null test, so callers must pass a real address. Months count from 0
// and years from 1900 in tm, hence the additions.
const char* CreateTimeString(const int64_t* when, int mode) {
    static char buffer[64];  // room for any int the compiler cannot bound
    const time_t t = static_cast<time_t>(*when);
    tm local{};
    localtime_r(&t, &local);
    if (mode == 1)
        std::snprintf(buffer, sizeof buffer, "%02d/%02d/%04d %02d:%02d", local.tm_mon + 1, local.tm_mday,
                      local.tm_year + 1900, local.tm_hour, local.tm_min);
    else
        std::snprintf(buffer, sizeof buffer, "%02d/%02d %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min);
    return buffer;
}

void DisplayUsersJCF(Job* job) {
    if (job && job->jcf_lines_.size() > 0) {
        string text;
        for (int i = 0; i < job->jcf_lines_.size(); ++i) {
            text += job->jcf_lines_[i];
            text += '\n';
        }
        dprintfx(0x83, 14, 689, "================== Job %1$s ==================\n", job->id().c_str());
        // The job's lines are passed as an argument and not as the format, so a "%" in them is
        // printed as it stands.
        dprintfx(0x83, 14, 408, "%1$s", text.c_str());
        return;
    }
    dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}

string format_time(double seconds) {
    string out;
    // Rounds down, so 59.9 seconds count as 59. display_rusage passes whole seconds and prints the
    // microseconds itself.
    FormatDuration(out, static_cast<int64_t>(std::floor(seconds)));
    return out;
}

const char* catalogue_unit(const char* unit, int number) {
    return catalogue_text(catd ? catd : kNoCatalogue, 14, number, unit);
}

}  // namespace oxq
