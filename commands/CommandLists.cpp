// Command-line lists, job and step identifiers, the name-list helpers and the file Oxbar_CM.
#include "commands/CommandLists.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "commands/CommandFrame.h"
#include "config/ConfigParse.h"
#include "config/HostUser.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "util/TextHelpers.h"

namespace {

// Turns the words after a list option into terminated arrays, and job identifiers into step and
// job texts. The routines that take a cursor walk the caller's word array and store their stopping
// place back through it, so that scanning can go on from there. Texts go through collect and
// identifiers through convert_procs; both fill a Growing array and hand it to the caller, who
// releases it with free_name_list or FreeProcs. The other helpers edit such lists and open or read
// Oxbar_CM.
constexpr int kFirstRoom = 128;
constexpr int kGrowth = 32;
constexpr size_t kMaxHost = 256;
constexpr size_t kMaxCmRecord = 256;

// A NULL-terminated array of T that grows by kGrowth entries, zeroing them, so that it is terminated at
// every moment. Allocation failure gives null (the caller reports it).
template <class T>
struct Growing {
    // There is no destructor: an early return has to free items itself, and success passes the
    // pointer on to the caller.
    T* items = nullptr;
    int room = 0;  // usable entries (the terminator is extra)
    int used = 0;

    // The entry beyond room, the 129th at first, is the terminator, which calloc has already
    // zeroed. This must succeed before the first append.
    bool start() {
        items = static_cast<T*>(std::calloc(kFirstRoom + 1, sizeof(T)));
        room = kFirstRoom;
        return items != nullptr;
    }
    // After false, items still holds the old entries, since a failing realloc keeps the old block;
    // the caller can and must free them.
    bool append(const T& item) {
        if (used == room) {
            T* grown = static_cast<T*>(std::realloc(items, sizeof(T) * (room + kGrowth + 1)));
            if (!grown) return false;
            // used equals room here, so clearing starts at the old terminator: growing from 128 to
            // 160 clears entries 128 to 160, which are 33.
            std::memset(grown + used, 0, sizeof(T) * (kGrowth + 1));
            items = grown;
            room += kGrowth;
        }
        items[used++] = item;
        return true;
    }
};

char* copy_text(const char* text) {
    char* c = strdupx(text);
    if (!c) OutOfMemory();
    return c;
}

bool begins_option(const char* word) { return word && word[0] == '-'; }

// The words from the cursor to the first option word, each through make (which answers a new text).
template <class Make>
char** collect(char*** cursor, int* count, Make make) {
    // Set before any return, so that a failing call leaves 0 as well.
    if (count) *count = 0;
    if (!cursor || !*cursor || !**cursor) return nullptr;
    Growing<char*> list;
    if (!list.start()) {
        dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
        return nullptr;
    }
    char** w = *cursor;
    for (; *w && !begins_option(*w); ++w) {
        if (!list.append(make(*w))) {
            // The zeroed entry after the last text lets free_name_list stop correctly on a
            // half-built list.
            free_name_list(list.items);
            dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
            *cursor = w;
            return nullptr;
        }
    }
    *cursor = w;
    if (count) *count = list.used;
    return list.items;
}

char* completed_host(const char* word) {
    string name(word);
    adjustHostName(name);
    return copy_text(name.c_str());
}

void free_procs_partial(Growing<PROC_ID>& ids) {
    // Goes by the count and not by a closing job number 0, so an entry whose own job number is 0
    // does not end the walk early.
    for (int i = 0; i < ids.used; ++i) std::free(ids.items[i].host);
    std::free(ids.items);
}

// Converts words from the cursor; stop_at_option and cut_at say how (GetProcs2 and GetProcs).
int convert_procs(char*** cursor, PROC_ID** out, int* count, bool stop_at_option, bool cut_at) {
    // GetProcs2 sets both flags, GetProcs neither. The array reaches *out only at the end: on a
    // failure *out stays null, what was built is freed and the cursor, if words were read, rests
    // on the word that failed. A null cursor or word array gives 1 with an empty array.
    if (count) *count = 0;
    *out = nullptr;
    Growing<PROC_ID> ids;
    if (!ids.start()) {
        dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
        return 0;
    }
    char** w = cursor && *cursor ? *cursor : nullptr;
    for (; w && *w && !(stop_at_option && begins_option(*w)); ++w) {
        if (cut_at) {
            // This shortens the caller's own word: "alpha.12.3@east" becomes "alpha.12.3", and the
            // message below would show it in that form.
            if (char* at = std::strchr(*w, '@')) *at = '\0';
        }
        PROC_ID* id = ConvertToProcId(*w);
        if (!id) {
            dprintfx(0x83, 12, 8,
                     "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a "
                     "Oxbarrow job or job step.\n",
                     MyName, *w);
            free_procs_partial(ids);
            *cursor = w;
            return 0;
        }
        // The entry gets its own copy of the host, because FreeProcs later frees the host of each
        // entry.
        PROC_ID entry{id->job_number, id->step_number, strdupx(id->host)};
        if (!entry.host || !ids.append(entry)) {
            // The entry is not in the array yet, so free_procs_partial would miss this host. If
            // the copy itself failed, free accepts the null.
            std::free(entry.host);
            free_procs_partial(ids);
            dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
            *cursor = w;
            return 0;
        }
    }
    if (cursor && w) *cursor = w;
    *out = ids.items;
    if (count) *count = ids.used;
    return 1;
}

// Host alpha, job 12 and step 3 give "alpha.12.3", or "alpha.12" without the step. The caller owns
// the text and must check for null.
char* joined_id(const PROC_ID& id, bool with_step) {
    string text = with_step ? string::format("%s.%d.%d", id.host, id.job_number, id.step_number)
                            : string::format("%s.%d", id.host, id.job_number);
    return strdupx(text.c_str());
}

}  // namespace

