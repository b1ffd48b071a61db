// The step requests of the user job commands and the helpers they share.
#include "client/OxJobCommands.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "client/ClusterRoute.h"
#include "config/HostUser.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "log/OxError.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/ConnectionHeader.h"
#include "net/MachineEndpoints.h"
#include "net/NetMachineQueue.h"
#include "net/Socket.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

namespace {

// Joined to the configured commDir to reach the central manager's local socket.
constexpr const char* kCmUnixStreamFileName = "Oxbar_negotiator_stream";

}  // namespace

OxCmRequest::OxCmRequest(const char* programName)
    : process_(ApiProcess::create(1)), program_(programName ? programName : "") {}

int OxCmRequest::verifyConfig() const {
    return process_->config() ? 0 : -1;
}

int OxCmRequest::exchange(int code, CmdParms* record) {
    return exchangeReading(code, record, [this](OxStream& stream) {
        int answer = 0;
        if (!stream.route(answer)) {
            why_ = "the central manager sent no answer";
            return kNotSent;
        }
        stream.skiprecord();
        // Kept before it is judged, so lastAnswer() gives the raw value even when the result is
        // kNotSent. An answer of 7, for example, yields kNotSent, the text "unexpected answer 7"
        // and a lastAnswer() of 7.
        last_answer_ = answer;
        if (answer == 0) return kSent;
        if (answer == -1) return kRefused;
        why_ = string::format("unexpected answer %d", answer);
        return kNotSent;
    });
}

// The value goes to *answer alone; lastAnswer() stays at the 0 exchangeReading set.
int OxCmRequest::exchangeAnswer(int code, CmdParms* record, int* answer) {
    return exchangeReading(code, record, [this, answer](OxStream& stream) {
        if (!stream.route(*answer)) {
            why_ = "the central manager sent no answer";
            return kNotSent;
        }
        stream.skiprecord();
        return kSent;
    });
}

// Finds the central manager, connects over the local socket or TCP, sends header and record as one
// stream record, then hands the decoding stream to read. The record stays the caller's: it is not
// freed here on any path.
int OxCmRequest::exchangeReading(int code, Element* record, const std::function<int(OxStream&)>& read) {
    // Reset so that a text or answer from an earlier request on this object is not taken for this
    // one's.
    why_ = string();
    last_answer_ = 0;
    const OxConfig* cfg = process_->config();
    if (!cfg) {
        why_ = string::format("no configuration: %s", process_->configError().c_str());
        return kNotSent;
    }
    const NetConfig& nc = process_->netConfig();
    // -X: the central manager of the member cluster OX_CLUSTER_LIST names.
    CmRoute route;
    string route_why;
    if (find_cm_route(*process_, &route, &route_why) != 0) {
        why_ = route_why;
        return kNotSent;
    }
    // A remote route replaces the configured central manager, and also rules out the local socket
    // below.
    const string cm = route.remote() ? route.host : process_->centralManagerHost();
    if (cm.empty()) {
        why_ = "the configuration names no central manager";
        return kNotSent;
    }
    ConnectionHeader header;
    header.command = code;
    header.host = nc.hostName.empty() ? OfficialHostname() : nc.hostName;
    std::unique_ptr<Socket> socket;
    string err;
    // The names are compared exactly, so a central manager configured under another spelling of
    // this host's name is reached over TCP.
    if (!route.remote() && !nc.commDir.empty() && cm == header.host) {
        const string path = nc.commDir + "/" + kCmUnixStreamFileName;
        // A failed connect leaves socket null and falls through to TCP. A socket whose server
        // fails the check ends the request instead, with no second attempt.
        socket.reset(Socket::connectUnix(path.c_str(), &err));
        // Whoever could put a socket there must not hear the request.
        if (socket && check_local_daemon(*socket, nc.oxbarUser, &err) != 0) {
            why_ =
                string::format("refusing the central manager's socket at %s: %s", path.c_str(), err.c_str());
            return kNotSent;
        }
    }
    // Only the TCP path makes a credential. Its payload is built from the command and host, so
    // both must be in the header before this point.
    if (!socket) {
        string cred;
        if (munge_encode_credential(nc.mungeSocket.c_str(), credential_payload(header.command, header.host),
                                    &cred, &err) != 0) {
            why_ = string::format("cannot make a credential: %s", err.c_str());
            return kNotSent;
        }
        header.credential.assign(cred.data(), cred.length());
        DaemonEndpoint ep = machine_endpoint(cm, EndpointDaemon::kNegotiator);
        // The route brings its own address and port for a remote central manager, replacing what
        // machine_endpoint gave.
        if (route.remote()) {
            ep.address = route.address;
            ep.port = route.port;
        }
        socket.reset(Socket::connectTcp(ep.address.c_str(), ep.port, nc.connectTimeoutMs, &err));
        if (!socket) {
            why_ = string::format("cannot connect to the central manager at %s port %d: %s",
                                  ep.address.c_str(), ep.port, err.c_str());
            return kNotSent;
        }
    }
    socket->setTimeouts(nc.readTimeoutMs, nc.readTimeoutMs);
    // The socket is declared before the stream and so outlives it, keeping the descriptor open
    // while read takes the answer.
    OxStream stream(std::make_unique<FdDescriptor>(socket->fd()), XDR_ENCODE);
    Element* const element = record;
    // The header must come first and endofrecord last; a null record fails here as an ordinary
    // send error.
    if (!header.encode(stream) || !element || !stream.route(element) || !stream.endofrecord(TRUE)) {
        why_ = "cannot send the request";
        return kNotSent;
    }
    // The same stream is turned round to reading only after the whole request is out.
    stream.decode();
    return read(stream);
}

