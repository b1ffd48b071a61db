// The configuration database with 4,096 machine stanzas and 64 classes: oxconfig's load into SQLite (one
// transaction, the daemons' checks first), and a daemon's reading of the configuration from the database and
// from the files.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/OxConfig.h"
#include "db/ConfigDb.h"
#include "db/Db.h"

namespace {

const char* const kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

struct Cluster {
    std::string dir;
    Cluster() {
        char tmpl[] = "/tmp/oxconfig_bench.XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::ofstream(dir + "/odbcinst.ini") << "[SQLite3]\nDriver = " << kSqliteDriver << "\n";
        std::ofstream(dir + "/odbc.ini") << "[oxbench]\nDriver = SQLite3\nDatabase = " << dir << "/ox.db\n";
        ::setenv("ODBCSYSINI", dir.c_str(), 1);
        ::setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
        std::ofstream(dir + "/Oxbar_config") << "ADMIN_FILE = " << dir << "/Oxbar_admin\nSCHEDULER_TYPE = BACKFILL\n"
                                             << "MAX_TOP_DOGS = 4\nCOMM = " << dir << "\nLOG = " << dir << "\n";
        std::ofstream admin(dir + "/Oxbar_admin");
        for (int c = 0; c < 64; ++c) admin << "class" << c << ": type = class\n  priority = " << c << "\n";
        for (int m = 0; m < 4096; ++m)
            admin << "node" << m << ": type = machine\n  max_starters = 8\n  class = class" << (m % 64) << "(4) class"
                  << ((m + 1) % 64) << "(4)\n";
        files();
        install_config_database_reader();
    }
    ~Cluster() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void files() const {
        std::ofstream(dir + "/Oxbar.cfg") << "OxbarUserid = root\nOxbarGroupid = root\nOxbarConfig = Oxbar_config\n"
                                          << "OxbarDB = oxbench\n";
        ::setenv("OXBAR_CFG", (dir + "/Oxbar.cfg").c_str(), 1);
    }
};

Cluster& cluster() {
    static Cluster c;
    return c;
}

void BM_LoadIntoSqlite(benchmark::State& state) {
    Cluster& c = cluster();
    for (auto _ : state) {
        std::vector<std::string> results;
        std::string error;
        if (ox_config(410, 0, {c.dir + "/Oxbar_config"}, &results, {}, &error) != 0) state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_LoadIntoSqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

// A daemon's start-up reading: the database (OxbarDB set) or the files (OxbarDB = none).
void BM_ReadConfiguration(benchmark::State& state) {
    Cluster& c = cluster();
    const bool fromDatabase = state.range(0) == 1;
    std::vector<std::string> results;
    std::string error;
    if (ox_config(410, 0, {c.dir + "/Oxbar_config"}, &results, {}, &error) != 0) state.SkipWithError(error.c_str());
    OxbarCfg oc;
    string why;
    read_oxbar_cfg((c.dir + "/Oxbar.cfg").c_str(), &oc, &why);
    if (!fromDatabase) oc.db = "none";
    for (auto _ : state) {
        auto* cfg = new OxConfig;
        cfg->get_ref("bench");
        string err;
        if (cfg->read(oc, &err) != 0) state.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(cfg->cluster());
        cfg->rel_ref("bench");
    }
}
BENCHMARK(BM_ReadConfiguration)->Arg(1)->Arg(0)->ArgNames({"database"})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
