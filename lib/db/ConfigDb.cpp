// The configuration database.
#include "db/ConfigDb.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "config/ConfigFile.h"
#include "config/ConfigParse.h"
#include "config/HostUser.h"
#include "config/OxbarCfg.h"
#include "db/Db.h"
#include "log/Log.h"
#include "thread/Clock.h"

namespace {

constexpr const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS TOX_Cluster (name VARCHAR(255) NOT NULL, updated BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS TOX_Keyword (scope VARCHAR(255) NOT NULL, keyword VARCHAR(255) NOT NULL, "
    "value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS TOX_Stanza (type VARCHAR(64) NOT NULL, name VARCHAR(255) NOT NULL, "
    "keyword VARCHAR(255) NOT NULL, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS TOX_Host (name VARCHAR(255) NOT NULL, registered BIGINT NOT NULL)",
};

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The pool on dsn, opened when it is not open on that source yet.
DBConnectionPool* pool_for(const std::string& dsn, std::string* err) {
    if (!DBLibrary::init("libodbc.so")) {
        *err = "the ODBC driver manager (libodbc.so) cannot be loaded";
        return nullptr;
    }
    DBConnectionPool* p = DBConnectionPool::Instance();
    if (p && p->dsn() == dsn) return p;
    if (!DBConnectionPool::init(dsn, 1, 1)) {
        p = DBConnectionPool::Instance();
        *err = "data source " + dsn + ": not reachable" + (p ? " (" + p->lastError() + ")" : std::string());
        DBConnectionPool::terminate();
        return nullptr;
    }
    return DBConnectionPool::Instance();
}

// ---- loading files ----

// What the files of a load hold, in the form the database stores.
struct Loaded {
    std::vector<std::pair<std::string, std::string>> keywords;  // "KEYWORD" or "KEYWORD[index]", value
    std::vector<ConfigRecords::StanzaEntry> stanzas;            // type, name, key, value
    std::vector<std::string> faults;
};

// The logical lines of a file; its faults go to out.
std::vector<ConfigLine> read_lines(const std::string& path, Loaded& out) {
    std::string text;
    string why;
    std::vector<ConfigLine> lines;
    if (read_text_file(path.c_str(), &text, &why) != 0)
        out.faults.emplace_back(why.c_str());
    else if (split_config_lines(text, path.c_str(), &lines, &why) != 0)
        out.faults.emplace_back(why.c_str());
    return lines;
}

void load_keyword_file(const std::string& path, Loaded& out, std::string& adminFile) {
    string why;
    const std::vector<ConfigLine> lines = read_lines(path, out);
    for (const ConfigLine& l : lines) {
        KeywordLine kl;
        if (!parse_keyword_line(l.text.view(), &kl, &why)) {
            out.faults.emplace_back(std::string(config_location(path.c_str(), l.line).c_str()) + ": " + why.c_str());
            continue;
        }
        std::string key = kl.keyword.c_str();
        if (!kl.index.empty()) key += std::string("[") + kl.index.c_str() + "]";
        if (key == "ADMIN_FILE") adminFile = resolve_path(dir_of(path.c_str()), kl.value).c_str();
        out.keywords.emplace_back(key, kl.value.c_str());
    }
}

void load_admin_file(const std::string& path, Loaded& out) {
    string why;
    const std::vector<ConfigLine> lines = read_lines(path, out);
    struct Raw {
        std::string name, type;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    std::vector<Raw> stanzas;
    for (const ConfigLine& l : lines) {
        AdminLine al;
        const std::string where = config_location(path.c_str(), l.line).c_str();
        if (!parse_admin_line(l.text.view(), &al, &why)) {
            out.faults.push_back(where + ": " + why.c_str());
            continue;
        }
        if (al.has_label) stanzas.push_back({al.label.c_str(), "", {}});
        if (!al.pairs.empty() && stanzas.empty()) {
            out.faults.push_back(where + ": expected a stanza label \"name:\" before key = value");
            continue;
        }
        for (const NameValue& kv : al.pairs) {
            if (kv.name == "type")
                stanzas.back().type = kv.value.c_str();
            else
                stanzas.back().entries.emplace_back(kv.name.c_str(), kv.value.c_str());
        }
    }
    // Each stanza's type is a row of its own, so that a stanza without entries is kept too.
    for (const Raw& st : stanzas) {
        out.stanzas.push_back({st.type.c_str(), st.name.c_str(), "type", st.type.c_str()});
        for (const auto& [k, v] : st.entries) out.stanzas.push_back({st.type.c_str(), st.name.c_str(), k.c_str(), v.c_str()});
    }
}

// The check of a load: the configuration the daemons would build from these rows.
const Loaded* g_checked = nullptr;
int checked_reader(const OxbarCfg&, ConfigRecords* out, string*) {
    for (const auto& [k, v] : g_checked->keywords) out->keywords.push_back({k.c_str(), v.c_str()});
    out->stanza_entries = g_checked->stanzas;
    return 0;
}

bool check_loaded(const OxbarCfg& base, const Loaded& loaded, std::string* faults) {
    OxbarCfg oc = base;
    if (!oc.uses_database()) oc.db = "check";
    g_checked = &loaded;
    OxConfig::set_database_reader(checked_reader);
    auto* cfg = new OxConfig;
    cfg->get_ref("ox_config");
    string err;
    const int rc = cfg->read(oc, &err);
    cfg->rel_ref("ox_config");
    OxConfig::set_database_reader(read_config_database);
    g_checked = nullptr;
    if (rc != 0) *faults = err.c_str();
    return rc == 0;
}

std::string cluster_name(const Loaded& l) {
    for (const auto& [k, v] : l.keywords)
        if (k == "CLUSTER_NAME" && !v.empty()) return v;
    return "Oxbar";
}

// The change time a change in tx records: now, but always later than the one the database holds, so that
// two changes within one second still look different to a master that compares them.
int64_t next_update_time(TxObject& tx) {
    int64_t held = 0;
    tx.query("SELECT updated FROM TOX_Cluster", {}, [&](const DbRow& row) {
        held = std::max<int64_t>(held, std::strtoll(row[0].text.c_str(), nullptr, 10));
        return true;
    });
    return std::max<int64_t>(Clock::get().now(), held + 1);
}

int load_files(TxObject& tx, const OxbarCfg& oc, const std::vector<std::string>& files, std::string* error) {
    Loaded loaded;
    std::string adminFile;
    for (const std::string& f : files) load_keyword_file(f, loaded, adminFile);
    if (!adminFile.empty()) load_admin_file(adminFile, loaded);
    std::string faults;
    for (const std::string& f : loaded.faults) faults += f + "\n";
    if (faults.empty() && !check_loaded(oc, loaded, &faults)) faults += "\n";
    if (!faults.empty()) {
        *error = faults;
        return kOxConfigErrors;
    }
    std::string err;
    if (!create_config_tables(tx, &err)) {
        *error = err;
        return kOxConfigDbOperation;
    }
    const int64_t updated = next_update_time(tx);
    if (!tx.execute("DELETE FROM TOX_Keyword") ||
        !tx.execute("DELETE FROM TOX_Stanza") || !tx.execute("DELETE FROM TOX_Cluster")) {
        *error = tx.error();
        return kOxConfigDbOperation;
    }
    for (const auto& [k, v] : loaded.keywords)
        if (!tx.execute("INSERT INTO TOX_Keyword (scope, keyword, value) VALUES (?, ?, ?)", {"default", k, v})) {
            *error = tx.error();
            return kOxConfigDbOperation;
        }
    for (const auto& e : loaded.stanzas)
        if (!tx.execute("INSERT INTO TOX_Stanza (type, name, keyword, value) VALUES (?, ?, ?, ?)",
                        {e.type.c_str(), e.name.c_str(), e.key.c_str(), e.value.c_str()})) {
            *error = tx.error();
            return kOxConfigDbOperation;
        }
    if (!tx.execute("INSERT INTO TOX_Cluster (name, updated) VALUES (?, ?)",
                    {cluster_name(loaded), std::to_string(updated)})) {
        *error = tx.error();
        return kOxConfigDbOperation;
    }
    return kOxConfigDone;
}

// The value of keyword in scope, or false.
bool lookup(TxObject& tx, const std::string& scope, const std::string& keyword, std::string* value, bool* failed) {
    bool found = false;
    if (!tx.query("SELECT value FROM TOX_Keyword WHERE scope = ? AND keyword = ?", {scope, keyword},
                  [&](const DbRow& row) {
                      *value = row[0].text;
                      found = true;
                      return true;  // the last row wins, as the last assignment of a file does
                  }))
        *failed = true;
    return found;
}

}  // namespace

std::string get_dsn(const std::string& locationFile) {
    std::ifstream in(locationFile);
    for (std::string line; std::getline(in, line);) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        const size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        if (upper(trim(t.substr(0, eq))) == "DSN") return trim(t.substr(eq + 1));
    }
    return {};
}

std::string get_oxbar_cfg() { return oxbar_cfg_path(nullptr).c_str(); }

bool create_config_tables(TxObject& tx, std::string* err) {
    for (const char* sql : kTables)
        if (!tx.execute(sql)) {
            *err = tx.error();
            return false;
        }
    return true;
}

int read_config_database(const OxbarCfg& cfg, ConfigRecords* out, string* err) {
    std::string why;
    DBConnectionPool* pool = pool_for(cfg.db.c_str(), &why);
    if (!pool) {
        *err = why.c_str();
        return -1;
    }
    TxObject tx(pool);
    if (!tx.connected() || !tx.setAutoCommit(false)) {
        *err = string("data source ") + cfg.db + ": no connection";
        return -1;
    }
    const std::string host = cfg.hostname.empty() ? OfficialHostname().c_str() : cfg.hostname.c_str();
    // The default scope first, the host's own after it: the later assignment wins, as in the files.
    std::map<std::string, std::string> defaults, own;
    auto into = [](std::map<std::string, std::string>& m) {
        return [&m](const DbRow& row) {
            m[row[0].text] = row[1].text;
            return true;
        };
    };
    if (!tx.query("SELECT keyword, value FROM TOX_Keyword WHERE scope = ?", {"default"}, into(defaults)) ||
        !tx.query("SELECT keyword, value FROM TOX_Keyword WHERE scope = ?", {host}, into(own)) ||
        !tx.query("SELECT type, name, keyword, value FROM TOX_Stanza", {}, [&](const DbRow& row) {
            out->stanza_entries.push_back(
                {row[0].text.c_str(), row[1].text.c_str(), row[2].text.c_str(), row[3].text.c_str()});
            return true;
        })) {
        *err = string("data source ") + cfg.db + ": " + tx.error().c_str();
        return -1;
    }
    // The time of the rows just read, for the configurator's comparison (ConfigStats).
    if (!tx.query("SELECT updated FROM TOX_Cluster", {}, [&](const DbRow& row) {
            out->updated = std::strtoll(row[0].text.c_str(), nullptr, 10);
            return false;
        })) {
        *err = string("data source ") + cfg.db + ": " + tx.error().c_str();
        return -1;
    }
    for (const auto& [k, v] : defaults)
        if (!own.count(k)) out->keywords.push_back({k.c_str(), v.c_str()});
    for (const auto& [k, v] : own) out->keywords.push_back({k.c_str(), v.c_str()});
    tx.commit();
    return 0;
}

void install_config_database_reader() { OxConfig::set_database_reader(read_config_database); }

int ox_config(int /*version*/, int op, const std::vector<std::string>& list, std::vector<std::string>* results,
              const std::vector<std::string>& hosts, std::string* error) {
    OxbarCfg oc;
    string why;
    if (read_oxbar_cfg(get_oxbar_cfg().c_str(), &oc, &why) != 0 && op != 0) {
        *error = why.c_str();
        return kOxConfigNoOxbarDb;
    }
    if (!oc.uses_database()) {
        *error = "Oxbar.cfg names no data source in OxbarDB";
        return kOxConfigNoOxbarDb;
    }
    if (!DBLibrary::init("libodbc.so")) {
        *error = "the ODBC driver manager cannot be loaded";
        return kOxConfigNoLibrary;
    }
    std::string err;
    DBConnectionPool* pool = pool_for(oc.db.c_str(), &err);
    if (!pool) {
        *error = err;
        return kOxConfigDbFailed;
    }
    TxObject tx(pool);
    if (!tx.connected() || !tx.setAutoCommit(false)) {
        *error = tx.error();
        return kOxConfigDbFailed;
    }
    int rc = kOxConfigDone;
    if (op == 0) {
        rc = load_files(tx, oc, list, error);
    } else if (op == 1) {
        if (!create_config_tables(tx, &err)) {
            *error = err;
            return kOxConfigDbOperation;
        }
        for (const std::string& host : hosts) {
            for (const std::string& item : list) {
                const size_t eq = item.find('=');
                const std::string key = upper(trim(item.substr(0, eq)));
                const std::string value = eq == std::string::npos ? std::string() : trim(item.substr(eq + 1));
                KeywordLine kl;
                string bad;
                if (key.empty() || !parse_keyword_line(key + " = " + value, &kl, &bad)) {
                    *error = "\"" + item + "\": " + (bad.empty() ? std::string("no keyword") : std::string(bad.c_str()));
                    return kOxConfigErrors;
                }
                if (!tx.execute("DELETE FROM TOX_Keyword WHERE scope = ? AND keyword = ?", {host, key}) ||
                    !tx.execute("INSERT INTO TOX_Keyword (scope, keyword, value) VALUES (?, ?, ?)",
                                {host, key, value})) {
                    *error = tx.error();
                    return kOxConfigDbOperation;
                }
            }
        }
        if (!tx.execute("UPDATE TOX_Cluster SET updated = ?", {std::to_string(next_update_time(tx))})) {
            *error = tx.error();
            return kOxConfigDbOperation;
        }
    } else if (op == 2) {
        bool failed = false;
        for (const std::string& host : hosts) {
            for (const std::string& word : list) {
                const std::string key = upper(trim(word));
                std::string value;
                std::string line = host + ":" + key + "=";
                if (lookup(tx, host, key, &value, &failed))
                    line += value;
                else if (host != "default" && lookup(tx, "default", key, &value, &failed))
                    line += "#default#" + value;
                else
                    line += "NULL";
                if (failed) {
                    *error = tx.error();
                    return kOxConfigDbOperation;
                }
                if (results) results->push_back(line);
            }
        }
    } else {
        *error = "unknown operation " + std::to_string(op);
        return kOxConfigDbOperation;
    }
    if (rc != kOxConfigDone) return rc;
    if (!tx.commit()) {
        *error = tx.error();
        return kOxConfigDbOperation;
    }
    return kOxConfigDone;
}

namespace {

// Runs work in one transaction on dsn and commits it; 0, or -1 with *err.
int in_transaction(const std::string& dsn, std::string* err, const std::function<bool(TxObject&)>& work) {
    DBConnectionPool* pool = pool_for(dsn, err);
    if (!pool) return -1;
    TxObject tx(pool);
    if (!tx.connected() || !tx.setAutoCommit(false) || !create_config_tables(tx, err) || !work(tx) || !tx.commit()) {
        if (err->empty()) *err = tx.error();
        return -1;
    }
    return 0;
}

}  // namespace

int config_db_updated(const std::string& dsn, int64_t* updated, std::string* err) {
    bool found = false;
    const int rc = in_transaction(dsn, err, [&](TxObject& tx) {
        return tx.query("SELECT updated FROM TOX_Cluster", {}, [&](const DbRow& row) {
            *updated = std::strtoll(row[0].text.c_str(), nullptr, 10);
            found = true;
            return false;
        });
    });
    if (rc == 0 && !found) {
        *err = "the database holds no configuration";
        return -1;
    }
    return rc;
}

int register_host(const std::string& dsn, const std::string& host, std::string* err) {
    return in_transaction(dsn, err, [&](TxObject& tx) {
        return tx.execute("DELETE FROM TOX_Host WHERE name = ?", {host}) &&
               tx.execute("INSERT INTO TOX_Host (name, registered) VALUES (?, ?)",
                          {host, std::to_string(Clock::get().now())});
    });
}

int deregister_host(const std::string& dsn, const std::string& host, std::string* err) {
    return in_transaction(dsn, err, [&](TxObject& tx) { return tx.execute("DELETE FROM TOX_Host WHERE name = ?", {host}); });
}

int registered_hosts(const std::string& dsn, std::vector<std::string>* hosts, std::string* err) {
    return in_transaction(dsn, err, [&](TxObject& tx) {
        return tx.query("SELECT name FROM TOX_Host ORDER BY name", {}, [&](const DbRow& row) {
            hosts->push_back(row[0].text);
            return true;
        });
    });
}

int raw_config_rows(const std::string& dsn, std::vector<std::string>* rows, std::string* err) {
    return in_transaction(dsn, err, [&](TxObject& tx) {
        return tx.query("SELECT scope, keyword, value FROM TOX_Keyword", {},
                        [&](const DbRow& r) {
                            rows->push_back("keyword\t" + r[0].text + "\t" + r[1].text + "\t" + r[2].text);
                            return true;
                        }) &&
               tx.query("SELECT type, name, keyword, value FROM TOX_Stanza", {}, [&](const DbRow& r) {
                   rows->push_back("stanza\t" + r[0].text + "\t" + r[1].text + "\t" + r[2].text + "\t" + r[3].text);
                   return true;
               });
    });
}

OxConfigStats* getDBTimes(const OxConfig& cfg, std::string* err) {
    if (!cfg.fromDatabase()) {
        *err = "the configuration does not come from a database";
        return nullptr;
    }
    int64_t updated = 0;
    if (config_db_updated(cfg.oxbar_cfg().db.c_str(), &updated, err) != 0) return nullptr;
    auto* times = new OxConfigStats(cfg.oxbar_cfg().path, OxConfigStats::file_time(cfg.oxbar_cfg().path), updated);
    times->get_ref("getDBTimes");
    return times;
}

int openConfigDbPool(const OxConfig& cfg, int minConnections, int maxConnections, std::string* err) {
    if (!cfg.fromDatabase()) {
        *err = "the configuration does not come from a database";
        return -1;
    }
    const std::string dsn = cfg.oxbar_cfg().db.c_str();
    if (!DBLibrary::init("libodbc.so")) {
        *err = "the ODBC driver manager (libodbc.so) cannot be loaded";
        return -1;
    }
    DBConnectionPool* p = DBConnectionPool::Instance();
    if (p && p->dsn() == dsn) return 0;
    if (!DBConnectionPool::init(dsn, minConnections, maxConnections)) {
        p = DBConnectionPool::Instance();
        *err = "data source " + dsn + ": not reachable" + (p ? " (" + p->lastError() + ")" : std::string());
        DBConnectionPool::terminate();
        return -1;
    }
    return 0;
}

int registerHost(const OxConfig& cfg, const std::string& host, std::string* err) {
    if (!cfg.fromDatabase()) {
        *err = "the configuration does not come from a database";
        return -1;
    }
    return register_host(cfg.oxbar_cfg().db.c_str(), host, err);
}

int deregisterHost(const OxConfig& cfg, const std::string& host, std::string* err) {
    if (!cfg.fromDatabase()) {
        *err = "the configuration does not come from a database";
        return -1;
    }
    return deregister_host(cfg.oxbar_cfg().db.c_str(), host, err);
}
