// The configuration database: its tables, the reader every program uses when Oxbar.cfg's OxbarDB names a
// data source, and ox_config, which loads, changes and shows it (oxconfig).
//
// Tables (created when missing, one schema for SQLite and PostgreSQL):
//   TOX_Cluster(name, updated)               one row: the cluster and the time of its last change
//   TOX_Keyword(scope, keyword, value)       scope "default" (the configuration file) or a machine's name
//   TOX_Stanza(type, name, keyword, value)   the administration file's stanzas, one row per entry
//   TOX_Host(name, registered)               hosts registered by their masters
#pragma once

#include <string>
#include <vector>

#include "config/OxConfig.h"

// The data source of the location file ("DSN = name", the file Oxbar_dsn beside Oxbar.cfg); empty when the
// file is missing or names none.
std::string get_dsn(const std::string& locationFile);
// The Oxbar.cfg of this process (OXBAR_CFG, else /etc/Oxbar.cfg).
std::string get_oxbar_cfg();

class TxObject;
// Creates the tables that are missing. False with the driver's text in *err.
bool create_config_tables(TxObject& tx, std::string* err);

// The reader OxConfig calls for a database configuration: the keywords of scope "default" overlaid with
// those of this host's scope, and every stanza entry. 0, or -1 with *err.
int read_config_database(const OxbarCfg& cfg, ConfigRecords* out, string* err);
// Makes read_config_database the process's database reader (every program that may read a configuration).
void install_config_database_reader();

// The housekeeping of the configuration database, on the data source dsn; 0, or -1 with *err.
// The time of the database's last change (TOX_Cluster.updated).
int config_db_updated(const std::string& dsn, int64_t* updated, std::string* err);
// Records (or renews) a host that took its configuration from the database; removes its record.
int register_host(const std::string& dsn, const std::string& host, std::string* err);
int deregister_host(const std::string& dsn, const std::string& host, std::string* err);
// The registered hosts, in name order.
int registered_hosts(const std::string& dsn, std::vector<std::string>* hosts, std::string* err);
// The configuration rows as texts ("keyword\t<scope>\t<keyword>\t<value>", "stanza\t<type>\t<name>\t<keyword>\t
// <value>"): the raw buffers a configurator reads.
int raw_config_rows(const std::string& dsn, std::vector<std::string>* rows, std::string* err);

// The same for the configuration cfg in force (its OxbarDB): -1 with *err when it did not come from a
// database. getDBTimes answers the database's change times now (Oxbar.cfg's time as the file has it), with a
// reference for the caller; null with *err.
OxConfigStats* getDBTimes(const OxConfig& cfg, std::string* err);
// Opens the connection pool of cfg's data source with minConnections open and at most maxConnections,
// unless a pool is open on that source already (its users keep it). 0, or -1 with *err.
int openConfigDbPool(const OxConfig& cfg, int minConnections, int maxConnections, std::string* err);
int registerHost(const OxConfig& cfg, const std::string& host, std::string* err);
int deregisterHost(const OxConfig& cfg, const std::string& host, std::string* err);

// ox_config results.
enum : int {
    kOxConfigDone = 0,
    kOxConfigDbFailed = -2,
    kOxConfigErrors = -3,
    kOxConfigDbOperation = -4,
    kOxConfigNoLibrary = -10,
    kOxConfigNoOxbarDb = -11,
};
// op 0: loads the configuration files of list (and the administration file the configuration names) into
//       the database in one transaction, replacing what it held; the configuration they make is checked as
//       the daemons would read it, and any fault rolls everything back (-3, the faults in *error).
// op 1: sets each "KEYWORD = value" of list for each host of hosts ("default": every machine).
// op 2: for each host and each keyword of list, "machine:keyword=value" (the host's own value),
//       "machine:keyword=#default#value" (inherited from the default scope) or "machine:keyword=NULL".
// The data source is OxbarDB of Oxbar.cfg (-11 when it has none).
int ox_config(int version, int op, const std::vector<std::string>& list, std::vector<std::string>* results,
              const std::vector<std::string>& hosts, std::string* error);