namespace {

template <typename Record>
void fill_user(Record& p) {
    // A user name the caller has already set is kept; otherwise the real uid decides, not the
    // effective one.
    if (p.userName().empty()) p.setUserName(user_name_of(::getuid()));
}

}  // namespace

namespace {

// OX_CLUSTER_LIST names cluster while a request is sent, then what it named before.
class ClusterListFor {
  public:
    explicit ClusterListFor(const char* cluster) {
        if (const char* v = std::getenv("OX_CLUSTER_LIST")) {
            had_ = true;
            // Copied into a string because the setenv below may invalidate the pointer getenv
            // returned.
            before_ = v;
        }
        ::setenv("OX_CLUSTER_LIST", cluster, 1);
    }
    ~ClusterListFor() {
        // had_ tells a variable that was set but empty from one that was not set, so each is put
        // back as it was.
        if (had_)
            ::setenv("OX_CLUSTER_LIST", before_.c_str(), 1);
        else
            ::unsetenv("OX_CLUSTER_LIST");
    }

  private:
    bool had_ = false;
    std::string before_;
};

// Sends the record through a command of its own while OX_CLUSTER_LIST names the cluster, so that
// find_cm_route in exchangeReading picks that cluster's central manager.
template <typename Command, typename Record>
int send_remote(Record& record, const char* cluster) {
    if (!cluster || !*cluster) return OxCmRequest::kNotSent;
    // Declared before cmd, so the variable is in place when the command is built and is restored
    // only after it is destroyed.
    ClusterListFor list(cluster);
    Command cmd("sendRemoteCommand");
    // The null cluster makes sendTransaction take its local branch; passing the name again would
    // recurse without end.
    return cmd.sendTransaction(record, OX_CM, nullptr);
}

}  // namespace

int sendRemoteCommand(OxHoldParms& p, const char* cluster) { return send_remote<OxHoldCommand>(p, cluster); }
int sendRemoteCommand(OxCancelParms& p, const char* cluster) { return send_remote<OxCancelCommand>(p, cluster); }
int sendRemoteCommand(OxPrioParms& p, const char* cluster) { return send_remote<OxPrioCommand>(p, cluster); }

int OxHoldCommand::sendTransaction(OxHoldParms& p, int daemon, const char* cluster) {
    if (cluster && *cluster) return sendRemoteCommand(p, cluster);
    // Reached for a remote cluster as well, through the nested call that send_remote makes with a
    // null cluster.
    fill_user(p);
    return send(HOLD, p, daemon);
}

int OxCancelCommand::sendTransaction(OxCancelParms& p, int daemon, const char* cluster) {
    if (cluster && *cluster) return sendRemoteCommand(p, cluster);
    fill_user(p);
    return send(REMOVE, p, daemon);
}

int OxCancelCommand::sendTransaction(const Vector<string>& hosts) {
    std::vector<string> names;
    for (int i = 0; i < hosts.size(); ++i) names.push_back(hosts[i]);
    Element* list = Element::allocate_array(names);
    const int rc = exchangeReading(CLEAN_MACH, list, [](OxStream& stream) {
        // Nothing is answered: the read ends when the central manager, done with the request, closes.
        int none = 0;
        stream.route(none);
        // Returned whatever the read gave, so kSent means the request went out, not that the
        // machines were flushed.
        return kSent;
    });
    // The list was allocated here and exchangeReading does not free it, so it is discarded after
    // success and failure alike.
    Element::discard(list);
    return rc;
}