char** GetStrings2(char*** cursor, int* count) {
    return collect(cursor, count, [](const char* w) { return copy_text(w); });
}

char** GetStrings(char*** cursor) { return GetStrings2(cursor, nullptr); }

char** GetHosts(char*** cursor, int complete) {
    // Only the value 1 asks for completion; any other value copies the words as typed.
    if (complete == 1) return collect(cursor, nullptr, completed_host);
    return collect(cursor, nullptr, [](const char* w) { return copy_text(w); });
}

char** GetHosts2(char*** cursor, int* count) { return collect(cursor, count, completed_host); }

int GetProcs2(char*** cursor, PROC_ID** ids, int* count) { return convert_procs(cursor, ids, count, true, true); }

int GetProcs(char*** cursor, PROC_ID** ids) { return convert_procs(cursor, ids, nullptr, false, false); }

void FreeProcs(PROC_ID* ids) {
    if (!ids) return;
    // Relies on the closing entry with job number 0, which the zeroed room after the last
    // identifier supplies.
    for (PROC_ID* p = ids; p->job_number != 0; ++p) std::free(p->host);
    std::free(ids);
}

// One pass puts an identifier into one list at most: alpha, 12, -1 adds "alpha.12" to the jobs,
// and alpha, 12, 0 adds "alpha.12.0" to the steps. After success a list without entries is an
// empty array, not null.
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* nsteps, int* njobs) {
    *steps = nullptr;
    *jobs = nullptr;
    if (nsteps) *nsteps = 0;
    if (njobs) *njobs = 0;
    if (!ids || ids[0].job_number == 0) return 0;
    Growing<char*> step_list;
    Growing<char*> job_list;
    if (!step_list.start() || !job_list.start()) {
        // Whichever start failed, items is null there, and free accepts null.
        std::free(step_list.items);
        std::free(job_list.items);
        dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
        return 0;
    }
    for (PROC_ID* p = ids; p->job_number != 0; ++p) {
        // A skipped entry is no failure, so the result can be 1 with both lists empty.
        if (p->job_number < 0 || !p->host || std::strlen(p->host) >= kMaxHost) continue;
        bool ok = true;
        if (p->step_number == -1) {
            char* t = joined_id(*p, false);
            // The list owns t only once append has succeeded; otherwise it is freed here, as
            // free_name_list would not find it.
            ok = t && job_list.append(t);
            if (!ok) std::free(t);
        } else if (p->step_number >= 0) {
            char* t = joined_id(*p, true);
            ok = t && step_list.append(t);
            if (!ok) std::free(t);
        }
        if (!ok) {
            free_name_list(step_list.items);
            free_name_list(job_list.items);
            dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
            return 0;
        }
    }
    *steps = step_list.items;
    *jobs = job_list.items;
    if (nsteps) *nsteps = step_list.used;
    if (njobs) *njobs = job_list.used;
    return 1;
}

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids) {
    return CreateSteplistJoblist2(steps, jobs, ids, nullptr, nullptr);
}

