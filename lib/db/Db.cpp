// The database layer over the ODBC driver manager, loaded with dlopen.
#include "db/Db.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstring>

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "thread/LockRanks.h"

namespace {

// The driver manager's functions this layer calls.
struct Odbc {
    // The handle stays set once a load succeeded, even after release(), and env is set only
    // between init() and release(). The function pointers are valid whenever handle is set.
    void* handle = nullptr;
    SQLRETURN (*AllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*) = nullptr;
    SQLRETURN (*FreeHandle)(SQLSMALLINT, SQLHANDLE) = nullptr;
    SQLRETURN (*SetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
    SQLRETURN (*DriverConnect)(SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*,
                               SQLUSMALLINT) = nullptr;
    SQLRETURN (*Disconnect)(SQLHDBC) = nullptr;
    SQLRETURN (*SetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
    SQLRETURN (*Prepare)(SQLHSTMT, SQLCHAR*, SQLINTEGER) = nullptr;
    SQLRETURN (*BindParameter)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN, SQLSMALLINT,
                               SQLPOINTER, SQLLEN, SQLLEN*) = nullptr;
    SQLRETURN (*Execute)(SQLHSTMT) = nullptr;
    SQLRETURN (*Fetch)(SQLHSTMT) = nullptr;
    SQLRETURN (*NumResultCols)(SQLHSTMT, SQLSMALLINT*) = nullptr;
    SQLRETURN (*GetData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) = nullptr;
    SQLRETURN (*EndTran)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT) = nullptr;
    SQLRETURN (*GetDiagRec)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*, SQLCHAR*, SQLSMALLINT,
                            SQLSMALLINT*) = nullptr;
    SQLHENV env = nullptr;
};
Odbc g_odbc;

// Failures are traced at level 1 and statements at level 2, so the starting value reports failures
// before dbtrace_config() is ever called, and level 0 silences both.
std::atomic<int> g_trace_level{1};
std::atomic<void (*)(const char*)> g_trace_sink{nullptr};

void trace(int level, const std::string& text) {
    if (level > g_trace_level.load()) return;
    // The sink is read once into a local, so that a concurrent dbtrace_register(nullptr) cannot
    // clear it between the test and the call. The sink gets the line without a newline, and the
    // pointer is good only during the call.
    if (auto sink = g_trace_sink.load()) {
        sink(text.c_str());
        return;
    }
    dprintfx(D_DATABASE, "DB: %s\n", text.c_str());
}

// Success with information still did its work: a warning at connect time, or a value cut to the
// buffer, must not count as a failure.
bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The driver's diagnostic records of a handle, joined.
std::string diagnostic(SQLSMALLINT type, SQLHANDLE h) {
    // Records are numbered from 1 and reading stops at the first one that is not there, or after
    // four. Two records give "08001: text; HY000: text". The driver drops the records at the next
    // call on the handle or when it is freed, so this has to run right after the failing call.
    std::string out;
    for (SQLSMALLINT rec = 1; rec <= 4; ++rec) {
        SQLCHAR state[8] = {0}, msg[1024] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        if (!ok(g_odbc.GetDiagRec(type, h, rec, state, &native, msg, sizeof msg, &len))) break;
        if (!out.empty()) out += "; ";
        out += reinterpret_cast<char*>(state);
        out += ": ";
        out += reinterpret_cast<char*>(msg);
    }
    return out.empty() ? std::string("no diagnostic") : out;
}

// F is deduced from the field that receives the pointer. The cast checks nothing, so the field's
// signature must match the function named.
template <class F>
bool load(void* h, const char* name, F& fn) {
    fn = reinterpret_cast<F>(::dlsym(h, name));
    return fn != nullptr;
}

