// oxconfig: loads the configuration database from configuration files (-i), shows (-d) and changes (-c)
// keywords per machine.
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/OxGetOpt.h"
#include "commands/AdminCommands.h"
#include "commands/CommandFrame.h"
#include "commands/ConfigConvert.h"
#include "config/ConfigParse.h"
#include "config/OxbarCfg.h"
#include "db/ConfigDb.h"
#include "db/Db.h"
#include "log/Catalogue.h"
#include "log/Log.h"
#include "util/FileWrite.h"

namespace {

void config_usage() {
    dprintfx(0x83, 61, 21,
             "%1$s: Usage: oxconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h "
             "hostlist] {-d keywords ... | -c keyword=value ...}\n",
             "oxconfig");
}

[[noreturn]] void usage_exit(int status) {
    config_usage();
    std::exit(status);
}

[[noreturn]] void extended_usage() {
    dprintfx(0x83, 61, 22,
             "%1$s: Usage: oxconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h "
             "hostlist] {-d keywords ... | -c keyword=value ...}\n"
             "\n"
             "  -?  Short usage.\n"
             "  -H  Extended help: this text.\n"
             "  -v  The command's name, release, service level, date and build platform.\n"
             "  -q  Quiet mode for initialization database procedure.\n"
             "  -i  Initializes the configuration database.\n"
             "  -f  A blank-delimited list of configuration files used to initialize the database.\n"
             "  -t  A Nimbex Cluster Configuration file.\n"
             "  -h  A blank-delimited list of machines.\n"
             "  -d  Displays the value set for the keywords for the machines of -h, or of the default machine.\n"
             "  -c  Changes a keyword's value for the machines of -h, or for the default machine.\n",
             "oxconfig");
    std::exit(0);
}

[[noreturn]] void incompatible(const char* a, const char* b) {
    dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, a, b);
    usage_exit(1);
}

// ---- splitting the -c words ----

bool is_operator_first(char c) { return c == '!' || c == '=' || c == '>' || c == '<'; }

}  // namespace

// The -c words as keyword=value items: read from the end, an assignment's keyword is the word left of its
// "=", and its value runs to the next item's keyword. False when the words do not split.
bool strings_convert(const std::vector<std::string>& words, std::vector<std::string>* items) {
    std::string t;
    for (const std::string& w : words) t += w + " ";
    std::vector<std::string> reversed;
    size_t end = t.size();
    bool pending = false, inKeyword = false;
    for (long i = static_cast<long>(t.size()) - 1; i >= 0; --i) {
        const char c = t[static_cast<size_t>(i)];
        if (c == '=') {
            if (i > 0 && is_operator_first(t[static_cast<size_t>(i - 1)])) {
                if (pending) return false;  // an operator where a keyword must be
                --i;
                continue;
            }
            if (i == 0) return false;
            if (pending) {
                if (!inKeyword) return false;  // two assignments with no word between them
                reversed.push_back(t.substr(static_cast<size_t>(i) + 1, end - static_cast<size_t>(i) - 1));
                end = static_cast<size_t>(i) + 1;
            }
            pending = true;
            inKeyword = false;
            continue;
        }
        if (c == ' ') {
            if (pending && inKeyword) {
                reversed.push_back(t.substr(static_cast<size_t>(i) + 1, end - static_cast<size_t>(i) - 1));
                end = static_cast<size_t>(i);
                pending = inKeyword = false;
            }
            continue;
        }
        if (pending) inKeyword = true;
    }
    if (pending) {
        if (!inKeyword) return false;
        reversed.push_back(t.substr(0, end));
    } else if (t.substr(0, end).find_first_not_of(' ') != std::string::npos) {
        return false;  // words that belong to no assignment
    }
    items->assign(reversed.rbegin(), reversed.rend());
    for (std::string& item : *items)
        if (item.find('=') == std::string::npos) item += "=";
    return !items->empty();
}

