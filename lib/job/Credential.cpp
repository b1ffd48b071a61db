// Credential: the owner's record, its lookup and the switch of a child process to it.
#include "job/Credential.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "job/ContextFactory.h"
#include "stream/NetRecordStream.h"
#include "thread/TimedCache.h"

namespace {

const ContextRegistration<Credential> kRegisterCredential{kTypeCredential};

// Ceiling on the list resolve lets getgrouplist ask for; an owner with more groups is given the
// primary group alone.
constexpr int kMaxGroups = 65536;

// The group names of submitters' gids: the schedd asks for one at every submission. Found names only, for
// the look-up caches' lifetime.
TimedCache<gid_t, string>& group_names() {
    static TimedCache<gid_t, string> cache("submitter group names", kLookupCacheLifetimeMs);
    return cache;
}

}  // namespace

const FieldTable& Credential::field_table() {
    static const FieldTable table("Credential", &Context::field_table(),
                                  {
                                      field<&Credential::owner_>(kSpecCredentialOwner, "Owner").key(),
                                      field<&Credential::uid_>(kSpecCredentialUid, "Uid"),
                                      field<&Credential::group_>(kSpecCredentialGroup, "Group"),
                                      field<&Credential::gid_>(kSpecCredentialGid, "Gid"),
                                  });
    return table;
}

// Clears the whole record first, including an earlier resolve, so a refusal leaves no owner, ids
// of -1 and no groups. A gid without a name still gives kOk with an empty group_.
int Credential::fillFromSubmitter(const PeerIdentity& peer) {
    owner_ = string();
    uid_ = gid_ = -1;
    group_ = string();
    resolved_ = false;
    groups_.clear();
    if (!peer.authenticated || peer.userName.empty()) return kUnknownUser;
    owner_ = peer.userName;
    uid_ = static_cast<int>(peer.uid);
    gid_ = static_cast<int>(peer.gid);
    if (group_names().get(peer.gid, &group_)) return kOk;
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct group gr{};
    struct group* found = nullptr;
    // ERANGE means the buffer was too small. It doubles up to 1 MiB: from 16384 bytes that is six
    // doublings, and the call at 1048576 is the last.
    while (::getgrgid_r(peer.gid, &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (found) {
        group_ = found->gr_name;
        group_names().put(peer.gid, group_);
    }
    return kOk;
}

// Works on locals until the checks pass, then sets resolved_ last, so after a refusal
// setProcessCredentials answers kNotResolved and cannot use ids from an earlier call.
int Credential::resolve() {
    resolved_ = false;
    groups_.clear();
    if (owner_.empty()) return kUnknownUser;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    while (::getpwnam_r(owner_.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found) return kUnknownUser;
    // The gid must be the primary one of the user database; being among the supplementary groups
    // is not enough.
    if ((uid_ != -1 && static_cast<uid_t>(uid_) != pw.pw_uid) ||
        (gid_ != -1 && static_cast<gid_t>(gid_) != pw.pw_gid))
        return kIdMismatch;
    int n = 32;
    // For an owner in 40 groups the first pass offers 32 slots, fails and reports 40, and the
    // second pass fits. Without a larger count to try, the loop settles for the primary group
    // instead of repeating itself.
    for (;;) {
        groups_.resize(static_cast<size_t>(n));
        int got = n;
        if (::getgrouplist(owner_.c_str(), pw.pw_gid, groups_.data(), &got) >= 0) {
            groups_.resize(static_cast<size_t>(got));
            break;
        }
        if (got <= n || got > kMaxGroups) {
            groups_.assign(1, pw.pw_gid);
            break;
        }
        n = got;
    }
    resolved_uid_ = pw.pw_uid;
    resolved_gid_ = pw.pw_gid;
    resolved_ = true;
    return kOk;
}

int Credential::setProcessCredentials() const {
    if (!resolved_) return kNotResolved;
    if (::geteuid() != 0) {
        // Without root a process can only run its own user's tasks.
        return ::getuid() == resolved_uid_ && ::geteuid() == resolved_uid_ ? kOk : kNotPermitted;
    }
    // Groups and gid come before the uid, because after setuid the process no longer has the
    // privilege to change them.
    if (::setgroups(groups_.size(), groups_.data()) != 0) return kGroupsFailed;
    if (::setgid(resolved_gid_) != 0 || ::getgid() != resolved_gid_ || ::getegid() != resolved_gid_)
        return kGidFailed;
    if (::setuid(resolved_uid_) != 0 || ::getuid() != resolved_uid_ || ::geteuid() != resolved_uid_)
        return kUidFailed;
    // An owner who is root skips this test, since setuid(0) rightly succeeds there.
    if (resolved_uid_ != 0 && (::setuid(0) == 0 || ::geteuid() == 0)) return kRootRegained;
    return kOk;
}
