// The fatal ends of BTreeManager::do_get, kept out of the template.
#include "thread/BTreeManager.h"

#include <csignal>
#include <unistd.h>

#include "log/Log.h"
#include "log/OxExcept.h"
#include "util/String.h"

namespace {
constexpr const char* kSource = "lib/thread/BTreeManager";
constexpr uint64_t kAlways = 1;
}  // namespace

namespace btree_detail {

void missing_element(const char* type_name, const char* key_text) {
    string text = string::format("Invalid use of get function for %s %s", type_name, key_text);
    dprintfx(kAlways, "%s.\n", text.c_str());
    // SIGBUS stops the process at the broken caller for the post-mortem; where signals are blocked the
    // report below ends it.
    kill(getpid(), SIGBUS);
    OXEXCEPT(kSource, "%s", text.c_str());
}

void no_storage(const char* type_name, const char* key_text) {
    OXEXCEPT(kSource, "No storage for creation of %s %s", type_name, key_text);
}

}  // namespace btree_detail