namespace {

// ---- the master configuration file ----

struct MasterFile {
    std::string path;
    bool existed = false;
    mode_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;
    bool saved = false;
    std::string savedText;
};
MasterFile g_master;

void on_signal(int) {
    atexit_cleanup_tmp_config();
    ::_exit(1);
}

bool read_whole(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return !in.bad();
}

// Replaces the file's text in one rename, with its mode and owner: a crash leaves the old text or the new,
// and the new one once this returned true.
bool write_master(const std::string& text, mode_t mode) {
    std::string tmp = g_master.path + ".XXXXXX";
    if (write_synced_temp(tmp, text.data(), text.size(), mode) != 0) return false;
    if (g_master.existed && ::chown(tmp.c_str(), g_master.uid, g_master.gid) != 0 && ::geteuid() == 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), g_master.path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return sync_folder_of(g_master.path) == 0;
}

void file_rollback() {
    if (g_master.saved) write_master(g_master.savedText, g_master.mode);
    dprintfx(0x83, 61, 2, "%1$s: The database was not initialized.\n", MyName);
}

bool contains_nocase(std::string line, const char* word) {
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return line.find(word) != std::string::npos;
}

bool comment_or_blank(const std::string& line) {
    const size_t b = line.find_first_not_of(" \t\r");
    return b == std::string::npos || line[b] == '#';
}

// The text with every non-comment line that holds word (and not except) commented out.
std::string comment_out(const std::string& text, const char* word, const char* except) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (!comment_or_blank(line) && contains_nocase(line, word) && !(except && contains_nocase(line, except)))
            out += "#";
        out += line + "\n";
    }
    return out;
}

// One answer to a question: y or n; the end of input counts as n.
bool answer_yes() {
    for (;;) {
        std::fflush(stdout);
        const int c = std::getchar();
        if (c == EOF) return false;
        int rest = c;
        while (rest != '\n' && rest != EOF) rest = std::getchar();
        if (c == 'y' || c == 'Y') return true;
        if (c == 'n' || c == 'N') return false;
        if (rest == EOF) return false;
        dprintfx(0x83, 61, 9, "Enter y or n: ");
    }
}

void print_failure(int rc, const std::string& error) {
    if (!error.empty()) dprintfx(3, "%s: %s\n", MyName, error.c_str());
    switch (rc) {
        case kOxConfigNoOxbarDb:
            dprintfx(0x83, 59, 17,
                     "%1$s: 2544-017 A value for the keyword OxbarDB is not specified in the master configuration "
                     "file.\n",
                     MyName);
            break;
        case kOxConfigNoLibrary:
            dprintfx(3, "%s: 2599-999 Failed to open %s. Check that the ODBC library package is installed and retry.\n",
                     MyName, "libodbc.so");
            break;
        case kOxConfigDbOperation:
        case kOxConfigDbFailed:
            dprintfx(0x83, 61, 3, "%1$s: A database operation was not successful.\n", MyName);
            break;
        case kOxConfigErrors:
            dprintfx(0x83, 59, 13,
                     "%1$s: 2544-013 Configuration errors were found when checking the configuration data.\n",
                     MyName);
            break;
        default:
            if (rc >= -14 && rc <= -1)
                dprintfx(0x1000000, "DEBUG - Ret %d from ox_config.\n", rc);
            else
                dprintfx(0x1000000, "DEBUG - Unknown return code %d from ox_config.\n", rc);
    }
}

void trace_sink(const char* line) { dprintfx(0x1000000, "DEBUG - %s\n", line); }

[[noreturn]] void finish(int status) {
    atexit_cleanup_tmp_config();
    DBLibrary::release();
    std::exit(status & 0xff);
}

