// Message catalogue handles.
#include "log/Catalogue.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#ifndef OX_RELEASE_DIR
#define OX_RELEASE_DIR "/opt/oxbar"
#endif

namespace {

std::mutex& open_mutex() {
    static std::mutex m;
    return m;
}

// Successful opens only: a catalogue installed later is found by the next open.
std::map<std::string, nl_catd>& open_catalogues() {
    // The initialization runs once, and callers reach the map only while they hold open_mutex().
    static auto* handles = new std::map<std::string, nl_catd>;  // never destroyed: lookups may run at exit
    return *handles;
}

nl_catd try_open(const char* path) {
    nl_catd c = catopen(path, NL_CAT_LOCALE);
    return c;
}

}  // namespace

const char* ox_release_dir() { return OX_RELEASE_DIR; }

nl_catd catalogue_open(const char* name) {
    if (!name || !*name) return kNoCatalogue;
    const char* nlspath = std::getenv("NLSPATH");
    // A name with a '/' is a path, for which NLSPATH plays no part, so it is left out of the key
    // too.
    bool use_nlspath = nlspath && *nlspath && !std::strchr(name, '/');
    // The newline keeps name and search path apart. A changed NLSPATH gives a new key and so a new
    // open.
    std::string key = std::string(name) + '\n' + (use_nlspath ? nlspath : "");

    // Held from the search to the insertion, so two threads cannot both open the same catalogue.
    std::lock_guard<std::mutex> lock(open_mutex());
    auto it = open_catalogues().find(key);
    if (it != open_catalogues().end()) return it->second;

    nl_catd c = kNoCatalogue;
    if (std::strchr(name, '/')) {
        c = try_open(name);
    } else {
        if (use_nlspath) c = try_open(name);
        if (c == kNoCatalogue) c = try_open((std::string(ox_release_dir()) + "/" + name).c_str());
    }
    if (c != kNoCatalogue) open_catalogues().emplace(key, c);
    return c;
}

const char* catalogue_text(nl_catd catd, int set, int number, const char* dflt) {
    // Set and message numbers start at 1; 0 or less gets the default without a lookup.
    if (catd == kNoCatalogue || set < 1 || number < 1) return dflt;
    const char* s = catgets(catd, set, number, dflt);
    return s ? s : dflt;
}
