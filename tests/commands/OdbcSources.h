// Data sources for the tests of the configuration database: the ODBC set-up of a private folder (odbcinst.ini
// and odbc.ini, named through ODBCSYSINI and ODBCINI, never /etc) with one data source "oxtest", on SQLite or
// on a private PostgreSQL server (scripts/test-postgres) that lives as long as the object.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/TestRoot.h"

namespace odbc_test {

inline const char* const kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
inline const char* const kPostgresDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";
// The driver manager and its drivers keep state they never free; the full stacks let the suppressions see
// their frames.
inline const char* const kLsanOptions =
    "suppressions=" OX_SOURCE_DIR "/tests/lsan.supp:fast_unwind_on_malloc=0:print_suppressions=0";

class Source {
  public:
    // backend "sqlite" or "postgres"; the ODBC files go to dir.
    Source(const std::string& backend, const std::string& dir) : dir_(dir) {
        if (backend == "sqlite") {
            if (::access(kSqliteDriver, R_OK) != 0) return;
            std::ofstream(dir + "/odbcinst.ini") << "[SQLite3]\nDriver = " << kSqliteDriver << "\nDontDLClose = 1\n";
            std::ofstream(dir + "/odbc.ini") << "[oxtest]\nDriver = SQLite3\nDatabase = " << dir << "/ox.db\n";
            ready_ = true;
            return;
        }
        if (::access(kPostgresDriver, R_OK) != 0) return;
        // The server runs as nobody under root: its folder is one every user can pass through.
        pg_ = make_test_folder("ox-pg.");
        if (pg_.empty()) return;
        ::chmod(pg_.c_str(), 0755);
        const std::string cmd = std::string(OX_SOURCE_DIR) + "/scripts/test-postgres start " + pg_ + "/server";
        if (std::system(cmd.c_str()) != 0) return;
        std::ofstream(dir + "/odbcinst.ini") << "[PostgreSQL]\nDriver = " << kPostgresDriver << "\nDontDLClose = 1\n";
        std::ofstream(dir + "/odbc.ini") << "[oxtest]\nDriver = PostgreSQL\nServername = " << pg_
                                         << "/server\nPort = 5432\nDatabase = oxbar\nUsername = oxbar\n";
        ready_ = true;
    }
    ~Source() {
        if (pg_.empty()) return;
        std::system((std::string(OX_SOURCE_DIR) + "/scripts/test-postgres stop " + pg_ + "/server").c_str());
        std::error_code ec;
        std::filesystem::remove_all(pg_, ec);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    bool ready() const { return ready_; }
    std::string sysini() const { return dir_; }
    std::string ini() const { return dir_ + "/odbc.ini"; }

  private:
    std::string dir_;
    std::string pg_;
    bool ready_ = false;
};

}  // namespace odbc_test
