// An ordinary user's `oxq -l` of a running step while the step's machine keeps reporting: the central
// manager's answer carries the machine's record (its cpu parts, modules, run classes) while StartdInfo
// reports empty and refill those parts; the daemon must serve both for as long as they come.
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/ApiProcess.h"
#include "client/OxQuery.h"
#include "integration/StepRunFixture.h"
#include "machine/OxMachine.h"
#include "machine/OxMachineGroup.h"

namespace {

class QueryDuringReportsTest : public StepRunTest {
protected:
    void TearDown() override {
        ApiProcess::destroy();
        ::unsetenv("OXBAR_CFG");
        StepRunTest::TearDown();
    }

    // The machine's StartdInfo report as the central manager holds it now: its group instance, then the
    // machine as the machine query answers it. Sent again, it changes nothing but rewrites every part.
    datum currentReport() {
        ::setenv("OXBAR_CFG", (cluster_.localFolder() + "/Oxbar.cfg").c_str(), 1);
        ApiProcess::destroy();
        datum d;
        OxQueryBase* q = ox_query(OX_QUERY_MACHINES);
        std::string host = host_name();
        char* hosts[] = {host.data(), nullptr};
        EXPECT_EQ(ox_set_request(q, QUERY_HOST, hosts, OX_ALL_DATA), 0);
        int count = 0, status = 1;
        auto* m = dynamic_cast<OxMachine*>(static_cast<Element*>(ox_get_objs(q, OX_CM, nullptr, &count, &status)));
        EXPECT_NE(m, nullptr) << status;
        if (m) {
            OxMachineGroupInstance inst;
            inst.setArch(m->get_architecture());
            inst.setCpus(m->get_cpus());
            inst.setRealMemory(m->get_real_memory());
            OxMemoryStream w;
            Element* e = &inst;
            EXPECT_TRUE(w.route(e));
            e = m;
            EXPECT_TRUE(w.route(e));
            EXPECT_TRUE(w.endofrecord(TRUE));
            w.takeBytes(d);
        }
        ox_free_objs(q);
        ox_deallocate(q);
        return d;
    }

    std::unique_ptr<CommandRun> oxqLong(const std::string& folder, const std::string& step, const passwd* as) {
        std::string binary = std::string(OX_BINARY_DIR) + "/commands/oxq";
        std::vector<std::string> words{"-l", step};
        if (as) run_as_other(*as, &binary, &words);
        auto run = std::make_unique<CommandRun>(folder, binary, std::move(words));
        run->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").name("oxq");
        return run;
    }
};

// Six loops of an ordinary user's `oxq -l <step>` against a flood of the step's machine's StartdInfo reports:
// every query is answered with the step on its machine, and the central manager is still up (no sanitizer
// report in its output) when the loops end.
TEST_F(QueryDuringReportsTest, AnOrdinaryUsersLongListingsOfARunningStepOutlastItsMachinesReports) {
    startCluster(false);
    const passwd* user = nobody();
    const std::string job = submit("busy.cmd", gatedStep("small", "busy.go"), user);
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "RUNNING")) << cm_->log();
    const datum report = currentReport();
    ASSERT_GT(report.dsize, 0);
    const int before = cm_->count("@@@ StartdInfo machine " + host_name());

    constexpr int kLoops = 6;
    constexpr int kQueriesEach = 20;
    // The flood is bounded too, so that a slow build's daemon never falls far behind it.
    constexpr int kMostReports = 5000;
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::vector<std::thread> reporters;
    for (int r = 0; r < 2; ++r)
        reporters.emplace_back([&] {
            while (!stop.load() && reports.load() < kMostReports) {
                const int fd = connect_tcp(collector_port_);
                if (fd < 0) break;
                if (send_report(fd, 20, report)) ++reports;
                closed_by_peer(fd, 20000);
                ::close(fd);
            }
        });
    std::vector<std::string> failures(kLoops);
    std::vector<std::thread> loops;
    for (int l = 0; l < kLoops; ++l) {
        const std::string folder = work("q" + std::to_string(l));
        ::mkdir(folder.c_str(), 0777);
        loops.emplace_back([&, l, folder] {
            for (int i = 0; i < kQueriesEach && failures[size_t(l)].empty(); ++i) {
                auto run = oxqLong(folder, step, user);
                const int status = run->run(120000);
                const std::string out = run->out();
                if (status != 0 || out.find(step) == std::string::npos ||
                    out.find("Allocated Host") == std::string::npos)
                    failures[size_t(l)] = "query " + std::to_string(i) + ": status " + std::to_string(status) +
                                          "\n" + out + run->err();
            }
        });
    }
    for (std::thread& t : loops) t.join();
    stop = true;
    for (std::thread& t : reporters) t.join();

    for (int l = 0; l < kLoops; ++l) EXPECT_EQ(failures[size_t(l)], "") << "loop " << l;
    EXPECT_GT(reports.load(), 0);
    EXPECT_GT(cm_->count("@@@ StartdInfo machine " + host_name()), before);
    ASSERT_TRUE(cm_->running()) << cm_->output();
    EXPECT_EQ(cm_->output().find("Sanitizer"), std::string::npos) << cm_->output();
    open("busy.go");
    EXPECT_TRUE(reaches(step, "COMPLETED")) << cm_->log();
}

}  // namespace
