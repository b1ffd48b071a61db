// Host names and user and group look-ups.
#include "config/HostUser.h"

#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "thread/TimedCache.h"

namespace {

// Guards g_host_override. The reader and the writer both take it, because the configuration may
// install a new name while other threads ask for the current one.
std::mutex g_host_mu;
string g_host_override;

// The buffer stops growing once it has reached 1 MiB. From 1024 bytes that is ten doublings, and
// an entry that still does not fit ends as -1 with errno ERANGE.
constexpr size_t kMaxEntryBuffer = 1 << 20;

// The canonical name of a host, or empty when it does not resolve.
string canonical_name(const char* host) {
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from repeating each address per type. Just the
    // canonical name is wanted, and it is carried by the first result.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    string out;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname) out = res->ai_canonname;
        freeaddrinfo(res);
    }
    return out.to_lower();
}

string system_hostname() {
    static std::once_flag once;
    static string name;
    // Runs once per process, so a later change of the system's host name is not seen. When
    // gethostname fails, name stays empty and the call is not repeated.
    std::call_once(once, [] {
        char buf[HOST_NAME_MAX + 1] = {};
        // The last byte is held back from gethostname and stays zero, so a truncated name is still
        // terminated.
        if (gethostname(buf, sizeof buf - 1) != 0) return;
        string canonical = canonical_name(buf);
        name = canonical.empty() ? string(buf).to_lower() : canonical;
    });
    return name;
}

// The pointers in pw lead into the buffer owned by lookup, which is freed when lookup returns, so
// the strings have to be copied here.
void copy_passwd(const struct passwd& pw, OxPasswd* out) {
    out->name = pw.pw_name;
    out->uid = pw.pw_uid;
    out->gid = pw.pw_gid;
    out->gecos = pw.pw_gecos;
    out->dir = pw.pw_dir;
    out->shell = pw.pw_shell;
}

void copy_group(const struct group& gr, OxGroup* out) {
    out->name = gr.gr_name;
    out->gid = gr.gr_gid;
    out->members.clear();
    for (char** m = gr.gr_mem; m && *m; ++m) out->members.emplace_back(*m);
}

// Runs a *_r look-up with a buffer that grows on ERANGE and copies the entry out.
template <typename Entry, typename Call, typename Out>
int lookup(Call call, void (*copy)(const Entry&, Out*), Out* out) {
    // The passwd hint also starts group look-ups. It is a first guess: -1 gives 1024 bytes, and a
    // group with many members makes the loop double the buffer.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    while (true) {
        Entry entry;
        Entry* result = nullptr;
        int rc = call(&entry, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < kMaxEntryBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == ENOENT || rc == ESRCH) return 1;  // some systems answer "no such entry" this way
        // The *_r calls return their error code instead of setting errno, so it is moved there for
        // the caller.
        if (rc != 0) {
            errno = rc;
            return -1;
        }
        if (!result) return 1;
        copy(entry, out);
        return 0;
    }
}

}  // namespace

string OfficialHostname() {
    {
        // The inner scope drops the lock before system_hostname, whose first call may wait on the
        // resolver.
        std::lock_guard<std::mutex> lock(g_host_mu);
        if (!g_host_override.empty()) return g_host_override;
    }
    return system_hostname();
}

void set_official_hostname(const string& name) {
    std::lock_guard<std::mutex> lock(g_host_mu);
    g_host_override = name;
}

int adjustHostName(string& name) {
    // Done before the look-up so that the name is in lower case even when -1 is returned.
    name.to_lower();
    if (name.empty()) return -1;
    string canonical = canonical_name(name.c_str());
    if (canonical.empty()) return -1;
    name = canonical;
    return 0;
}

namespace {

// Found entries only are kept: a user or group just added is seen at once, a changed or removed one within
// the caches' lifetime. The daemons ask per connection (the peer's name, the Oxbar user's, a group's members).
TimedCache<string, OxPasswd>& users_by_name() {
    static TimedCache<string, OxPasswd> cache("user look-ups by name", kLookupCacheLifetimeMs);
    return cache;
}
TimedCache<uid_t, OxPasswd>& users_by_uid() {
    static TimedCache<uid_t, OxPasswd> cache("user look-ups by uid", kLookupCacheLifetimeMs);
    return cache;
}
TimedCache<string, OxGroup>& groups_by_name() {
    static TimedCache<string, OxGroup> cache("group look-ups by name", kLookupCacheLifetimeMs);
    return cache;
}
TimedCache<gid_t, OxGroup>& groups_by_gid() {
    static TimedCache<gid_t, OxGroup> cache("group look-ups by gid", kLookupCacheLifetimeMs);
    return cache;
}

// Looks in the cache first and stores a result just for code 0, so neither "no such entry" nor a
// failure is remembered. No step joins get and put, so two threads that miss together both ask the
// system.
template <class Key, class Value, class Look>
int cached(TimedCache<Key, Value>& cache, const Key& key, Value* out, Look look) {
    if (cache.get(key, out)) return 0;
    const int rc = look(out);
    if (rc == 0) cache.put(key, *out);
    return rc;
}

}  // namespace

int getpwnam_ox(const char* name, OxPasswd* out) {
    // A null name counts as "no such entry"; building the string key from it would be undefined.
    if (!name) return 1;
    return cached(users_by_name(), string(name), out, [name](OxPasswd* o) {
        return lookup<struct passwd>(
            [name](auto* e, char* b, size_t n, auto** r) { return getpwnam_r(name, e, b, n, r); }, copy_passwd, o);
    });
}

int getpwuid_ox(uid_t uid, OxPasswd* out) {
    return cached(users_by_uid(), uid, out, [uid](OxPasswd* o) {
        return lookup<struct passwd>(
            [uid](auto* e, char* b, size_t n, auto** r) { return getpwuid_r(uid, e, b, n, r); }, copy_passwd, o);
    });
}

int getgrnam_ox(const char* name, OxGroup* out) {
    if (!name) return 1;
    return cached(groups_by_name(), string(name), out, [name](OxGroup* o) {
        return lookup<struct group>(
            [name](auto* e, char* b, size_t n, auto** r) { return getgrnam_r(name, e, b, n, r); }, copy_group, o);
    });
}

int getgrgid_ox(gid_t gid, OxGroup* out) {
    return cached(groups_by_gid(), gid, out, [gid](OxGroup* o) {
        return lookup<struct group>(
            [gid](auto* e, char* b, size_t n, auto** r) { return getgrgid_r(gid, e, b, n, r); }, copy_group, o);
    });
}

// The four caches are cleared one after the other, not as one step.
void clear_lookup_caches() {
    users_by_name().clear();
    users_by_uid().clear();
    groups_by_name().clear();
    groups_by_gid().clear();
}