// A data source name goes into a connection string: only the characters names are made of, so that it
// cannot add attributes of its own.
bool valid_dsn(const std::string& dsn) {
    // "stock-db.1" passes; "stock;X=1" fails at the ";", which would end the DSN attribute. The
    // length limit also keeps the whole connection string short enough for the 16-bit length that
    // open() passes: at most 4 + 128 + 1 = 133 bytes.
    if (dsn.empty() || dsn.size() > 128) return false;
    for (char c : dsn)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

// ---- the library ----

bool DBLibrary::init(const char* name) {
    // A set environment means the library is ready, so repeated calls cost nothing and ignore
    // name.
    if (g_odbc.env) return true;
    if (g_odbc.handle) {
        // Loaded before and released: a new environment is all it takes.
        if (!ok(g_odbc.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &g_odbc.env)) ||
            !ok(g_odbc.SetEnvAttr(g_odbc.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
            g_odbc.env = nullptr;
            return false;
        }
        return true;
    }
    void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!h) h = ::dlopen("libodbc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        trace(1, std::string("cannot load the ODBC driver manager ") + name + ": " + ::dlerror());
        return false;
    }
    // The functions are gathered in a local copy and reach g_odbc only when every one was found
    // and the environment is set up, so other code never sees a half-filled table.
    Odbc o;
    o.handle = h;
    const bool all = load(h, "SQLAllocHandle", o.AllocHandle) && load(h, "SQLFreeHandle", o.FreeHandle) &&
                     load(h, "SQLSetEnvAttr", o.SetEnvAttr) && load(h, "SQLDriverConnect", o.DriverConnect) &&
                     load(h, "SQLDisconnect", o.Disconnect) && load(h, "SQLSetConnectAttr", o.SetConnectAttr) &&
                     load(h, "SQLPrepare", o.Prepare) && load(h, "SQLBindParameter", o.BindParameter) &&
                     load(h, "SQLExecute", o.Execute) && load(h, "SQLFetch", o.Fetch) &&
                     load(h, "SQLNumResultCols", o.NumResultCols) && load(h, "SQLGetData", o.GetData) &&
                     load(h, "SQLEndTran", o.EndTran) && load(h, "SQLGetDiagRec", o.GetDiagRec);
    // ODBC requires the version to be set on the environment before a connection handle is
    // allocated from it.
    if (!all || !ok(o.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &o.env)) ||
        !ok(o.SetEnvAttr(o.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        trace(1, "the ODBC driver manager lacks a function this program needs");
        ::dlclose(h);
        return false;
    }
    g_odbc = o;
    return true;
}

// The driver manager itself stays loaded once it was: the drivers it loaded may have exit handlers in it.
void DBLibrary::release() {
    if (!g_odbc.env) return;
    // The pooled connections go first: the driver manager refuses to free an environment that
    // still has connection handles. The handle is left set, which sends a later init() down its
    // short path.
    DBConnectionPool::terminate();
    g_odbc.FreeHandle(SQL_HANDLE_ENV, g_odbc.env);
    g_odbc.env = nullptr;
}

bool DBLibrary::loaded() { return g_odbc.env != nullptr; }

void dbtrace_config(int level) { g_trace_level = level; }
void dbtrace_register(void (*sink)(const char*)) { g_trace_sink = sink; }

// ---- connections ----

class DBConnection {
  public:
    // Null unless connected. open() resets it after a failed connect, because the destructor would
    // otherwise disconnect and free the handle a second time.
    SQLHDBC dbc = nullptr;
    ~DBConnection() {
        if (dbc) {
            g_odbc.Disconnect(dbc);
            g_odbc.FreeHandle(SQL_HANDLE_DBC, dbc);
        }
    }
};

namespace {
// The one pool of the process, or null. init() replaces it and terminate() deletes it, so a
// pointer from Instance() must not be kept across either call.
DBConnectionPool* g_pool = nullptr;
}

DBConnectionPool::DBConnectionPool(std::string dsn, int max)
    : dsn_(std::move(dsn)), max_(max < 1 ? 1 : max), lock_("db pool", kRankLeaf) {}

// Closes the connections lying free. One that is taken out is not in this list, so every TxObject
// has to be gone before the pool is.
DBConnectionPool::~DBConnectionPool() {
    for (DBConnection* c : free_) delete c;
}

bool DBConnectionPool::init(const std::string& dsn, int minConnections, int maxConnections) {
    // The old pool is gone from here on, whatever the result of this call.
    terminate();
    if (!DBLibrary::loaded()) return false;
    if (!valid_dsn(dsn)) {
        trace(1, "the data source name \"" + dsn + "\" holds characters a name cannot hold");
        return false;
    }
    // A minimum above the maximum raises the cap: 5 and 2 give a cap of 5.
    g_pool = new DBConnectionPool(dsn, std::max(minConnections, maxConnections));
    // At least one connection is tried even for a minimum of 0, so that an unreachable data source
    // shows up here. The loop calls open() and not take(), which would hand back the connection
    // just returned instead of making another.
    for (int i = 0; i < std::max(minConnections, 1); ++i) {
        DBConnection* c = g_pool->open();
        if (!c) return false;
        g_pool->give_back(c);
    }
    return true;
}

DBConnectionPool* DBConnectionPool::Instance() { return g_pool; }

void DBConnectionPool::terminate() {
    delete g_pool;
    g_pool = nullptr;
}

int DBConnectionPool::availableCount() {
    lock_.p();
    const int n = static_cast<int>(free_.size());
    lock_.v();
    return n;
}

std::string DBConnectionPool::lastError() {
    lock_.p();
    std::string e = last_error_;
    lock_.v();
    return e;
}

DBConnection* DBConnectionPool::open() {
    auto* c = new DBConnection;
    std::string why;
    if (!ok(g_odbc.AllocHandle(SQL_HANDLE_DBC, g_odbc.env, &c->dbc))) {
        // No connection handle came to exist, so the diagnostic is read from its parent, the
        // environment.
        why = diagnostic(SQL_HANDLE_ENV, g_odbc.env);
        c->dbc = nullptr;
    } else {
        std::string in = "DSN=" + dsn_ + ";";
        SQLSMALLINT outLen = 0;
        if (!ok(g_odbc.DriverConnect(c->dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()),
                                     static_cast<SQLSMALLINT>(in.size()), nullptr, 0, &outLen,
                                     SQL_DRIVER_NOPROMPT))) {
            // The text is fetched before the handle is freed, since the records go with it.
            why = diagnostic(SQL_HANDLE_DBC, c->dbc);
            g_odbc.FreeHandle(SQL_HANDLE_DBC, c->dbc);
            c->dbc = nullptr;
        }
    }
    lock_.p();
    if (!c->dbc) {
        last_error_ = why;
    } else {
        // Counts connections in use as well as free ones, and only successful opens; take()
        // compares it with max_.
        ++open_count_;
    }
    lock_.v();
    if (!c->dbc) {
        trace(1, "cannot connect to the data source " + dsn_ + ": " + why);
        delete c;
        return nullptr;
    }
    trace(2, "connected to the data source " + dsn_);
    return c;
}

// Never waits: with a maximum of 2 and both connections out, the third caller gets null at once.
// The connection returned last is reused first.
DBConnection* DBConnectionPool::take() {
    lock_.p();
    if (!free_.empty()) {
        DBConnection* c = free_.back();
        free_.pop_back();
        lock_.v();
        return c;
    }
    const bool may_open = open_count_ < max_;
    // The lock is given up before open(), which takes it itself, and so that other threads are not
    // held up while a connection is being made.
    lock_.v();
    return may_open ? open() : nullptr;
}

void DBConnectionPool::give_back(DBConnection* c) {
    lock_.p();
    // The connection stays open for the next user; only deleting the pool closes it.
    free_.push_back(c);
    lock_.v();
}

// ---- transactions ----

namespace {

// A prepared statement with its parameters bound; freed with the object.
class Statement {
  public:
    Statement(DBConnection* c, const std::string& sql, const std::vector<DbValue>& params, std::string* err)
        : params_(params), ind_(params.size()) {
        if (!ok(g_odbc.AllocHandle(SQL_HANDLE_STMT, c->dbc, &stmt_))) {
            *err = diagnostic(SQL_HANDLE_DBC, c->dbc);
            stmt_ = nullptr;
            return;
        }
        if (!ok(g_odbc.Prepare(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS))) {
            fail(err);
            return;
        }
        // Binding stores addresses, and the driver reads the text and its length only at Execute.
        // That is why the parameters are copied into params_ and ind_ has its full size
        // beforehand: neither may be resized after this loop.
        for (size_t i = 0; i < params_.size(); ++i) {
            DbValue& v = params_[i];
            ind_[i] = v.null ? SQL_NULL_DATA : static_cast<SQLLEN>(v.text.size());
            // An empty or null value has no length, but a column size of 0 is not acceptable to
            // every driver, so it is declared as 1. The true length, or the null mark, travels in
            // ind_.
            const SQLULEN size = std::max<SQLULEN>(1, v.text.size());
            if (!ok(g_odbc.BindParameter(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                         SQL_VARCHAR, size, 0, v.text.data(), static_cast<SQLLEN>(v.text.size()),
                                         &ind_[i]))) {
                fail(err);
                return;
            }
        }
        ready_ = true;
    }
    ~Statement() {
        if (stmt_) g_odbc.FreeHandle(SQL_HANDLE_STMT, stmt_);
    }
    bool run(std::string* err) {
        // When the constructor failed, its diagnostic is already in *err and is left as it is.
        if (!ready_) return false;
        const SQLRETURN rc = g_odbc.Execute(stmt_);
        // ODBC 3 answers SQL_NO_DATA for an UPDATE or DELETE that matched no row, which is not a
        // failure.
        if (ok(rc) || rc == SQL_NO_DATA) return true;
        fail(err);
        return false;
    }
    // Rows to onRow; false on a failure.
    bool rows(const std::function<bool(const DbRow&)>& onRow, std::string* err) {
        SQLSMALLINT cols = 0;
        if (!ok(g_odbc.NumResultCols(stmt_, &cols))) {
            fail(err);
            return false;
        }
        // One row object serves every fetch, so onRow must copy what it wants to keep.
        DbRow row(static_cast<size_t>(cols));
        for (;;) {
            const SQLRETURN f = g_odbc.Fetch(stmt_);
            if (f == SQL_NO_DATA) return true;
            if (!ok(f)) {
                fail(err);
                return false;
            }
            for (SQLSMALLINT col = 1; col <= cols; ++col) {
                DbValue& v = row[static_cast<size_t>(col - 1)];
                v.text.clear();
                v.null = false;
                char buf[4096];
                // Long values come in pieces. For 5000 characters the first call reports 5000 and
                // delivers 4095, with SQL_SUCCESS_WITH_INFO; the second reports the remaining 905
                // with SQL_SUCCESS and ends the loop.
                for (;;) {
                    SQLLEN ind = 0;
                    const SQLRETURN g = g_odbc.GetData(stmt_, static_cast<SQLUSMALLINT>(col), SQL_C_CHAR, buf,
                                                       sizeof buf, &ind);
                    if (g == SQL_NO_DATA) break;
                    if (!ok(g)) {
                        fail(err);
                        return false;
                    }
                    if (ind == SQL_NULL_DATA) {
                        v.null = true;
                        break;
                    }
                    // A truncated chunk fills the buffer less its terminating zero.
                    const size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf))
                                           ? sizeof buf - 1
                                           : static_cast<size_t>(ind);
                    v.text.append(buf, got);
                    if (g == SQL_SUCCESS) break;
                }
            }
            // A callback that stops early is a success, not an error.
            if (!onRow(row)) return true;
        }
    }

  private:
    void fail(std::string* err) { *err = diagnostic(SQL_HANDLE_STMT, stmt_); }
    SQLHSTMT stmt_ = nullptr;
    std::vector<DbValue> params_;  // the bound buffers
    std::vector<SQLLEN> ind_;
    bool ready_ = false;
};

}  // namespace

