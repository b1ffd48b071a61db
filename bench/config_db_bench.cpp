// The configuration database with 4,096 machine stanzas and 64 classes: oxconfig's load (one transaction,
// the daemons' checks first) into SQLite and into a private PostgreSQL server, and a daemon's reading of the
// configuration from each database and from the files.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/OdbcSources.h"
#include "config/OxConfig.h"
#include "db/ConfigDb.h"
#include "db/Db.h"

namespace {

// mkdtemp fills in the X's of the local array itself; the returned string copies the name before
// the array goes away.
std::string make_dir() {
    char tmpl[] = "/tmp/oxconfig_bench.XXXXXX";
    return ::mkdtemp(tmpl);
}

struct Cluster {
    // Must stay declared before source: members are built in declaration order, and source is
    // constructed from dir.
    std::string dir;
    odbc_test::Source source;
    explicit Cluster(const char* backend) : dir(make_dir()), source(backend, dir) {
        std::ofstream(dir + "/Oxbar_config") << "ADMIN_FILE = " << dir << "/Oxbar_admin\nSCHEDULER_TYPE = BACKFILL\n"
                                             << "MAX_TOP_DOGS = 4\nCOMM = " << dir << "\nLOG = " << dir << "\n";
        std::ofstream admin(dir + "/Oxbar_admin");
        for (int c = 0; c < 64; ++c) admin << "class" << c << ": type = class\n  priority = " << c << "\n";
        // Each machine offers two neighbouring classes, 4 starters each, which adds up to its 8.
        // The second wraps around: node63 gets class63 and class0. So each of the 64 classes is
        // named by 128 machines.
        for (int m = 0; m < 4096; ++m)
            admin << "node" << m << ": type = machine\n  max_starters = 8\n  class = class" << (m % 64) << "(4) class"
                  << ((m + 1) % 64) << "(4)\n";
        install_config_database_reader();
    }
    // Points this process at the cluster's files and data source.
    void use() const {
        ::setenv("ODBCSYSINI", source.sysini().c_str(), 1);
        ::setenv("ODBCINI", source.ini().c_str(), 1);
        files();
    }
    ~Cluster() {
        // With an error code, a failed removal is not thrown out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void files() const {
        std::ofstream(dir + "/Oxbar.cfg") << "OxbarUserid = root\nOxbarGroupid = root\nOxbarConfig = Oxbar_config\n"
                                          << "OxbarDB = oxtest\n";
        ::setenv("OXBAR_CFG", (dir + "/Oxbar.cfg").c_str(), 1);
    }
};

// 0: SQLite, 1: PostgreSQL.
Cluster& cluster(int backend) {
    // Both clusters are set up on the first call, whichever backend it asks for, and last until
    // the process exits.
    static Cluster sqlite("sqlite");
    static Cluster postgres("postgres");
    Cluster& c = backend == 0 ? sqlite : postgres;
    // The environment belongs to the whole process, so it is set again on every call; otherwise a
    // run could still point at the other cluster's data source.
    c.use();
    return c;
}

void BM_Load(benchmark::State& state) {
    Cluster& c = cluster(static_cast<int>(state.range(0)));
    if (!c.source.ready()) state.SkipWithError("the data source cannot be set up here");
    for (auto _ : state) {
        std::vector<std::string> results;
        std::string error;
        if (ox_config(410, 0, {c.dir + "/Oxbar_config"}, &results, {}, &error) != 0) state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_Load)->Arg(0)->Arg(1)->ArgNames({"postgres"})->Unit(benchmark::kMillisecond)->Iterations(3);

// A daemon's start-up reading: the database (SQLite 0, PostgreSQL 1) or the files (2, OxbarDB = none).
void BM_ReadConfiguration(benchmark::State& state) {
    const int from = static_cast<int>(state.range(0));
    // Reading from the files (2) borrows the SQLite cluster, whose directory holds them.
    Cluster& c = cluster(from == 1 ? 1 : 0);
    if (!c.source.ready()) state.SkipWithError("the data source cannot be set up here");
    const bool fromDatabase = from != 2;
    std::vector<std::string> results;
    std::string error;
    // Loaded outside the timed loop, so the database holds the configuration even when BM_Load was
    // filtered out.
    if (ox_config(410, 0, {c.dir + "/Oxbar_config"}, &results, {}, &error) != 0) state.SkipWithError(error.c_str());
    OxbarCfg oc;
    string why;
    read_oxbar_cfg((c.dir + "/Oxbar.cfg").c_str(), &oc, &why);
    // Changes only the copy in memory; Oxbar.cfg still names oxtest.
    if (!fromDatabase) oc.db = "none";
    for (auto _ : state) {
        // A new object per iteration, so no reading starts from an earlier one's results; the
        // reference taken here is given up at the end.
        auto* cfg = new OxConfig;
        cfg->get_ref("bench");
        string err;
        if (cfg->read(oc, &err) != 0) state.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(cfg->cluster());
        cfg->rel_ref("bench");
    }
}
BENCHMARK(BM_ReadConfiguration)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"from"})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
