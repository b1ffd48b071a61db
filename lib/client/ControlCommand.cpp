// The daemon-control side of the library.
#include "client/ControlCommand.h"

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "client/ApiProcess.h"
#include "client/OxJobCommands.h"
#include "config/ConfigParse.h"
#include "config/HostUser.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "config/OxbarCfg.h"
#include "config/Stanza.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/ConnectionHeader.h"
#include "net/MachineEndpoints.h"
#include "net/Socket.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

// Checks whether a user may control the daemons, sends a control request to a master or schedd,
// and provides the name and argument helpers such commands need. An object made from a program
// name works from the process configuration: sendTransaction derives the endpoint from it and
// calls send. The other constructor takes the endpoint ready made, for calling send directly. send
// makes a credential, connects, writes header and parameters as one record and waits for a single
// integer answer.
ControlCommand::ControlCommand(const char* programName)
    : process_(ApiProcess::create(1)), program_(programName ? programName : "") {}

ControlCommand::ControlCommand(string host, int port, string mungeSocket, string sender)
    : host_(std::move(host)),
      port_(port),
      munge_socket_(std::move(mungeSocket)),
      sender_(std::move(sender)) {}

// Null without a process object or a readable configuration; the methods here test for it before
// use.
OxConfig* ControlCommand::config() const {
    return process_ ? process_->config() : nullptr;
}

string ControlCommand::localHost() const {
    if (process_ && !process_->netConfig().hostName.empty()) return process_->netConfig().hostName;
    return OfficialHostname();
}

string ControlCommand::masterProgram() const {
    const OxConfig* cfg = config();
    if (!cfg) return string();
    // A configured MASTER path wins; otherwise BIN is used, so /opt/ox/bin gives
    // /opt/ox/bin/Oxbar_master.
    if (!cfg->get_string(Kw::MASTER).empty()) return cfg->get_string(Kw::MASTER);
    return cfg->get_string(Kw::BIN) + "/Oxbar_master";
}

string ControlCommand::configDirectory() const {
    const OxConfig* cfg = config();
    if (!cfg) return string();
    const string dir = dir_of(cfg->oxbar_cfg().path);
    // Empty stands for the default place, /etc, as well as for no configuration.
    return dir == "/etc" ? string() : dir;
}

// The first failing test decides the result, and the user's own right is tested last.
// missing_file_ is cleared on each call, so it names a file only after kFileNotFound.
int ControlCommand::verifyConfig() {
    const OxConfig* cfg = config();
    missing_file_ = string();
    if (!cfg) return kNoConfig;
    if (process_->netConfig().administrators.empty()) return kNoAdministrators;
    if (equals_nocase(cfg->get_string(Kw::SEC_MECHANISM), "DCE")) return kDceAdministrators;
    const string& munge = cfg->get_string(Kw::MUNGE_SOCKET);
    struct stat st {};
    if (!munge.empty() && ::stat(munge.c_str(), &st) != 0) {
        missing_file_ = munge;
        return kFileNotFound;
    }
    return user_is_ox_administrator(process_) ? kVerified : kNotAdministrator;
}

// Returns -1 without a configuration, -2 without a class name, 0 at the first unknown class and 1
// when all are known. A class is known if it has a stanza of its own or a searched machine lists
// it.
int ControlCommand::verifyClasses(const CtlParms& params, int flag, const std::vector<string>& hosts) {
    static constexpr const char* kTag = "ControlCommand::verifyClasses";
    const OxConfig* cfg = config();
    if (!cfg) return -1;
    if (params.classes.empty() || params.classes[0].empty()) return -2;
    std::vector<string> machines = hosts;
    if (machines.empty() || (flag == 0 && hosts.empty())) machines = cfg->stanza_names(kStanzaMachine);
    for (const string& name : params.classes) {
        bool known = false;
        if (Stanza* c = cfg->find_stanza(name, kStanzaClass, kTag)) {
            known = true;
            c->rel_ref(kTag);
        }
        for (size_t i = 0; !known && i < machines.size(); ++i) {
            Stanza* m = cfg->find_stanza(machines[i], kStanzaMachine, kTag);
            if (!m) continue;
            for (const NameValue& item : m->get_items(SKey::class_)) known = known || item.name == name;
            // Released after the items have been read, since they come from the stanza.
            m->rel_ref(kTag);
        }
        if (!known) return 0;
    }
    return 1;
}

// Returns 1 when the daemon answered, even with a refusal, and 0 when the request was not sent or
// got no answer. Look at the result before status_, which still says kAccepted after a 0.
int ControlCommand::sendTransaction(CtlParms& params, int daemon, const string& host) {
    status_ = kAccepted;
    const OxConfig* cfg = config();
    if (!cfg) {
        why_ = "no configuration";
        return 0;
    }
    if (daemon != OX_MASTER && daemon != OX_SCHEDD) {
        why_ = "control requests go to masters and schedds only";
        return 0;
    }
    const NetConfig& nc = process_->netConfig();
    const DaemonEndpoint ep =
        machine_endpoint(host, daemon == OX_MASTER ? EndpointDaemon::kMaster : EndpointDaemon::kSchedd);
    // Set anew on each call, so one object can address several hosts in turn.
    host_ = ep.address;
    port_ = ep.port;
    munge_socket_ = nc.mungeSocket;
    sender_ = localHost();
    timeout_ms_ = nc.connectTimeoutMs;
    const int rc = send(params, &why_);
    if (rc == kNoAnswer) return 0;
    status_ = rc == 0 ? kAccepted : kNoAuthority;
    return 1;
}

