// The schedd's spool of jobs: atomic file replacement and the reading back at start.
#include "job/JobQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "job/Job.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/OxStream.h"
#include "util/FileWrite.h"

namespace {

constexpr const char* kNextNumberFile = "next_job_number";
constexpr const char* kJobPrefix = "job.";
constexpr const char* kJcfPrefix = "jcf.";

// The whole file, or false.
bool read_all(const string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ::close(fd);
            return false;
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return true;
}

// The number of a decimal text from 1 to INT_MAX with nothing after it but a newline, or -1.
int parse_number(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty() || text.size() > 10) return -1;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= INT_MAX ? static_cast<int>(v) : -1;
}

// The number of "<prefix><number>", or -1.
int number_of(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) return -1;
    return parse_number(name.substr(prefix.size()));
}

std::vector<std::string> folder_names(const string& folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

}  // namespace

std::unique_ptr<JobQueue> JobQueue::open(const string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        dprintfx(D_ALWAYS, "The spool %s cannot be opened: %s.\n", folder.c_str(), std::strerror(errno));
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        dprintfx(D_ALWAYS, "The spool %s is refused: it is not a folder this process owns and can write.\n",
                 folder.c_str());
        return nullptr;
    }
    std::unique_ptr<JobQueue> q(new JobQueue(folder));
    std::string text;
    if (read_all(q->path(kNextNumberFile), text)) {
        q->next_number_ = parse_number(text);
        if (q->next_number_ < 0) {
            dprintfx(D_ALWAYS, "The spool file %s is damaged.\n", q->path(kNextNumberFile).c_str());
            return nullptr;
        }
    } else if (errno != ENOENT) {
        dprintfx(D_ALWAYS, "The spool file %s cannot be read: %s.\n", q->path(kNextNumberFile).c_str(),
                 std::strerror(errno));
        return nullptr;
    }
    // What the file holds (1 without one), so that a counter raised by the job files below is written
    // before any of them goes.
    q->stored_next_ = q->next_number_;
    // A number whose job file reached the disk is never handed out again, whatever the counter says.
    for (const std::string& name : folder_names(folder)) {
        int n = number_of(name, kJobPrefix);
        if (n >= q->next_number_) q->next_number_ = n == INT_MAX ? n : n + 1;
    }
    return q;
}

string JobQueue::path(const string& name) const { return string::format("%s/%s", folder_.c_str(), name.c_str()); }

int JobQueue::allocateJobNumber() {
    if (next_number_ == INT_MAX) {
        dprintfx(D_ALWAYS, "The spool %s has no job number left.\n", folder_.c_str());
        return -1;
    }
    int number = next_number_;
    string text = string::format("%d\n", number + 1);
    if (!writeFile(kNextNumberFile, text.data(), text.size())) return -1;
    next_number_ = number + 1;
    stored_next_ = next_number_;
    return number;
}

int JobQueue::reserveJobNumber() {
    if (next_number_ == INT_MAX) {
        dprintfx(D_ALWAYS, "The spool %s has no job number left.\n", folder_.c_str());
        return -1;
    }
    return next_number_.fetch_add(1);
}

bool JobQueue::prepare(Job* job, const string& jcfText, Prepared& out) const {
    OxMemoryStream w;
    w.setRouteFlag(Job::kRouteWithJobCommandFile);
    Element* e = job;
    if (!w.route(e) || !w.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Job %s cannot be encoded for the spool.\n", job->id().c_str());
        return false;
    }
    out.number = job->number_;
    out.job_tmp = out.jcf_tmp = string();
    auto temp = [&](const char* prefix) {
        return std::string(path(string::format("%s%s%d.XXXXXX", kTempPrefix, prefix, job->number_)).view());
    };
    std::vector<TempWrite> files{{temp(kJcfPrefix), jcfText.data(), jcfText.size()},
                                 {temp(kJobPrefix), w.bytes().data(), w.bytes().size()}};
    if (write_synced_temps(files, 0600) != 0) {
        dprintfx(D_ALWAYS, "The spool files of job %s cannot be written: %s.\n", job->id().c_str(),
                 std::strerror(errno));
        return false;
    }
    out.jcf_tmp = string(files[0].path_template);
    out.job_tmp = string(files[1].path_template);
    return true;
}

void JobQueue::discard(const Prepared& p) const {
    for (const string* tmp : {&p.jcf_tmp, &p.job_tmp})
        if (!tmp->empty()) ::unlink(tmp->c_str());
}

bool JobQueue::installPrepared(const std::vector<const Prepared*>& batch) const {
    bool ok = true;
    for (const Prepared* p : batch) {
        // A job file without its command file is never seen: the command file goes first.
        if (ok && !install(p->jcf_tmp, string::format("%s%d", kJcfPrefix, p->number))) ok = false;
        if (ok && !install(p->job_tmp, string::format("%s%d", kJobPrefix, p->number))) ok = false;
        if (!ok) discard(*p);
    }
    return ok;
}

bool JobQueue::storeNextNumber() {
    const int next = next_number_.load();
    if (next == stored_next_) return true;
    string text = string::format("%d\n", next);
    if (!writeFile(kNextNumberFile, text.data(), text.size())) return false;
    stored_next_ = next;
    return true;
}

