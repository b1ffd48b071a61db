// The startd's "running" table and its file.
#include "peers/StartdRunning.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "job/Step.h"
#include "util/FileWrite.h"

namespace {

// A table starts with this line, compared whole, so another version number is refused. Each step
// then has a step line, class and suspended lines if they apply, its task lines, and a usage line.
// Words are known by their position, so format and parse must change together.
constexpr const char* kFirstLine = "#oxbar-running 1";

// Texts are percent-escaped, so that a field never holds a blank or a line end.
std::string escape(const string& s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s.view()) {
        // Blanks separate words, line ends separate lines and '%' starts an escape, so each is
        // written as a hexadecimal pair: "a b" becomes a%20b. The char is unsigned, so bytes from
        // 0x80 up reach the last test and c >> 4 stays within 0 to 15.
        if (c <= 0x20 || c == '%' || c >= 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out.empty() ? std::string("%") : out;  // "%" alone: the empty text
}

// The reverse of escape; out is set only on success. A lone % has to stand for the empty text,
// because words would drop an empty field.
bool unescape(const std::string& s, string* out) {
    if (s == "%") {
        *out = string();
        return true;
    }
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            r += s[i];
            continue;
        }
        // Two characters must follow the %. In "a%4" i is 1 and the size is 3, so the escape is
        // cut short and the text is refused.
        if (i + 2 >= s.size()) return false;
        char hex[3] = {s[i + 1], s[i + 2], 0};
        char* end = nullptr;
        long v = std::strtol(hex, &end, 16);
        if (end != hex + 2) return false;
        r += static_cast<char>(v);
        i += 2;
    }
    *out = string(r);
    return true;
}

// Takes the whole text as one decimal number. errno is cleared first because strtoll reports an
// overflow there, and a leftover character, such as the x of 12x, is refused at *end. v is written
// only on success.
bool to_int64(const std::string& s, int64_t* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long x = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *v = x;
    return true;
}

bool to_int(const std::string& s, int* v) {
    int64_t x = 0;
    if (!to_int64(s, &x) || x < INT32_MIN || x > INT32_MAX) return false;
    *v = static_cast<int>(x);
    return true;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

}  // namespace

// Returns at the first known failure in table order, while an unknown status is only remembered.
// Ended tasks with 0, unknown and 256 give 256; 0 and unknown give unknown. Tasks still running
// are passed over, so the result can change until allEnded is true.
int RunningStep::firstFailure() const {
    int unknown = 0;
    for (const RunningTask& t : tasks) {
        if (t.state != RunningTask::kEnded || t.status == 0) continue;
        if (t.status != Step::kWaitStatusUnknown) return t.status;
        unknown = t.status;
    }
    return unknown;
}

// A step without tasks counts as ended, since nothing in the loop speaks against it.
bool RunningStep::allEnded() const {
    for (const RunningTask& t : tasks)
        if (t.state != RunningTask::kEnded) return false;
    return true;
}

StartdRunning::StartdRunning(std::string path) : path_(std::move(path)), lock_("startd running", kRankLeaf) {}

StartdRunning::~StartdRunning() = default;

// The step stays the table's own. The pointer is good until remove_locked takes the step out or
// add_locked replaces it under the same id, so it must not be kept past the lock.
RunningStep* StartdRunning::find_locked(const string& stepId) {
    auto it = steps_.find(std::string(stepId.view()));
    return it == steps_.end() ? nullptr : it->second.get();
}

// A step already held under the same id is destroyed. The raw pointer is taken first because step
// is empty after the assignment; std::move alone empties nothing, so the key can still be read
// from step on the same line.
RunningStep* StartdRunning::add_locked(std::unique_ptr<RunningStep> step) {
    RunningStep* s = step.get();
    steps_[std::string(step->stepId.view())] = std::move(step);
    return s;
}

std::unique_ptr<RunningStep> StartdRunning::remove_locked(const string& stepId) {
    auto it = steps_.find(std::string(stepId.view()));
    if (it == steps_.end()) return nullptr;
    std::unique_ptr<RunningStep> s = std::move(it->second);
    steps_.erase(it);
    return s;
}

std::string StartdRunning::format(const std::map<std::string, std::unique_ptr<RunningStep>>& steps) {
    std::string out = std::string(kFirstLine) + "\n";
    char buf[512];
    for (const auto& [id, s] : steps) {
        out += "step " + escape(s->stepId) + " " + escape(s->jobId) + " " + escape(s->scheddHost) + " " +
               escape(s->owner);
        // The number of tasks ends the step line, so that parse knows how many task lines must
        // follow and notices a table that was cut short. Only numbers pass through buf; texts of
        // any length go straight to out.
        std::snprintf(buf, sizeof buf, " %d %d %d %d %d %zu\n", s->uid, s->startedReported ? 1 : 0,
                      s->killed ? 1 : 0, s->ended ? 1 : 0, s->status, s->tasks.size());
        out += buf;
        if (!s->className.empty()) out += "class " + escape(s->className) + "\n";
        if (s->suspended) out += "suspended\n";
        for (const RunningTask& t : s->tasks) {
            std::snprintf(buf, sizeof buf, "task %d %lld %d %d\n", static_cast<int>(t.pid),
                          static_cast<long long>(t.startTicks), t.state, t.status);
            out += buf;
        }
        const Rusage& u = s->usage;
        std::snprintf(buf, sizeof buf, "usage %lld %lld %lld %lld %lld", static_cast<long long>(u.user_seconds_),
                      static_cast<long long>(u.user_microseconds_), static_cast<long long>(u.system_seconds_),
                      static_cast<long long>(u.system_microseconds_), static_cast<long long>(u.timestamp_));
        out += buf;
        for (int64_t c : u.counters_) out.append(" ").append(std::to_string(c));
        out += "\n";
    }
    return out;
}