int ControlCommand::send(CtlParms& params, string* why) {
    // Fills in the caller's params, but only where name or uid was left unset.
    if (params.userName.empty()) params.userName = user_name_of(::getuid());
    if (params.uid < 0) params.uid = static_cast<int>(::getuid());
    ConnectionHeader header;
    header.command = CONTROL;
    header.host = sender_.empty() ? OfficialHostname() : sender_;
    string cred;
    string err;
    // The credential covers the command and host in the header, so both must be final before this
    // call.
    if (munge_encode_credential(munge_socket_.c_str(), credential_payload(header.command, header.host), &cred,
                                &err) != 0) {
        *why = string::format("Cannot make a credential for the daemon: %s", err.c_str());
        return kNoAnswer;
    }
    header.credential.assign(cred.data(), cred.length());
    std::unique_ptr<Socket> socket(Socket::connectTcp(host_.c_str(), port_, timeout_ms_, &err));
    if (!socket) {
        *why = string::format("Cannot connect to %s port %d: %s", host_.c_str(), port_, err.c_str());
        return kNoAnswer;
    }
    socket->setTimeouts(timeout_ms_, timeout_ms_);
    // The socket is declared before the stream and so outlives it; the stream works on the
    // socket's descriptor.
    OxStream stream(std::make_unique<FdDescriptor>(socket->fd()), XDR_ENCODE);
    if (!header.encode(stream) || !params.route(stream) || !stream.endofrecord(TRUE)) {
        *why = "Cannot send the control request.";
        return kNoAnswer;
    }
    // Turns the same stream round to read the answer; the request's record must be complete by
    // then.
    stream.decode();
    int answer = 0;
    if (!stream.route(answer)) {
        *why = "The daemon sent no answer.";
        return kNoAnswer;
    }
    stream.skiprecord();
    // Any nonzero answer becomes -1, which sendTransaction reports as kNoAuthority.
    return answer == 0 ? 0 : -1;
}

// Selection 1 keeps machines that run a startd or schedd or appear in CENTRAL_MANAGER_LIST; other
// values keep all stanzas except "default". Returns the number of names, 0 without a
// configuration.
int getClusterMachineNames(std::vector<string>& names, int selection) {
    static constexpr const char* kTag = "getClusterMachineNames";
    names.clear();
    const OxConfig* cfg = ApiProcess::create(1)->config();
    if (!cfg) return 0;
    const std::vector<string>& managers = cfg->get_list(Kw::CENTRAL_MANAGER_LIST);
    for (const string& name : cfg->stanza_names(kStanzaMachine)) {
        if (name == "default") continue;
        if (selection == 1) {
            Stanza* m = cfg->find_stanza(name, kStanzaMachine, kTag);
            bool runs = m && (m->get_bool(SKey::startd) || m->get_bool(SKey::schedd_host));
            if (m) m->rel_ref(kTag);
            runs = runs || std::find(managers.begin(), managers.end(), name) != managers.end();
            if (!runs) continue;
        }
        names.push_back(name);
    }
    return static_cast<int>(names.size());
}

string formFullHostname(const string& host) {
    static constexpr const char* kTag = "formFullHostname";
    if (host.empty()) return host;
    if (const OxConfig* cfg = ApiProcess::create(1)->config()) {
        // A name with a machine stanza is returned as configured, without a resolver lookup.
        if (Stanza* m = cfg->find_stanza(host, kStanzaMachine, kTag)) {
            m->rel_ref(kTag);
            return host;
        }
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return host;
    // The canonical name belongs to res, so it is copied before the list is freed.
    string full = res->ai_canonname && *res->ai_canonname ? string(res->ai_canonname) : host;
    ::freeaddrinfo(res);
    return full;
}

// Accepts letters, digits, '.', '-', '_' and the characters in extra; empty text is refused. "a/b"
// passes only if extra contains '/'.
bool safe_control_word(const string& text, const char* extra) {
    if (text.empty()) return false;
    for (int i = 0; i < text.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') continue;
        if (extra && *extra && std::strchr(extra, c)) continue;
        return false;
    }
    return true;
}

// Splits at blanks and tabs alone; quotes have no meaning, so -c "a b" becomes three words.
int ArgList::make(const string& text) {
    words_.clear();
    const std::string t(text.c_str());
    size_t at = 0;
    while (at < t.size()) {
        while (at < t.size() && (t[at] == ' ' || t[at] == '\t')) ++at;
        size_t end = at;
        while (end < t.size() && t[end] != ' ' && t[end] != '\t') ++end;
        // Trailing blanks leave an empty range here, which must not become a word.
        if (end > at) words_.emplace_back(t.substr(at, end - at).c_str());
        at = end;
    }
    return static_cast<int>(words_.size());
}

// The pointers lead into words_, so they hold only until the next make or the end of this object.
// The closing null is what the exec functions expect.
std::vector<char*> ArgList::argv() {
    std::vector<char*> v;
    for (string& w : words_) v.push_back(const_cast<char*>(w.c_str()));
    v.push_back(nullptr);
    return v;
}