bool JobQueue::writeTemp(const string& name, const char* bytes, size_t n, string& tmp) const {
    std::string p(path(string::format("%s%s.XXXXXX", kTempPrefix, name.c_str())).view());
    if (write_synced_temp(p, bytes, n, 0600) != 0) {
        dprintfx(D_ALWAYS, "The spool file %s cannot be written: %s.\n", p.c_str(), std::strerror(errno));
        return false;
    }
    tmp = string(p);
    return true;
}

bool JobQueue::install(const string& tmp, const string& name) const {
    if (::rename(tmp.c_str(), path(name).c_str()) == 0) return true;
    dprintfx(D_ALWAYS, "The spool file %s cannot be renamed to %s: %s.\n", tmp.c_str(), name.c_str(),
             std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
}

bool JobQueue::syncFolder() const {
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (!ok) dprintfx(D_ALWAYS, "The spool %s cannot be synced: %s.\n", folder_.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return ok;
}

bool JobQueue::writeFile(const string& name, const char* bytes, size_t n) {
    string tmp;
    return writeTemp(name, bytes, n, tmp) && install(tmp, name) && syncFolder();
}

bool JobQueue::storeJobs(const std::vector<Job*>& jobs) {
    std::vector<std::pair<string, string>> written;  // temporary path, real name
    bool ok = true;
    for (Job* job : jobs) {
        OxMemoryStream w;
        w.setRouteFlag(Job::kRouteWithJobCommandFile);
        Element* e = job;
        string name = string::format("%s%d", kJobPrefix, job->number_);
        string tmp;
        if (!w.route(e) || !w.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "Job %s cannot be encoded for the spool.\n", job->id().c_str());
            ok = false;
            break;
        }
        if (!writeTemp(name, w.bytes().data(), w.bytes().size(), tmp)) {
            ok = false;
            break;
        }
        written.emplace_back(tmp, name);
    }
    for (auto& [tmp, name] : written) {
        if (!ok)
            ::unlink(tmp.c_str());
        else if (!install(tmp, name))
            ok = false;
    }
    return ok && syncFolder();
}

bool JobQueue::storeCommandFile(int number, const string& text) {
    return writeFile(string::format("%s%d", kJcfPrefix, number), text.data(), text.size());
}

bool JobQueue::removeJob(int number) {
    // While a job file is there, open() counts past its number; once none is, only the counter does.
    if (!storeNextNumber()) return false;
    bool ok = true;
    for (const char* prefix : {kJobPrefix, kJcfPrefix}) {
        string p = path(string::format("%s%d", prefix, number));
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
            dprintfx(D_ALWAYS, "The spool file %s cannot be removed: %s.\n", p.c_str(), std::strerror(errno));
            ok = false;
        }
    }
    return syncFolder() && ok;
}

std::vector<Job*> JobQueue::readJobs() {
    std::vector<std::pair<int, std::string>> files;
    std::vector<int> commandFiles;
    for (const std::string& name : folder_names(folder_)) {
        if (name.rfind(kTempPrefix, 0) == 0) {
            // Left by a write that a crash interrupted before its rename.
            ::unlink(path(string(name)).c_str());
            continue;
        }
        int n = number_of(name, kJobPrefix);
        if (n > 0) files.emplace_back(n, name);
        if (int c = number_of(name, kJcfPrefix); c > 0) commandFiles.push_back(c);
    }
    std::sort(files.begin(), files.end());
    // A command file without its job: a commit or a removal that a crash cut between the two files.
    for (int c : commandFiles) {
        auto at = std::lower_bound(files.begin(), files.end(), std::make_pair(c, std::string()));
        if (at != files.end() && at->first == c) continue;
        dprintfx(D_ALWAYS, "The spool file %s has no job; it is removed.\n",
                 path(string::format("%s%d", kJcfPrefix, c)).c_str());
        ::unlink(path(string::format("%s%d", kJcfPrefix, c)).c_str());
    }
    std::vector<Job*> jobs;
    for (auto& [number, name] : files) {
        string p = path(string(name));
        std::string bytes;
        if (!read_all(p, bytes)) {
            dprintfx(D_ALWAYS, "The spool file %s cannot be read: %s; it is skipped.\n", p.c_str(),
                     std::strerror(errno));
            continue;
        }
        OxMemoryStream r(bytes.data(), bytes.size());
        Element* e = nullptr;
        Job* job = nullptr;
        if (Element::route_decode(r, e) && e) job = dynamic_cast<Job*>(e);
        if (!job || job->number_ != number) {
            dprintfx(D_ALWAYS, "The spool file %s is damaged; it is skipped.\n", p.c_str());
            if (e) Element::discard(e);
            continue;
        }
        job->get_ref("JobQueue");
        jobs.push_back(job);
    }
    return jobs;
}

bool JobQueue::readCommandFile(int number, string& text) const {
    std::string bytes;
    if (!read_all(path(string::format("%s%d", kJcfPrefix, number)), bytes)) return false;
    text = string(bytes);
    return true;
}
