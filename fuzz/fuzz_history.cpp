// The schedd's history file, read by oxsummary (the accounting summary) into its report or printed in the
// long form, then the report printed by display_lists.
#include <cstdio>

#include "FuzzFiles.h"
#include "FuzzTarget.h"
#include "client/OxSummary.h"
#include "fakes/SampleJob.h"
#include "job/Rusage.h"
#include "peers/ScheddHistory.h"

namespace {

const std::string& history_path() {
    static const std::string path = fuzz_path("history");
    return path;
}

// The selections -u, -c, -j and -a give, by setting bit.
const char* pick(uint8_t bits, int bit, const char* value) {
    return bits & (1u << bit) ? value : nullptr;
}

}  // namespace

// Settings: flags (long form, detail), report bits, section bits (two bytes), selection bits, date bounds
// (one byte: which of the four are set); then the history file.
void fuzz_one(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    const uint8_t flags = in.byte();
    const unsigned reportBits = in.byte() & 31u;
    unsigned sectionBits = in.byte();
    sectionBits |= (in.byte() & 7u) << 8;
    const uint8_t sel = in.byte();
    const uint8_t dates = in.byte();
    fuzz_write_file(history_path(),
                    std::string_view(reinterpret_cast<const char*>(in.rest()), in.restSize()));
    const time_t bounds[4] = {dates & 1 ? 1700000000 : 0, dates & 2 ? 1800000000 : 0,
                              dates & 4 ? 1600000000 : 0, dates & 8 ? 1700000500 : 0};
    const int n =
        oxsummary(history_path().c_str(), nullptr, flags & 2 ? kSummaryDetail : 0, pick(sel, 0, "staff"),
                  pick(sel, 1, "users"), pick(sel, 2, "alice"), pick(sel, 3, "small"), pick(sel, 4, "node2"),
                  pick(sel, 4, "node2.example.org"), pick(sel, 5, "node1.example.org.17"), reportBits,
                  sectionBits, bounds, 210, flags & 1);
    FUZZ_CHECK(n >= 0);
    display_lists();
}

namespace {

// The sample job, submitted from login1 by a user of the group users, its steps ended: prep well, run (a tab
// in its name) with exit status 1.
Job* ended_job(int number, int steps) {
    Job* job = sample_job(number, steps, "seed");
    job->submit_host_ = "login1";
    job->credential()->group_ = "users";
    JobStep::step_cursor_t cur = nullptr;
    int k = 0;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur), ++k) {
        if (k > 0) s->name_ = "run\twith a tab";
        s->state_ = Step::COMPLETED;
        s->dispatch_time_ = 1700000100 + k;
        s->completion_date_ = 1700000400 + 100 * k;
        s->completion_code_ = k == 0 ? 0 : 256;
        s->wall_clock_used_ = 300;
        s->step_rusage_.user_seconds_ = 12 + k;
        s->step_rusage_.user_microseconds_ = 345678;
        s->step_rusage_.system_seconds_ = 1;
        s->step_rusage_.counters_[0] = 20480;
        s->stepVars()->group_name_ = "staff";
        s->stepVars()->account_ = "100%";
    }
    return job;
}

}  // namespace

// History files written by append_history: two jobs without the detail fields, one with them; each read in
// the summary and in the long form.
std::vector<std::string> fuzz_seeds() {
    std::vector<std::string> files;
    for (bool detail : {false, true}) {
        std::remove(history_path().c_str());
        for (int number : {17, 18}) {
            Job* job = ended_job(number, number == 17 ? 2 : 1);
            FUZZ_CHECK(append_history(string(history_path().c_str()), job, detail));
            job->rel_ref("seed");
        }
        files.push_back(fuzz_read_file(history_path()));
    }
    std::remove(history_path().c_str());
    std::vector<std::string> seeds;
    for (const std::string& f : files) {
        seeds.push_back(with_settings({0, kSummaryResource | kSummaryAvgThroughput, 0xff, 0x07, 0, 0}, f));
        seeds.push_back(with_settings({3, 0, 0, 0, 0x04, 0x0f}, f));
        seeds.push_back(with_settings({0, 31, 0x20 | 0x40 | 0x80, 0x07, 0x3f, 0x03}, f));
    }
    return seeds;
}

std::vector<std::string> fuzz_dictionary() {
    return {"#oxbar-history 1\n",
            "\t",
            "\n",
            "%09",
            "%25",
            "%0A",
            " ",
            "-",
            "9223372036854775807",
            "-9223372036854775808",
            "99999999999999999999",
            "1700000000"};
}