int OxPrioCommand::sendTransaction(OxPrioParms& p, int daemon, const char* cluster) {
    if (cluster && *cluster) return sendRemoteCommand(p, cluster);
    fill_user(p);
    return send(PRIO, p, daemon);
}

int OxFavorjobCommand::sendTransaction(OxFavorjobParms& p, int daemon) {
    fill_user(p);
    return send(ORDER_JOB, p, daemon);
}

int OxFavoruserCommand::sendTransaction(OxFavoruserParms& p, int daemon) {
    fill_user(p);
    return send(ORDER_USER, p, daemon);
}

// The caller sets header->command beforehand, as the credential is made from it, and sends the
// header itself afterwards. On the local socket the credential is left untouched.
std::unique_ptr<Socket> connect_local_schedd(ApiProcess& p, ConnectionHeader* header, string* why) {
    const NetConfig& nc = p.netConfig();
    header->host = nc.hostName.empty() ? OfficialHostname() : nc.hostName;
    std::unique_ptr<Socket> socket;
    string err;
    // Keeps the reason the local socket failed, so that if TCP fails too, *why names both
    // attempts.
    string local_failure;
    if (!nc.commDir.empty()) {
        const string path = nc.commDir + "/" + kScheddUnixStreamFileName;
        socket.reset(Socket::connectUnix(path.c_str(), &err));
        if (!socket)
            local_failure =
                string::format("Cannot connect to the schedd at %s: %s; ", path.c_str(), err.c_str());
        // Whoever could put a socket there must not hear the request: only root or the Oxbar user serve it.
        else if (check_local_daemon(*socket, nc.oxbarUser, &err) != 0) {
            *why = string::format("Refusing the schedd's socket at %s: %s", path.c_str(), err.c_str());
            return nullptr;
        }
    }
    if (!socket) {
        string cred;
        if (munge_encode_credential(nc.mungeSocket.c_str(), credential_payload(header->command, header->host),
                                    &cred, &err) != 0) {
            *why = local_failure + string::format("Cannot make a credential for the schedd: %s", err.c_str());
            return nullptr;
        }
        header->credential.assign(cred.data(), cred.length());
        const DaemonEndpoint ep = machine_endpoint(header->host, EndpointDaemon::kSchedd);
        socket.reset(Socket::connectTcp(ep.address.c_str(), ep.port, nc.connectTimeoutMs, &err));
        if (!socket) {
            *why = local_failure + string::format("Cannot connect to the schedd at %s port %d: %s",
                                                  ep.address.c_str(), ep.port, err.c_str());
            return nullptr;
        }
    }
    return socket;
}

int user_is_ox_administrator(ApiProcess* process) {
    const uid_t uid = ::getuid();
    // Decided before process is looked at, so root gets 1 even with a null process.
    if (uid == 0) return 1;
    if (!process) return 0;
    const string name = user_name_of(uid);
    // A user without a name is refused here, before an empty entry in the administrators list
    // could match.
    if (name.empty()) return 0;
    const NetConfig& nc = process->netConfig();
    if (!nc.oxbarUser.empty() && name == nc.oxbarUser) return 1;
    for (const string& admin : nc.administrators)
        if (admin == name) return 1;
    return 0;
}

int isThisMyLocalCluster(const char* name) {
    if (!name || !*name) return 0;
    const OxConfig* cfg = ApiProcess::create(1)->config();
    const OxCluster* cluster = cfg ? cfg->cluster() : nullptr;
    // A cluster without a name matches nothing, and names must agree exactly, case included.
    return cluster && !cluster->name().empty() && cluster->name() == name ? 1 : 0;
}

int api_failure(OxError** error, int rc, const string& text) {
    // The text passes through "%s", so a percent sign in it is not read as a format; the newline
    // is added here.
    auto* e = new OxError(1, "%s\n", text.c_str());
    if (error) {
        // *error must therefore be null or point to an error made with new; an uninitialised
        // pointer would be deleted.
        delete *error;
        *error = e;
    } else {
        ox_set_last_error(e);
    }
    return rc;
}