// Each step is gathered in cur and enters steps only when the next step line or the end of the
// text shows it complete. On failure why names the line, cur is dropped, and the steps finished
// before it stay in steps.
bool StartdRunning::parse(const std::string& text, std::map<std::string, std::unique_ptr<RunningStep>>* steps,
                          std::string* why) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    auto fail = [&](const char* what) {
        *why = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    if (!std::getline(in, line) || line != kFirstLine) {
        number = 1;
        return fail("not a running table");
    }
    number = 1;
    std::unique_ptr<RunningStep> cur;
    size_t tasks_due = 0;
    bool usage_due = false;
    auto finish = [&]() {
        if (cur) (*steps)[std::string(cur->stepId.view())] = std::move(cur);
    };
    while (std::getline(in, line)) {
        ++number;
        std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        if (w[0] == "step") {
            // A step is complete when all its announced task lines and its usage line have come:
            // with a count of 2, one task line followed by a new step line is refused.
            if (cur && (tasks_due || usage_due)) return fail("a step before the previous one was complete");
            finish();
            int flags[4];
            int64_t n = 0;
            cur = std::make_unique<RunningStep>();
            if (w.size() != 11 || !unescape(w[1], &cur->stepId) || cur->stepId.empty() ||
                !unescape(w[2], &cur->jobId) || !unescape(w[3], &cur->scheddHost) || !unescape(w[4], &cur->owner) ||
                !to_int(w[5], &cur->uid) || !to_int(w[6], &flags[0]) || !to_int(w[7], &flags[1]) ||
                !to_int(w[8], &flags[2]) || !to_int(w[9], &flags[3]) || !to_int64(w[10], &n) || n < 0 ||
                n > 1000000)
                return fail("a step line is not understood");
            cur->startedReported = flags[0] != 0;
            cur->killed = flags[1] != 0;
            cur->ended = flags[2] != 0;
            cur->status = flags[3];
            tasks_due = static_cast<size_t>(n);
            usage_due = true;
        } else if (w[0] == "class") {
            // A table written before the class was kept has none: its steps hold no class's starters.
            if (!cur || w.size() != 2 || !unescape(w[1], &cur->className))
                return fail("a class line is not understood");
        } else if (w[0] == "suspended") {
            if (!cur || w.size() != 1) return fail("a suspended line is not understood");
            cur->suspended = true;
        } else if (w[0] == "task") {
            RunningTask t;
            int pid = 0;
            if (!cur || tasks_due == 0) return fail("a task outside a step");
            if (w.size() != 5 || !to_int(w[1], &pid) || pid < 0 || !to_int64(w[2], &t.startTicks) ||
                !to_int(w[3], &t.state) || t.state < RunningTask::kNotStarted || t.state > RunningTask::kEnded ||
                !to_int(w[4], &t.status))
                return fail("a task line is not understood");
            t.pid = static_cast<pid_t>(pid);
            // A task read from the file was not forked by this process, which therefore cannot
            // wait for it.
            t.child = false;
            cur->tasks.push_back(t);
            --tasks_due;
        } else if (w[0] == "usage") {
            if (!cur || tasks_due != 0 || !usage_due) return fail("a usage line out of place");
            if (w.size() != 6 + Rusage::kCounters) return fail("a usage line is not understood");
            Rusage& u = cur->usage;
            int64_t* fields[] = {&u.user_seconds_, &u.user_microseconds_, &u.system_seconds_,
                                 &u.system_microseconds_, &u.timestamp_};
            for (int i = 0; i < 5; ++i)
                if (!to_int64(w[1 + i], fields[i])) return fail("a usage line is not understood");
            for (int k = 0; k < Rusage::kCounters; ++k)
                if (!to_int64(w[6 + k], &u.counters_[k])) return fail("a usage line is not understood");
            usage_due = false;
        } else {
            return fail("an unknown line");
        }
    }
    if (cur && (tasks_due || usage_due)) return fail("the last step is cut short");
    finish();
    return true;
}

bool StartdRunning::load(std::string* why) {
    steps_.clear();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs this process executes later.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *why = path_ + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = path_ + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::string err;
    if (!parse(text, &steps_, &err)) {
        *why = path_ + ": " + err;
        return false;
    }
    return true;
}

bool StartdRunning::save_locked(std::string* why) {
    // The table is formatted and written under one hold of the lock, so an older text cannot
    // overwrite a newer one.
    lock_.assert_held(HeldFor::kWrite);
    const std::string text = format(steps_);
    std::string tmp = path_ + ".XXXXXX";
    if (replace_synced(path_, tmp, text.data(), text.size(), 0600) != 0) {
        *why = path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