// -c and -d.
[[noreturn]] void change_or_display(int op, const std::vector<std::string>& list, std::vector<std::string> hosts) {
    OxbarCfg oc;
    string why;
    const std::string cfgPath = get_oxbar_cfg();
    if (cfgPath.empty() || read_oxbar_cfg(cfgPath.c_str(), &oc, &why) != 0) {
        dprintfx(0x83, 26, 115, "%1$s: 2539-355 Error processing configuration file. %2$s\n", MyName, "Oxbar.cfg");
        finish(255);
    }
    if (!oc.uses_database()) {
        dprintfx(0x83, 59, 17,
                 "%1$s: 2544-017 A value for the keyword OxbarDB is not specified in the master configuration "
                 "file.\n",
                 MyName);
        finish(255);
    }
    if (hosts.empty()) hosts.emplace_back("default");
    DBLibrary::release();
    std::vector<std::string> results;
    std::string error;
    const int rc = ox_config(410, op, list, &results, hosts, &error);
    if (rc != 0) {
        print_failure(rc, error);
        finish(rc);
    }
    for (const std::string& r : results) {
        const size_t eq = r.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = r.substr(0, eq), value = r.substr(eq + 1);
        const size_t colon = name.find(':');
        const std::string machine = name.substr(0, colon);
        const std::string keyword = colon == std::string::npos ? name : name.substr(colon + 1);
        const bool isDefault = strcasecmp(machine.c_str(), "default") == 0;
        if (value == "NULL") {
            if (isDefault)
                dprintfx(0x83, 61, 14, "No configured default value has been set for %1$s.\n", keyword.c_str());
            else
                dprintfx(0x83, 61, 15, "No configured value has been set for %1$s on %2$s.\n", keyword.c_str(),
                         machine.c_str());
        } else if (isDefault) {
            dprintfx(0x83, 61, 17, "%1$s = %2$s\n", keyword.c_str(), value.c_str());
        } else if (!value.empty() && value[0] == '#') {
            dprintfx(0x83, 61, 15, "No configured value has been set for %1$s on %2$s.\n", keyword.c_str(),
                     machine.c_str());
            const size_t second = value.find('#', 1);
            if (second != std::string::npos) {
                const std::string group = value.substr(1, second - 1), inherited = value.substr(second + 1);
                if (strcasecmp(group.c_str(), "default") == 0)
                    dprintfx(0x83, 61, 18, "The configured default value: %1$s is used.\n", inherited.c_str());
                else
                    dprintfx(0x83, 61, 20, "The configured value from machine group %1$s %2$s is used.\n",
                             group.c_str(), inherited.c_str());
            }
        } else {
            dprintfx(0x83, 61, 16, "%1$s:%2$s = %3$s\n", machine.c_str(), keyword.c_str(), value.c_str());
        }
    }
    finish(0);
}

// The user the Oxbar.cfg in use names, or empty.
std::string oxbar_userid(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (comment_or_blank(line)) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        if (strcasecmp(key.c_str(), "OxbarUserid") != 0) continue;
        std::string v = line.substr(eq + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t\r") + 1);
        return v;
    }
    return {};
}

