// The query objects and the C-style query calls over them.
#include "client/OxQuery.h"
#include "client/OxQueryReservations.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/ClusterRoute.h"
#include "client/OxFairShare.h"
#include "client/OxQueryClasses.h"
#include "client/OxQueryTorusline.h"
#include "client/QueryParms.h"
#include "client/RgmStat.h"
#include "config/HostUser.h"
#include "config/OxConfig.h"
#include "job/ContextFactory.h"
#include "job/Element.h"
#include "job/FieldTable.h"
#include "job/Job.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "machine/ClusterRecord.h"
#include "machine/OxMachine.h"
#include "net/Authentication.h"
#include "net/ConnectionHeader.h"
#include "net/MachineEndpoints.h"
#include "net/NetMachineQueue.h"
#include "net/Socket.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

// A socket whose reads, once a sink is set, are also kept: the hand-over form keeps the answer's bytes and
// decodes them later.
class KeepingDescriptor : public StreamDescriptor {
public:
    explicit KeepingDescriptor(int fd) : fd_(fd) {}
    // The sink is borrowed, so it must outlive the reads made while it is set; null stops the
    // keeping.
    void keepInto(std::vector<char>* sink) { sink_ = sink; }

    int fd() const override { return fd_.fd(); }
    int read(void* buf, unsigned len) override {
        const int n = fd_.read(buf, len);
        // Keeps just the n bytes that arrived, not the len asked for; an end of file or an error
        // adds nothing.
        if (n > 0 && sink_) sink_->insert(sink_->end(), static_cast<char*>(buf), static_cast<char*>(buf) + n);
        return n;
    }
    int write(const void* buf, unsigned len) override { return fd_.write(buf, len); }

private:
    FdDescriptor fd_;
    std::vector<char>* sink_ = nullptr;
};

namespace {

// The kept bytes of an answer, read as a socket would hand them over.
class KeptAnswer : public StreamDescriptor {
public:
    explicit KeptAnswer(std::vector<char>&& bytes) : bytes_(std::move(bytes)) {}