void GetClusters(char*** cursor, OxCluster* cluster, SimpleVector<string>& names) {
    auto add = [&names](const string& name) {
        // A word made of blanks is empty after trim and adds nothing.
        if (name.empty()) return;
        for (int i = 0; i < names.size(); ++i)
            if (names[i] == name) return;
        names.insert(name);
    };
    if (!cursor || !*cursor) return;
    char** w = *cursor;
    for (; *w && !begins_option(*w); ++w) {
        string name(trim(std::string_view(*w)));
        if (name == "any") {
            dprintfx(1, "The reserved word \"%1$s\" is not a valid value for -X for this command.\n", "any");
            std::exit(1);
        }
        if (name == "all") {
            // Remote clusters come with multicluster support; the local cluster's own name is all there is.
            if (cluster && cluster->multicluster()) add(cluster->name());
            // The word "all" must not reach add below, or it would be taken for a cluster name.
            continue;
        }
        add(name);
    }
    *cursor = w;
}

int size_of_list(void** list) {
    int n = 0;
    if (list)
        while (list[n]) ++n;
    return n;
}

char** create_new_list(char* text) {
    if (!text) return nullptr;
    auto** list = static_cast<char**>(std::calloc(2, sizeof(char*)));
    if (!list) OutOfMemory();
    list[0] = copy_text(text);
    return list;
}

// The array may move, so callers must go on with *list and keep no older pointer to it. A null
// *list stays null; create_new_list makes the first list.
void add_string_to_list(char*** list, char* text) {
    if (!text || !list || !*list) return;
    const int n = size_of_list(reinterpret_cast<void**>(*list));
    for (int i = 0; i < n; ++i)
        if (std::strcmp((*list)[i], text) == 0) return;
    // Room for the old texts, the new one and the terminator: a list of 1 text grows to 3 entries.
    auto** grown = static_cast<char**>(std::realloc(*list, sizeof(char*) * (n + 2)));
    if (!grown) OutOfMemory();
    grown[n] = nullptr;
    grown[n + 1] = nullptr;
    grown[n] = copy_text(text);
    *list = grown;
}

char* VectorStringToChar3(Vector<string>* names) {
    if (!names) return nullptr;
    string joined;
    for (int i = 0; i < names->size(); ++i) {
        if (i) joined += " ";
        joined += (*names)[i];
    }
    return copy_text(joined.c_str());
}

void free_name_list(char** list) {
    if (!list) return;
    for (char** p = list; *p; ++p) std::free(*p);
    std::free(list);
}

FILE* OpenCmFile(const char* dir, const char* mode) {
    if (!dir) return nullptr;
    // The mask belongs to the whole process, so it is put back right after the open. With 022 a
    // newly created file is not writable for group or others.
    const mode_t old = ::umask(022);
    FILE* f = std::fopen(string::format("%s/%s", dir, "Oxbar_CM").c_str(), mode);
    ::umask(old);
    return f;
}

char* ReadCmRec(const char* dir) {
    FILE* f = OpenCmFile(dir, "rb");
    if (!f) return nullptr;
    char buf[kMaxCmRecord + 1];
    // fread adds no terminator, so the text is taken by its length n; anything past 256 bytes is
    // ignored.
    const size_t n = std::fread(buf, 1, kMaxCmRecord, f);
    std::fclose(f);
    // A file written by hand often ends with a line end; the name is the text without surrounding blanks.
    string name(trim(std::string_view(buf, n)));
    if (name.empty()) return nullptr;
    return copy_text(name.c_str());
}