// -i.
// topology: the Nimbex file of -t, empty without one.
[[noreturn]] void initialise(bool quiet, const std::vector<std::string>& fileWords,
                             const std::string& topology) {
    g_master.path = get_oxbar_cfg();
    std::string text;
    struct stat st {};
    // Root, or the Oxbar user of the Oxbar.cfg in use (the cluster may run without root).
    const bool root = ::geteuid() == 0 && ::getegid() == 0;
    if (!root) {
        const passwd* me = ::getpwuid(::geteuid());
        if (!read_whole(g_master.path, &text) || !me || oxbar_userid(text) != me->pw_name) {
            dprintfx(0x83, 32, 31, "%1$s: 2539-615 The %2$s command must be run as root.\n", MyName, "-i");
            finish(255);
        }
    }
    if (::stat(g_master.path.c_str(), &st) == 0) {
        g_master.existed = true;
        g_master.mode = st.st_mode & 07777;
        g_master.uid = st.st_uid;
        g_master.gid = st.st_gid;
    } else if (errno != ENOENT) {
        dprintfx(0x83, 1, 22, "%1$s: 2512-030 Cannot stat file %2$s.\n", MyName, g_master.path.c_str());
        finish(1);
    }
    const bool readable = g_master.existed && read_whole(g_master.path, &text);
    const std::string owner = oxbar_userid(text);
    // A master file that cannot be read is left alone: nothing is changed.
    if (g_master.existed && !readable) {
        dprintfx(3, "%s: The master configuration file %s cannot be read: %s.\n", MyName, g_master.path.c_str(),
                 std::strerror(errno));
        finish(1);
    }
    OxbarCfg oc;
    string why;
    const bool parsed = g_master.existed && read_oxbar_cfg(g_master.path.c_str(), &oc, &why) == 0;
    std::string masterDb, masterConfig;
    if (parsed) {
        masterDb = oc.db.c_str();
        masterConfig = oc.config.c_str();
    } else if (g_master.existed) {
        // What the file says even when it names neither a configuration file nor a data source yet.
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (comment_or_blank(line) || line.find('=') == std::string::npos) continue;
            std::string key = line.substr(0, line.find('='));
            key.erase(key.find_last_not_of(" \t") + 1);
            key.erase(0, key.find_first_not_of(" \t"));
            std::string v = line.substr(line.find('=') + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            v.erase(v.find_last_not_of(" \t\r") + 1);
            if (strcasecmp(key.c_str(), "OxbarDB") == 0) masterDb = v;
            if (strcasecmp(key.c_str(), "OxbarConfig") == 0)
                masterConfig = resolve_path(dir_of(g_master.path.c_str()), v.c_str()).c_str();
        }
    }
    const std::string locationDsn = get_dsn(std::string(dir_of(g_master.path.c_str()).c_str()) + "/Oxbar_dsn");
    std::string dsn = locationDsn;
    if (dsn.empty() && !masterDb.empty() && strcasecmp(masterDb.c_str(), "none") != 0) dsn = masterDb;
    if (dsn.empty()) {
        dprintfx(0x83, 59, 11,
                 "%1$s: 2544-011 No Data Source Name (DSN) was provided to identify the database which will "
                 "contain Oxbarrow database tables.\n",
                 MyName);
        finish(1);
    }
    std::string next = text;
    if (!locationDsn.empty()) {
        if (!g_master.existed) {
            next = "OxbarUserid = oxbar\nOxbarGroupid = oxbar\nOxbarDB = " + dsn + "\n";
            g_master.saved = false;
            if (!write_master(next, 0644)) {
                dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", MyName, g_master.path.c_str());
                finish(1);
            }
            g_master.existed = true;
        } else if (strcasecmp(masterDb.c_str(), dsn.c_str()) != 0) {
            g_master.saved = true;
            g_master.savedText = text;
            next = comment_out(next, "oxbardb", nullptr) + "OxbarDB = " + dsn + "\n";
        }
    }
    if (!masterConfig.empty()) {
        if (!g_master.saved) {
            g_master.saved = true;
            g_master.savedText = text;
        }
        next = comment_out(next, "oxbarconfig", "oxbarconfigshmkey");
    }
    if (g_master.saved && next != text && !write_master(next, g_master.mode)) {
        dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", MyName, g_master.path.c_str());
        finish(1);
    }

    // The database can be reached, and holds data or not.
    if (!DBConnectionPool::init(dsn, 1, 1) || DBConnectionPool::Instance()->availableCount() < 1) {
        dprintfx(0x83, 59, 1, "%1$s: 2544-001 Cannot connect to the database defined by the DSN stanza %2$s.\n",
                 MyName, dsn.c_str());
        file_rollback();
        finish(255);
    }
    bool hasData = false;
    {
        TxObject tx(DBConnectionPool::Instance());
        if (!tx.connected()) {
            dprintfx(0x83, 59, 2, "%1$s: 2544-002 Cannot get a connection from the database connection pool.\n",
                     MyName);
            file_rollback();
            finish(255);
        }
        tx.setAutoCommit(false);
        tx.query("SELECT name FROM TOX_Cluster", {}, [&](const DbRow&) {
            hasData = true;
            return false;
        });
    }
    DBConnectionPool::terminate();
    if (!hasData) {
        dprintfx(0x83, 61, 4, "Oxbarrow tables are being created in the %1$s database.\n", dsn.c_str());
    } else if (quiet) {
        dprintfx(0x83, 61, 6,
                 "The database specified, %1$s, already contains Oxbarrow configuration data.\nAll configuration "
                 "data in the Oxbarrow tables is replaced.\n",
                 dsn.c_str());
    } else {
        dprintfx(0x83, 61, 5,
                 "The database specified, %1$s, already contains Oxbarrow configuration data.\nDo you want to "
                 "replace the Oxbarrow configuration data? (y/n): ",
                 dsn.c_str());
        if (!answer_yes()) {
            file_rollback();
            finish(0);
        }
    }

    // The files to load.
    std::vector<std::string> files = fileWords;
    if (files.empty() && !masterConfig.empty()) files.push_back(masterConfig);
    if (files.empty() && !owner.empty()) {
        if (const passwd* pw = ::getpwnam(owner.c_str())) {
            const std::string home = std::string(pw->pw_dir) + "/Oxbar_config";
            if (::access(home.c_str(), R_OK) == 0) files.push_back(home);
        }
    }
    if (files.empty()) {
        const std::string sample = std::string(ox_release_dir()) + "/etc/Oxbar_config";
        if (::access(sample.c_str(), R_OK) == 0) files.push_back(sample);
    }
    std::string shown;
    for (const std::string& f : files) shown += f + "\n";
    if (!topology.empty()) {
        TempConfigFile config, admin;
        std::string c = "/tmp/Oxbar_config.XXXXXX", a = "/tmp/Oxbar_admin.XXXXXX";
        config.fd = ::mkstemp(c.data());
        admin.fd = ::mkstemp(a.data());
        config.path = c;
        admin.path = a;
        if (config.fd >= 0 && admin.fd >= 0) {
            register_tmp_config(config, admin);
            if (gen_tmp_configs(topology, config, admin) > 0) {
                files.push_back(config.path);
                shown += topology + "\n";
            }
        } else {
            dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", MyName,
                     config.fd < 0 ? c.c_str() : a.c_str());
        }
        if (config.fd >= 0) ::close(config.fd);
        if (admin.fd >= 0) ::close(admin.fd);
    }
    if (files.empty()) {
        dprintfx(0x83, 59, 12, "%1$s: 2544-012 No configuration files are found for initializing the database.\n",
                 MyName);
        finish(0);
    }
    if (quiet) {
        dprintfx(0x83, 61, 8, "Initializing configuration data in the Oxbarrow tables from the following file or files:\n%1$s\n",
                 shown.c_str());
    } else {
        dprintfx(0x83, 61, 7,
                 "Initializing configuration data in the Oxbarrow tables from the following file or files:\n%1$s\n"
                 "Continue? (y/n): ",
                 shown.c_str());
        if (!answer_yes()) {
            file_rollback();
            finish(0);
        }
    }
    DBLibrary::release();
    std::vector<std::string> results;
    std::string error;
    const int rc = ox_config(410, 0, files, &results, {}, &error);
    if (rc == 0) {
        dprintfx(0x83, 61, 1, "%1$s: The database initialization has completed.\n", MyName);
        ::chmod(g_master.path.c_str(), g_master.mode);
    } else {
        print_failure(rc, error);
        file_rollback();
    }
    finish(rc);
}

}  // namespace