    // There is no descriptor behind kept bytes.
    int fd() const override { return -1; }
    int read(void* buf, unsigned len) override {
        // Capped at what is left: with 10 bytes kept, 8 already read and 4 asked for, it gives 2,
        // and the next read gives 0, as at the end of a file.
        const size_t n = std::min(static_cast<size_t>(len), bytes_.size() - pos_);
        std::memcpy(buf, bytes_.data() + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }
    int write(const void*, unsigned) override { return -1; }

private:
    std::vector<char> bytes_;
    size_t pos_ = 0;
};

// Transaction codes of the query kinds.
constexpr int kQueryJobsCode = 31;
constexpr int kQueryJobScheddCode = 147;
constexpr int kQueryMachinesCode = 32;
constexpr int kQueryClustersCode = 18;
constexpr int kWorkloadStatsCode = 246;

// The central manager's local socket in COMM.
constexpr const char* kNegotiatorUnixStreamFileName = "Oxbar_negotiator_stream";
// The one tag used for both taking and dropping the query's reference to an object, so that the
// two match.
constexpr char kObjectTag[] = "OxQueryBase";

const char* daemon_name(int daemon) {
    switch (daemon) {
        case OX_STARTD: return "Oxbar_startd";
        case OX_SCHEDD: return "Oxbar_schedd";
        case OX_CM: return "Oxbar_negotiator";
        default: return "Oxbar_master";
    }
}

// Records the failure as the library's last error (printed by ox_error) and answers status.
int fail(int status, const string& text) {
    ox_set_last_error(new OxError(1, "%s\n", text.c_str()));
    return status;
}

// Replaces the earlier content with copies of the words; a null list leaves it empty.
void setList(Vector<string>& out, char** list) {
    out.clear();
    if (!list) return;
    for (char** p = list; *p; ++p) out.insert(string(*p));
}

}  // namespace

OxQueryBase::OxQueryBase(int kind, int transaction)
    : kind_(kind), transaction_(transaction), parms_(std::make_unique<QueryParms>(0)) {
    ApiProcess::create(1);
}

// Drops the query's references, so objects got from it must not be used afterwards unless the
// caller holds a reference of its own.
OxQueryBase::~OxQueryBase() { freeObjs(); }

Vector<int>& OxQueryBase::specifications() { return parms_->specifications_; }

// Calls add up: QUERY_USER followed by QUERY_CLASS leaves both flags and both lists set, while
// filter and command type are those of the last call.
int OxQueryBase::setRequest(int flag, char** list, int filter, int commandType) {
    QueryParms& p = *parms_;
    p.command_type_ = commandType;
    p.data_filter_ = filter;
    if (flag == QUERY_ALL) {
        // Overwrites the flags, so earlier selections no longer count, although their lists stay
        // filled.
        p.query_flags_ = QUERY_ALL;
        return 0;
    }
    Vector<string>* target = nullptr;
    switch (flag) {
        case QUERY_JOBID: target = &p.jobs_; break;
        case QUERY_STEPID: target = &p.steps_; break;
        case QUERY_USER: target = &p.users_; break;
        case QUERY_GROUP: target = &p.groups_; break;
        case QUERY_CLASS: target = &p.classes_; break;
        case QUERY_HOST: target = &p.hosts_; break;
        case QUERY_RESERVATION_ID: target = &p.reservations_; break;
        case QUERY_BASE_PARTITION: target = &p.base_partitions_; break;
        case QUERY_PARTITION: target = &p.partitions_; break;
        // These flags stand alone: target stays null and a list given with them is ignored.
        case QUERY_DIAGNOSE:
        case QUERY_TL_STEPS:
        case QUERY_TOP_DOG: break;
        default: return -1;
    }
    if (target) {
        if (!list) return -1;
        setList(*target, list);
    }
    // Naming a selection takes QUERY_ALL away, since the two exclude each other, and keeps the
    // other flags.
    p.query_flags_ = (p.query_flags_ & ~QUERY_ALL) | flag;
    return 0;
}

OX_element* OxQueryBase::getObjs(int daemon, const char* host, int* count, int* status) {
    // Comes first, so pointers from an earlier call lose the query's reference here.
    freeObjs();
    administrator_ = 0;
    int dummy_count = 0;
    int dummy_status = 0;
    if (!count) count = &dummy_count;
    if (!status) status = &dummy_status;
    *count = 0;
    *status = exchange(daemon, host);
    *count = streamed_ && current_ ? kCountOpen : count_;
    // For a kept or streamed answer the first object was already decoded by the exchange and sits
    // in current_; objects_ is unused then.
    if (kept_) return current_;
    // Steps next_ to 1, so that the first nextObj gives the second object.
    return objects_.empty() ? nullptr : objects_[next_++];
}

// The next object of a kept answer, decoded from its bytes; null after the last or when it cannot be
// decoded (the failure is kept for ox_error).
Element* OxQueryBase::decodeKept() {
    if (streamed_) return decodeStreamed();
    // The count comes from keepAnswer, which has seen the whole answer, so no ending integer is
    // looked for here.
    if (!kept_ || decoded_ >= count_) return nullptr;
    Element* e = read_answer_object(*kept_);
    // The order matters: e must be non-null before its type is read, and be a context before
    // accept looks at its class.
    if (!e || e->type() != OX_CONTEXT || !accept(e)) {
        if (e) Element::discard(e);
        fail(OX_QUERY_BAD_REPLY, string::format("Object %d of the answer of %s could not be decoded.", decoded_ + 1,
                                                daemon_host_.c_str()));
        // Marks all objects as used up, so later calls answer null instead of reading on from the
        // middle of a broken record.
        decoded_ = count_;
        return nullptr;
    }
    ++decoded_;
    // Held until letGoCurrent drops it, when the next object is asked for or the query is freed.
    e->get_ref(kObjectTag);
    kept_->skiprecord();
    return e;
}

// The next object of a streamed answer, decoded as its record arrives; null at the answer's end (its ending
// integer read: the answer is whole) or at a failure (kept for ox_error).
Element* OxQueryBase::decodeStreamed() {
    // Once the answer has ended or failed, further calls answer null without touching the socket.
    if (!kept_ || ended_) return nullptr;
    Element* e = read_answer_object(*kept_);
    // An integer in place of an object closes the answer; its value goes to administrator_.
    if (e && e->type() == OX_INTEGER) {
        int value = 0;
        e->to_int(value);
        administrator_ = value;
        e->deallocate();
        // ended_ stops further reads, while whole_ records that the end was proper. A failure
        // below sets ended_ alone, so the two together tell a full answer from a cut one.
        ended_ = whole_ = true;
        return nullptr;
    }
    if (!e || e->type() != OX_CONTEXT || !accept(e)) {
        if (e) {
            Element::discard(e);
            failure_ = fail(OX_QUERY_BAD_REPLY, string::format("%s on %s sent an answer that is not a query answer.",
                                                    daemon_name_, daemon_host_.c_str()));
        } else {
            // decoded_ counts the objects already delivered, so after two good ones the message
            // names object 3.
            failure_ = fail(OX_QUERY_NO_DAEMON, string::format("%s on %s broke off its answer, or object %d could not be decoded.",
                                                    daemon_name_, daemon_host_.c_str(), decoded_ + 1));
        }
        ended_ = true;
        return nullptr;
    }
    e->get_ref(kObjectTag);
    // The total is unknown while the answer streams, so count_ grows with each object; getObjs
    // reports kCountOpen in the meantime.
    count_ = ++decoded_;
    // A record that cannot be skipped fails the next read, which says so.
    kept_->skiprecord();
    return e;
}

// The streamed form: the first object now (or the answer's end, or a failure); the others as nextObj reads
// them.
int OxQueryBase::streamAnswer() {
    decoded_ = count_ = 0;
    ended_ = whole_ = false;
    // Cleared before decoding, not after, so that a failure recorded by decodeStreamed survives.
    ox_set_last_error(nullptr);
    current_ = decodeStreamed();
    if (current_) return OX_QUERY_OK;
    // freeObjs resets whole_, so the value is saved and put back. It then decides between an empty
    // but complete answer and a failure.
    const bool whole = whole_;
    freeObjs();
    whole_ = whole;
    return whole ? OX_QUERY_NO_OBJECTS : failure_;
}

void OxQueryBase::letGoCurrent() {
    if (!current_) return;
    // The cursors go before the reference does, because releasing it may end the object's life.
    ox_forget_cursors(current_);
    current_->rel_ref(kObjectTag);
    current_ = nullptr;
}

// Checks the request, finds the target, connects over a local socket or TCP, sends the header and
// parameters, and hands the reply to one of the reading forms. It answers an OX_QUERY status, and
// its failures leave a text for ox_error.
int OxQueryBase::exchange(int daemon, const char* host) {
    ApiProcess* p = ApiProcess::create(1);
    const OxConfig* cfg = p->config();
    if (!cfg) return fail(OX_QUERY_NO_CONFIG, string::format("No configuration: %s", p->configError().c_str()));
    // Rules out other numbers early; after this the default cases of daemon_name and of the switch
    // below can only mean the master.
    if (daemon < OX_STARTD || daemon > OX_MASTER) return fail(OX_QUERY_NOT_VALID, "No such daemon.");
    const NetConfig& nc = p->netConfig();
    string target = host && *host ? string(host) : string();
    string address = endpoint_address_;
    int port = endpoint_port_;
    // -X: the central manager of the member cluster OX_CLUSTER_LIST names, whatever host was given.
    if (daemon == OX_CM && port <= 0) {
        // Looked up only when no endpoint port was set: an explicit port wins over the cluster
        // route.
        CmRoute route;
        string why;
        if (find_cm_route(*p, &route, &why) != 0) return fail(OX_QUERY_NO_DAEMON, why);
        if (route.remote()) {
            target = route.host;
            address = route.address;
            port = route.port;
        }
    }
    // Only the central manager has a configured default host; for other daemons the caller must
    // name one.
    if (target.empty()) {
        if (daemon != OX_CM) return fail(OX_QUERY_NO_HOST, "No host was named for the query.");
        target = p->centralManagerHost();
        if (target.empty()) return fail(OX_QUERY_NO_CONFIG, "No central manager is configured.");
    }
    // Kept as members because objects may be decoded long after this call, and the error texts
    // then still need the names.
    daemon_host_ = target;
    daemon_name_ = daemon_name(daemon);
    EndpointDaemon endpoint = EndpointDaemon::kMaster;
    const char* socket_name = kMasterUnixStreamFileName;
    switch (daemon) {
        case OX_STARTD:
            endpoint = EndpointDaemon::kStartd;
            socket_name = kStartdUnixStreamFileName;
            break;
        case OX_SCHEDD:
            endpoint = EndpointDaemon::kSchedd;
            socket_name = kScheddUnixStreamFileName;
            break;
        case OX_CM:
            endpoint = EndpointDaemon::kNegotiator;
            socket_name = kNegotiatorUnixStreamFileName;
            break;
        default: break;
    }

    ConnectionHeader header;
    header.command = transaction();
    header.host = nc.hostName.empty() ? OfficialHostname() : nc.hostName;
    std::unique_ptr<Socket> socket;
    string err;
    string local_failure;
    // A daemon of this machine is reached over its local socket when this user may use it.
    if (port <= 0 && !nc.commDir.empty() && (target == header.host || target == OfficialHostname())) {
        const string path = nc.commDir + "/" + socket_name;
        // A failed connection is not final: its reason goes to local_failure, TCP is tried next,
        // and a later failure to connect reports both. A socket that connects but fails the owner
        // check ends the query instead.
        socket.reset(Socket::connectUnix(path.c_str(), &err));
        if (!socket) local_failure = string::format("Cannot connect to %s at %s: %s; ", daemon_name(daemon),
                                                    path.c_str(), err.c_str());
        // Whoever could put a socket there must not hear the query: only root or the Oxbar user serve it.
        else if (check_local_daemon(*socket, nc.oxbarUser, &err) != 0)
            return fail(OX_QUERY_NO_DAEMON, string::format("Refusing the socket of %s at %s: %s", daemon_name(daemon),
                                                           path.c_str(), err.c_str()));
    }
    // Reached with no socket when the daemon is remote or the local connection failed. This path
    // puts a munge credential made from the command and host into the header; the local path sends
    // none.
    if (!socket) {
        string cred;
        if (munge_encode_credential(nc.mungeSocket.c_str(), credential_payload(header.command, header.host), &cred,
                                    &err) != 0)
            return fail(OX_QUERY_NO_DAEMON, local_failure + string::format("Cannot make a credential for %s: %s",
                                                                           daemon_name(daemon), err.c_str()));
        header.credential.assign(cred.data(), cred.length());
        // The smaller limit wins: with a query timeout of 3000 ms and a connect limit of 5000 ms,
        // connecting may take 3000.
        const int connect_ms = timeout_ms_ < nc.connectTimeoutMs ? timeout_ms_ : nc.connectTimeoutMs;
        DaemonEndpoint ep = machine_endpoint(target, endpoint);
        // A set port replaces the looked-up endpoint, address included; without an address the
        // host name is used.
        if (port > 0) {
            ep.address = address.empty() ? target : address;
            ep.port = port;
        }
        socket.reset(Socket::connectTcp(ep.address.c_str(), ep.port, connect_ms, &err));
        if (!socket)
            return fail(
                OX_QUERY_NO_DAEMON,
                local_failure + string::format("Cannot connect to %s on %s port %d: %s", daemon_name(daemon),
                                               ep.address.c_str(), ep.port, err.c_str()));
    }
    socket->setTimeouts(timeout_ms_, timeout_ms_);
    auto descriptor = std::make_unique<KeepingDescriptor>(socket->fd());
    // Taken before the descriptor moves into the stream, which owns it from then on; the pointer
    // is good only as long as that stream lives.
    KeepingDescriptor* keeping = descriptor.get();
    auto owned_stream = std::make_unique<OxStream>(std::move(descriptor), XDR_ENCODE);
    OxStream& stream = *owned_stream;
    if (parms_->userName().empty()) parms_->setUserName(user_name_of(::getuid()));
    // Header, parameters and end of record go out in this order, and the first failure skips the
    // rest.
    if (!header.encode(stream) || !stream.route(*static_cast<Element*>(parms_.get())) || !stream.endofrecord(TRUE))
        return fail(OX_QUERY_NO_DAEMON, string::format("Cannot send the query to %s on %s.", daemon_name(daemon),
                                                       target.c_str()));
    // The stream was made for encoding; it is turned round here to read the reply.
    stream.decode();
    // A job request that names field codes is answered narrowed: the records carry the selected fields only.
    selection_.reset();
    // Held as a member, since the stream gets a bare pointer and the kept forms go on decoding
    // after this function returns. Without field codes the pointer is null.
    if (kind_ == OX_QUERY_JOBS && parms_->specifications_.size() > 0)
        selection_ = std::make_unique<FieldSelection>(parms_->specifications_);
    stream.setFieldSelection(selection_.get());
    // Stream and socket move into members because nextObj reads on from them; left as locals they
    // would close the connection at return.
    if (streamed_ && kind_ == OX_QUERY_JOBS) {
        kept_ = std::move(owned_stream);
        socket_ = std::move(socket);
        return streamAnswer();
    }
    if (hand_over_) return keepAnswer(stream, *keeping, daemon, target);
    // Lets a query kind read an answer of its own shape; any result but kObjectsAnswer is taken as
    // the final status.
    if (const int own = readOwnAnswer(stream, target); own != kObjectsAnswer) return own;
    // The answer: one record per object, then a record holding the ending integer.
    for (;;) {
        Element* e = readObject(stream);
        if (!e) {
            freeObjs();
            return fail(OX_QUERY_NO_DAEMON, string::format("%s on %s broke off its answer.", daemon_name(daemon),
                                                           target.c_str()));
        }
        // The ending integer is no object: it is stored, freed and left out of count_.
        if (e->type() == OX_INTEGER) {
            int value = 0;
            e->to_int(value);
            administrator_ = value;
            e->deallocate();
            break;
        }
        if (e->type() != OX_CONTEXT || !accept(e)) {
            // This element has no reference from the query yet, so it is discarded by itself, and
            // freeObjs then releases those collected before it.
            Element::discard(e);
            freeObjs();
            return fail(OX_QUERY_BAD_REPLY, string::format("%s on %s sent an answer that is not a query answer.",
                                                           daemon_name(daemon), target.c_str()));
        }
        e->get_ref(kObjectTag);
        objects_.push_back(e);
        // Each object fills one record; without this step the next read would start in the rest of
        // the old one.
        if (!stream.skiprecord()) {
            freeObjs();
            return fail(OX_QUERY_NO_DAEMON, string::format("%s on %s broke off its answer.", daemon_name(daemon),
                                                           target.c_str()));
        }
    }
    // No objects after a complete answer is a status of its own, not a failure with a text.
    count_ = static_cast<int>(objects_.size());
    ox_set_last_error(nullptr);  // an answer came: an earlier failure is no longer what ox_error reports
    return count_ > 0 ? OX_QUERY_OK : OX_QUERY_NO_OBJECTS;
}

// The hand-over form: the answer's records are read whole (each object record checked by its element type
// and sub-type only) and kept as bytes; the first object is decoded now, each further one when nextObj
// reaches it.
int OxQueryBase::keepAnswer(OxStream& stream, KeepingDescriptor& keeping, int daemon, const string& target) {
    std::vector<char> bytes;
    // Set before the first read, so the kept bytes start with the first record and can be decoded
    // again from the beginning.
    keeping.keepInto(&bytes);
    int records = 0;
    for (;;) {
        int type = 0;
        int sub = 0;
        if (!stream.route(type))
            return fail(OX_QUERY_NO_DAEMON,
                        string::format("%s on %s broke off its answer.", daemon_name(daemon), target.c_str()));
        if (type == OX_INTEGER) {
            int value = 0;
            if (!stream.route(value))
                return fail(OX_QUERY_NO_DAEMON,
                            string::format("%s on %s broke off its answer.", daemon_name(daemon), target.c_str()));
            administrator_ = value;
            break;
        }
        // Left to right: the sub-type is read only after a context type, and tested only once it
        // has been read. The object's body is not decoded here.
        if (type != OX_CONTEXT || !stream.route(sub) || !acceptSubType(sub))
            return fail(OX_QUERY_BAD_REPLY, string::format("%s on %s sent an answer that is not a query answer.",
                                                           daemon_name(daemon), target.c_str()));
        ++records;
        // Skipping still draws the rest of the record through the descriptor, which is how the
        // body gets into the kept bytes.
        if (!stream.skiprecord())
            return fail(OX_QUERY_NO_DAEMON,
                        string::format("%s on %s broke off its answer.", daemon_name(daemon), target.c_str()));
    }
    // The sink must be let go before bytes is moved away on the next line.
    keeping.keepInto(nullptr);
    kept_ = std::make_unique<OxStream>(std::make_unique<KeptAnswer>(std::move(bytes)), XDR_DECODE);
    kept_->setFieldSelection(selection_.get());
    // Counts object records only: three objects and the ending integer give 3.
    count_ = records;
    decoded_ = 0;
    ox_set_last_error(nullptr);
    current_ = decodeKept();
    // Records were counted but the first cannot be decoded. freeObjs also sets the count back to
    // 0, so the caller sees no objects beside the bad status, and decodeKept has already recorded
    // the text.
    if (records > 0 && !current_) {
        freeObjs();
        return OX_QUERY_BAD_REPLY;
    }
    return count_ > 0 ? OX_QUERY_OK : OX_QUERY_NO_OBJECTS;
}

// The two forms differ in lifetime. With a kept or streamed answer the previous object is released
// before the next is decoded, so its pointer must not be used after this call; with a collected
// answer the objects stay until freeObjs.
OX_element* OxQueryBase::nextObj() {
    if (kept_) {
        letGoCurrent();
        current_ = decodeKept();
        return current_;
    }
    if (next_ >= objects_.size()) return nullptr;
    return objects_[next_++];
}

// Puts the query back to its empty state, keeping the request, so it can be run again; a second
// call finds nothing to release. The stream goes before the socket it reads from.
void OxQueryBase::freeObjs() {
    letGoCurrent();
    kept_.reset();
    socket_.reset();
    ended_ = whole_ = false;
    decoded_ = 0;
    for (Element* e : objects_) {
        ox_forget_cursors(e);
        e->rel_ref(kObjectTag);
    }
    objects_.clear();
    next_ = 0;
    count_ = 0;
}

// The defaults refuse: a query kind that does not override this rejects object records in the
// hand-over form, and accept below does the same in the other forms.
int OxQueryBase::acceptSubType(int) { return 0; }

int OxQueryBase::readOwnAnswer(OxStream&, const string&) { return kObjectsAnswer; }

int OxQueryBase::accept(Element*) { return 0; }

Element* OxQueryBase::readObject(OxStream& s) { return read_answer_object(s); }

// Gives an integer element for the ending record, a decoded context for an object, and null for a
// failed read or any other type. The caller tells the end of the answer by the element type and
// owns what it gets.
Element* read_answer_object(OxStream& s) {
    int type = 0;
    if (!s.route(type)) return nullptr;
    if (type == OX_INTEGER) {
        int value = 0;
        return s.route(value) ? Element::allocate_int(value) : nullptr;
    }
    int sub = 0;
    if (type != OX_CONTEXT || !s.route(sub)) return nullptr;
    Context* c = ContextFactory::decode_record(s, sub, nullptr, nullptr, true);
    if (auto* job = dynamic_cast<Job*>(c)) job->stepList().adoptAll();
    return c;
}


OxQueryJobs::OxQueryJobs() : OxQueryBase(OX_QUERY_JOBS, kQueryJobsCode) {}

// Changes the transaction code only; the kind stays OX_QUERY_JOBS, so field selection and
// streaming work as before.
void OxQueryJobs::setScheddForm(bool on) { setTransaction(on ? kQueryJobScheddCode : kQueryJobsCode); }

Job* OxQueryJobs::getObjs(int daemon, const char* host, int* count, int* status) {
    // The cast holds because accept has let through nothing but Job objects; the other query
    // classes here rely on their own accept in the same way.
    return static_cast<Job*>(OxQueryBase::getObjs(daemon, host, count, status));
}

Job* OxQueryJobs::nextObj() { return static_cast<Job*>(OxQueryBase::nextObj()); }

int OxQueryJobs::accept(Element* element) { return dynamic_cast<Job*>(element) != nullptr; }

int OxQueryJobs::acceptSubType(int sub) { return sub == kTypeJob; }

OxQueryMachines::OxQueryMachines() : OxQueryBase(OX_QUERY_MACHINES, kQueryMachinesCode) {}

OxMachine* OxQueryMachines::getObjs(int daemon, const char* host, int* count, int* status) {
    return static_cast<OxMachine*>(OxQueryBase::getObjs(daemon, host, count, status));
}

OxMachine* OxQueryMachines::nextObj() { return static_cast<OxMachine*>(OxQueryBase::nextObj()); }

int OxQueryMachines::accept(Element* element) { return dynamic_cast<OxMachine*>(element) != nullptr; }

OxQueryClusters::OxQueryClusters() : OxQueryBase(OX_QUERY_CLUSTERS, kQueryClustersCode) {}

ClusterRecord* OxQueryClusters::getObjs(int daemon, const char* host, int* count, int* status) {
    return static_cast<ClusterRecord*>(OxQueryBase::getObjs(daemon, host, count, status));
}

ClusterRecord* OxQueryClusters::nextObj() { return static_cast<ClusterRecord*>(OxQueryBase::nextObj()); }

int OxQueryClusters::accept(Element* element) { return dynamic_cast<ClusterRecord*>(element) != nullptr; }

OxQueryRgmStat::OxQueryRgmStat() : OxQueryBase(OX_QUERY_WLMSTAT, kWorkloadStatsCode) {}

RgmStat* OxQueryRgmStat::getObjs(int daemon, const char* host, int* count, int* status) {
    int own = 0;
    // The status is read again below, so a local takes the place of a null one.
    if (!status) status = &own;
    auto* first = static_cast<RgmStat*>(OxQueryBase::getObjs(daemon, host, count, status));
    const int said = requesterIsAdministrator();
    // An empty answer may carry its reason in the value read above; that reason then replaces the
    // plain "no objects". A failure status, or an answer with objects, is left alone.
    if (!first && *status == OX_QUERY_NO_OBJECTS && (said == kNotRunningHere || said == kNotEnforced)) *status = said;
    return first;
}

RgmStat* OxQueryRgmStat::nextObj() { return static_cast<RgmStat*>(OxQueryBase::nextObj()); }

int OxQueryRgmStat::accept(Element* element) { return dynamic_cast<RgmStat*>(element) != nullptr; }

// The caller owns the new query and gives it back through ox_deallocate. An unknown kind gives
// null, which the calls below accept and answer with a failure or null.
OxQueryBase* ox_query(int kind) {
    switch (kind) {
        case OX_QUERY_JOBS: return new OxQueryJobs();
        case OX_QUERY_MACHINES: return new OxQueryMachines();
        case OX_QUERY_CLUSTERS: return new OxQueryClusters();
        case OX_QUERY_FAIRSHARE: return new_fair_share_query();
        case OX_QUERY_WLMSTAT: return new OxQueryRgmStat();
        case OX_QUERY_CLASSES: return new OxQueryClasses();
        case OX_QUERY_MCLUSTERS: return new OxQueryMClusters();
        case OX_QUERY_RESERVATIONS: return new OxQueryReservations();
        case OX_QUERY_TORUSLINE: return new OxQueryTorusline();
        default: return nullptr;
    }
}

int ox_set_request(OxQueryBase* query, int flag, char** list, int filter) {
    if (!query) return -1;
    return query->setRequest(flag, list, filter, 0);
}

OX_element* ox_get_objs(OxQueryBase* query, int daemon, const char* host, int* count, int* status) {
    if (!query) {
        // Both outputs are set even without a query, so the caller does not read stale values.
        if (count) *count = 0;
        if (status) *status = OX_QUERY_NOT_VALID;
        return nullptr;
    }
    return query->getObjs(daemon, host, count, status);
}

OX_element* ox_next_obj(OxQueryBase* query) { return query ? query->nextObj() : nullptr; }

int ox_free_objs(OxQueryBase* query) {
    // Freeing the objects leaves the query itself usable; ox_deallocate ends both.
    if (!query) return -1;
    query->freeObjs();
    return 0;
}

int ox_deallocate(OxQueryBase* query) {
    if (!query) return -1;
    delete query;
    return 0;
}

// Both the strings and the array go through std::free, so they must come from malloc or its
// relatives, and the array must end with a null.
void free_strings(char** list) {
    if (!list) return;
    for (char** p = list; *p; ++p) std::free(*p);
    std::free(list);
}
