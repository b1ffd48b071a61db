// Whole configurations from files: Oxbar.cfg, the configuration file, its local file and the
// administration file, read by OxConfig with every stanza and the cluster built.
#include <dirent.h>

#include "FuzzFiles.h"
#include "FuzzTarget.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "config/OxbarCfg.h"

namespace {

// The parts of an input, in order, separated by NUL bytes.
enum Part { kConfig, kAdmin, kLocal, kOxbarCfg, kPartCount };
const char* const kFileNames[] = {"Oxbar_config", "Oxbar_admin", "Oxbar_local", "Oxbar.cfg"};

// The files are written into the private folder on every input.
std::string path_of(Part p) { return fuzz_path(kFileNames[p]); }

void write_file(Part p, std::string_view text) { fuzz_write_file(path_of(p), text); }

const int kStanzaTypes[] = {kStanzaMachine, kStanzaClass,  kStanzaAdapter, kStanzaCluster,
                            kStanzaGroup,   kStanzaRegion, kStanzaUser};

// Reads back what a configuration answers, as the daemons do.
void walk(const OxConfig& cfg) {
    for (int k = 0; k < static_cast<int>(Kw::kCount); ++k) {
        const Kw kw = static_cast<Kw>(k);
        cfg.value(kw);
        for (const string& index : cfg.indexes(kw)) FUZZ_CHECK(cfg.get_indexed(kw, index) != nullptr);
    }
    for (const string& name : cfg.unknown_keywords()) FUZZ_CHECK(cfg.find_unknown(name.view()) != nullptr);
    for (int type : kStanzaTypes) {
        Stanza* dflt = cfg.get_stanza("default", type, "fuzz");
        FUZZ_CHECK(dflt != nullptr);
        dflt->rel_ref("fuzz");
        for (const string& name : cfg.stanza_names(type)) {
            Stanza* st = cfg.find_stanza(name, type, "fuzz");
            FUZZ_CHECK(st != nullptr);
            for (int k = 0; k < static_cast<int>(SKey::kCount); ++k) st->value(static_cast<SKey>(k));
            if (type == kStanzaClass) {
                for (const string& user : st->substanza_names()) {
                    Stanza* sub = cfg.get_substanza(st, user, kStanzaUserInClass, "fuzz");
                    FUZZ_CHECK(sub != nullptr);
                    sub->rel_ref("fuzz");
                }
                Stanza* sub = cfg.get_substanza(st, "nobody-configured", kStanzaUserInClass, "fuzz");
                FUZZ_CHECK(sub != nullptr);
                sub->rel_ref("fuzz");
            }
            st->rel_ref("fuzz");
        }
    }
    FUZZ_CHECK(cfg.cluster() != nullptr);
}

}  // namespace

void fuzz_one(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string_view parts[kPartCount];
    for (int p = 0; p < kPartCount; ++p) {
        size_t end = p == kPartCount - 1 ? rest.size() : std::min(rest.find('\0'), rest.size());
        parts[p] = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    // The configuration file always names the other two, and the local file the administration file,
    // after whatever the input says (the last assignment wins; the blank line ends a continued last line),
    // so that only these files are read.
    std::string config(parts[kConfig]);
    config += "\n\nADMIN_FILE = Oxbar_admin\nLOCAL_CONFIG = Oxbar_local\n";
    write_file(kConfig, config);
    write_file(kAdmin, parts[kAdmin]);
    write_file(kLocal, std::string(parts[kLocal]) + "\n\nADMIN_FILE = Oxbar_admin\n");
    write_file(kOxbarCfg, parts[kOxbarCfg]);

    OxbarCfg oc;
    string err;
    read_oxbar_cfg(path_of(kOxbarCfg).c_str(), &oc, &err);

    OxbarCfg files;
    files.path = path_of(kOxbarCfg).c_str();
    files.userid = "oxbar";
    files.groupid = "oxbar";
    files.config = path_of(kConfig).c_str();
    files.db = "none";
    auto* cfg = new OxConfig();
    cfg->get_ref("fuzz");
    err = "";
    if (cfg->read(files, &err) == 0) {
        FUZZ_CHECK(err.empty());
        walk(*cfg);
    } else {
        FUZZ_CHECK(!err.empty());
    }
    cfg->rel_ref("fuzz");
}

namespace {

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

std::string seed(const std::string& config, const std::string& admin, const std::string& local,
                 const std::string& oxbarCfg) {
    return config + '\0' + admin + '\0' + local + '\0' + oxbarCfg;
}

}  // namespace

// The sample configurations, and each broken fixture in place of its part of the sample.
std::vector<std::string> fuzz_seeds() {
    const std::string src = OX_SOURCE_DIR;
    const std::string sample = src + "/tests/fixtures/config/sample/";
    const std::string config = fuzz_read_file(sample + "Oxbar_config"),
                      admin = fuzz_read_file(sample + "Oxbar_admin"),
                      oxbarCfg = fuzz_read_file(sample + "Oxbar.cfg");
    std::vector<std::string> seeds = {
        seed(config, admin, "", oxbarCfg),
        seed(fuzz_read_file(src + "/etc/Oxbar_config"), fuzz_read_file(src + "/etc/Oxbar_admin"), "",
             fuzz_read_file(src + "/etc/Oxbar.cfg")),
        seed("", "", "SCHEDULER_TYPE = API\nMAX_TOP_DOGS = 3\n", oxbarCfg),
    };
    for (const std::string& path : files_in(src + "/tests/fixtures/config/broken")) {
        const std::string text = fuzz_read_file(path);
        if (path.ends_with(".admin"))
            seeds.push_back(seed(config, text, "", oxbarCfg));
        else if (path.ends_with(".oxbarcfg"))
            seeds.push_back(seed(config, admin, "", text));
        else
            seeds.push_back(seed(text, admin, "", oxbarCfg));
    }
    return seeds;
}

std::vector<std::string> fuzz_dictionary() {
    std::vector<std::string> words = {"=", "[", "]", "(", ")", ",", "#", "\\\n", ":", "\n", "type", "default",
                                      "machine", "class", "adapter", "cluster", "group", "region", "user",
                                      "OxbarUserid", "OxbarGroupid", "OxbarConfig", "OxbarDB", "OxbarHostname"};
    for (int k = 0; k < static_cast<int>(Kw::kCount); ++k) words.push_back(keyword_spec(static_cast<Kw>(k)).name);
    for (int k = 0; k < static_cast<int>(SKey::kCount); ++k)
        words.push_back(stanza_key_spec(static_cast<SKey>(k)).name);
    return words;
}
