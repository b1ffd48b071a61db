// The database layer over ODBC: the driver manager loaded at run time (unixODBC, so that programs that never
// use a database do not need it), a pool of connections to one data source, and transactions whose
// statements are all prepared with bound parameters.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "thread/Semaphore.h"

// The ODBC driver manager, loaded once per process.
class DBLibrary {
  public:
    // Loads the driver manager by name, then by the versioned name Debian ships ("libodbc.so.2"). False
    // when neither loads or a function is missing.
    static bool init(const char* name = "libodbc.so");
    static void release();
    static bool loaded();
};

// Trace lines of the layer (statements, connections, failures; never a connection string, which can hold a
// password): level 0 none, 1 failures, 2 every statement. The sink gets each line; without one they go to
// the log at the debug flag of the database.
void dbtrace_config(int level);
void dbtrace_register(void (*sink)(const char* line));

class DBConnection;

// The connections to one data source. Connections are opened on demand up to the maximum and kept open
// between uses up to the minimum. Lock "db pool" (a leaf).
class DBConnectionPool {
  public:
    // Opens the pool on dsn (a data source of odbc.ini; credentials stay there); opens min connections at
    // once. False when the library is not loaded or the first connection fails.
    static bool init(const std::string& dsn, int minConnections = 1, int maxConnections = 1);
    static DBConnectionPool* Instance();
    static void terminate();

    // Connections open and free now.
    int availableCount();
    const std::string& dsn() const { return dsn_; }
    // The last failure text (the driver's diagnostic), for messages.
    std::string lastError();

    DBConnection* take();
    void give_back(DBConnection* c);

  private:
    DBConnectionPool(std::string dsn, int max);
    ~DBConnectionPool();
    DBConnection* open();

    std::string dsn_;
    int max_;
    int open_count_ = 0;
    std::vector<DBConnection*> free_;
    std::string last_error_;
    Semaphore lock_;
};

// One value of a row, or a parameter: text or null.
struct DbValue {
    bool null = false;
    std::string text;
    DbValue() : null(true) {}
    DbValue(std::string t) : text(std::move(t)) {}  // NOLINT: parameters are written as texts
    DbValue(const char* t) : text(t) {}             // NOLINT
};
using DbRow = std::vector<DbValue>;

// A transaction on one connection of the pool: automatic commit off, every statement prepared with its
// parameters bound. Rolls back in its destructor unless committed.
class TxObject {
  public:
    explicit TxObject(DBConnectionPool* pool);
    ~TxObject();
    TxObject(const TxObject&) = delete;
    TxObject& operator=(const TxObject&) = delete;

    // False when the pool had no connection to give.
    bool connected() const { return conn_ != nullptr; }
    bool setAutoCommit(bool on);
    // Runs a statement with its parameters ("?" in sql). False with error() set.
    bool execute(const std::string& sql, const std::vector<DbValue>& params = {});
    // Runs a query; each row goes to onRow (return false to stop). False with error() set.
    bool query(const std::string& sql, const std::vector<DbValue>& params,
               const std::function<bool(const DbRow&)>& onRow);
    bool commit();
    bool rollback();
    const std::string& error() const { return error_; }

  private:
    DBConnectionPool* pool_;
    DBConnection* conn_;
    bool done_ = false;
    std::string error_;
};
