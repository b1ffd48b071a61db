// What the user job commands (oxhold, oxcancel, oxprio, oxfavorjob, oxfavoruser) share: their entry points,
// the lists they build from their words and the messages several of them print.
#pragma once

#include <string>
#include <vector>

int oxhold_main(int count, char** words);
int oxcancel_main(int count, char** words);
int oxprio_main(int count, char** words);
int oxfavorjob_main(int count, char** words);
int oxfavoruser_main(int count, char** words);

namespace jobwords {

// A NULL-terminated array of C strings over a list of names, for the record setters; null for an empty
// list when emptyIsNull.
class CList {
  public:
    explicit CList(const std::vector<std::string>& names, bool emptyIsNull = true);
    char** get() { return null_ ? nullptr : ptrs_.data(); }

  private:
    std::vector<std::string> names_;
    std::vector<char*> ptrs_;
    bool null_;
};

// The step (host.job.step) and job (host.job) lists of job-list words. False after printing 2512-232 for a
// word that is no identifier.
bool steps_and_jobs(const std::vector<std::string>& words, std::vector<std::string>* steps,
                    std::vector<std::string>* jobs);

// A host name as the daemons know it (adjustHostName).
std::string complete_host(const std::string& name);

// The invoking user's name from the password entry of the real uid; empty after printing 2512-230.
std::string invoking_user();

// The -X rules: false after the messages (2512-284 or the reserved-word line) and the usage.
bool remote_cluster_ok(const char* value);

// The not-authorized line of oxcancel and oxprio.
void not_authorized();
// 2512-193 for a request the security administrator group refused.
void zksec_refused();

}  // namespace jobwords
