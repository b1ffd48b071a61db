// Oxbar.cfg.
#include "config/OxbarCfg.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "config/ConfigFile.h"

bool OxbarCfg::uses_database() const { return !db.empty() && !equals_nocase(db, "none"); }

string oxbar_cfg_path(const char* cdir) {
    if (cdir && *cdir) return string::format("%s/Oxbar.cfg", cdir);
    const char* env = std::getenv("OXBAR_CFG");
    if (env && *env) return env;
    return "/etc/Oxbar.cfg";
}

string dir_of(const string& path) {
    int slash = -1;
    for (int i = 0; i < path.length(); ++i)
        if (path[i] == '/') slash = i;
    if (slash < 0) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

string resolve_path(const string& dir, const string& path) {
    if (path.empty() || path[0] == '/') return path;
    return dir + "/" + path;
}

int read_oxbar_cfg(const string& path, OxbarCfg* out, string* err) {
    *out = OxbarCfg();
    out->path = path;
    std::string text;
    if (read_text_file(path, &text, err) != 0) return -1;
    std::vector<ConfigLine> lines;
    if (split_config_lines(text, path, &lines, err) != 0) return -1;

    struct Key {
        const char* name;
        string OxbarCfg::*field;
    } const keys[] = {{"OxbarUserid", &OxbarCfg::userid},   {"OxbarGroupid", &OxbarCfg::groupid},
                      {"OxbarConfig", &OxbarCfg::config},   {"OxbarDB", &OxbarCfg::db},
                      {"OxbarHostname", &OxbarCfg::hostname}};
    string errors;
    auto fail = [&](int line, const string& what) {
        if (!errors.empty()) errors += "\n";
        errors += (line > 0 ? config_location(path, line) : path) + ": " + what;
    };
    for (const ConfigLine& l : lines) {
        string key, value;
        if (get_keyword_value_pair(l.text, &key, &value) != 0) {
            fail(l.line, string::format("expected Key = value, found \"%s\"", l.text.c_str()));
            continue;
        }
        const Key* match = nullptr;
        for (const Key& k : keys)
            if (equals_nocase(key, k.name)) match = &k;
        if (!match) {
            fail(l.line, string::format("unknown key %s (expected OxbarUserid, OxbarGroupid, OxbarConfig, OxbarDB "
                                        "or OxbarHostname)",
                                        key.c_str()));
            continue;
        }
        out->*(match->field) = value;
    }
    if (errors.empty()) {
        if (out->userid.empty()) fail(0, "OxbarUserid is not set");
        if (out->groupid.empty()) fail(0, "OxbarGroupid is not set");
        if (out->config.empty() && !out->uses_database()) fail(0, "neither OxbarConfig nor OxbarDB is set");
    }
    if (!errors.empty()) {
        *err = errors;
        return -1;
    }
    if (!out->config.empty()) out->config = resolve_path(dir_of(path), out->config);
    return 0;
}