// A null pool is accepted, as Instance() may return one. Without a connection each operation
// returns false and error() keeps this text; the driver's reason for a failed connect is in the
// pool's lastError().
TxObject::TxObject(DBConnectionPool* pool) : pool_(pool), conn_(pool ? pool->take() : nullptr) {
    if (!conn_) error_ = "no connection could be had from the pool";
}

TxObject::~TxObject() {
    if (!conn_) return;
    // The rollback must come before automatic commit is switched on, because ODBC commits an open
    // transaction at that switch. Giving the connection back comes last, as another thread may
    // take it at once.
    if (!done_) rollback();
    // Back to the driver's default for the connection's next user.
    g_odbc.SetConnectAttr(conn_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    pool_->give_back(conn_);
}

// Switch it off before the first statement when several statements must stand or fall together;
// otherwise each one is committed on its own.
bool TxObject::setAutoCommit(bool on) {
    if (!conn_) return false;
    if (ok(g_odbc.SetConnectAttr(conn_->dbc, SQL_ATTR_AUTOCOMMIT,
                                 reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0)))
        return true;
    error_ = diagnostic(SQL_HANDLE_DBC, conn_->dbc);
    return false;
}

bool TxObject::execute(const std::string& sql, const std::vector<DbValue>& params) {
    if (!conn_) return false;
    // Only the text with its "?" marks is traced, not the parameter values.
    trace(2, sql);
    Statement st(conn_, sql, params, &error_);
    if (st.run(&error_)) return true;
    trace(1, sql + ": " + error_);
    return false;
}

bool TxObject::query(const std::string& sql, const std::vector<DbValue>& params,
                     const std::function<bool(const DbRow&)>& onRow) {
    if (!conn_) return false;
    trace(2, sql);
    Statement st(conn_, sql, params, &error_);
    // The rows are read while the statement is alive; its destructor frees the cursor on return.
    // error() has meaning only after a false result, since success does not clear it.
    if (st.run(&error_) && st.rows(onRow, &error_)) return true;
    trace(1, sql + ": " + error_);
    return false;
}

bool TxObject::commit() {
    if (!conn_) return false;
    // Tells the destructor that the transaction was ended explicitly, so it does not roll back.
    done_ = true;
    if (ok(g_odbc.EndTran(SQL_HANDLE_DBC, conn_->dbc, SQL_COMMIT))) return true;
    error_ = diagnostic(SQL_HANDLE_DBC, conn_->dbc);
    return false;
}

bool TxObject::rollback() {
    if (!conn_) return false;
    done_ = true;
    return ok(g_odbc.EndTran(SQL_HANDLE_DBC, conn_->dbc, SQL_ROLLBACK));
}