int oxconfig_main(int count, char** words) {
    command_printers("oxconfig", false);
    refuse_non_ascii(count, words, 255);
    {
        OxGetOpt first(count, words, "?Hv");
        char letter = 0;
        while (first.next(&letter) == 0) {
            if (letter == '?') usage_exit(1);
            if (letter == 'H') extended_usage();
            if (letter == 'v') {
                print_version();
                std::exit(0);
            }
        }
    }
    int op = -1;
    bool quiet = false, sawF = false, sawT = false, sawH = false;
    std::string topology;
    std::vector<std::string> files, hosts, keywords, cwords;
    OxGetOpt scan(count, words, "qit:f^h^d^c^");
    char letter = 0;
    auto take_list = [&](std::vector<std::string>& into) {
        char** l = scan.list();
        if (!l || !l[0]) usage_exit(255);
        for (char** p = l; *p; ++p) into.emplace_back(*p);
        OxGetOpt::freelist(&l);
    };
    while (scan.next(&letter) == 0) {
        switch (letter) {
            case 'q': quiet = true; break;
            case 'i':
                if (op == 1) incompatible("-i", "-c");
                if (op == 2) incompatible("-i", "-d");
                op = 0;
                break;
            case 'c':
                if (op == 0) incompatible("-i", "-c");
                if (op == 2) incompatible("-d", "-c");
                op = 1;
                take_list(cwords);
                break;
            case 'd':
                if (op == 0) incompatible("-i", "-d");
                if (op == 1) incompatible("-d", "-c");
                op = 2;
                take_list(keywords);
                break;
            case 't':
                topology = scan.value();
                if (topology.empty()) usage_exit(255);
                sawT = true;
                break;
            case 'f':
                take_list(files);
                sawF = true;
                break;
            case 'h':
                take_list(hosts);
                sawH = true;
                break;
            default: usage_exit(255);
        }
    }
    if (op == -1 || ((sawF || sawT) && op != 0) || (sawH && op != 1 && op != 2)) usage_exit(255);
    std::vector<std::string> items;
    if (op == 1 && !strings_convert(cwords, &items)) usage_exit(255);

    dbtrace_config(1);
    dbtrace_register(trace_sink);
    if (!DBLibrary::init("libodbc.so")) {
        dprintfx(3, "%s: 2599-999 Failed to open %s. Check that the ODBC library package is installed and retry.\n",
                 MyName, "libodbc.so");
        std::exit(255);
    }
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) ::signal(sig, on_signal);
    if (op == 0) initialise(quiet, files, topology);
    change_or_display(op, op == 1 ? items : keywords, hosts);
}
