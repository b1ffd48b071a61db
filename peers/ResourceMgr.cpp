// The resource manager: the active schedd list, asked of the central manager and answered to the masters.
#include "peers/ResourceMgr.h"

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxMachine.h"
#include "net/AllCommands.h"
#include "net/CommandDriver.h"
#include "net/CommandTable.h"
#include "net/NetMachineQueue.h"
#include "peers/ManagerOrders.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"

namespace {

constexpr const char* kResdName = "Oxbar_resd";
constexpr int kDefaultResdPort = 9618;
// The schedd state of a machine whose schedd is down.
constexpr int kScheddDown = 7;

// QueryMachines 32 to the central manager: each machine in a record of its own, then the ending integer.
class ScheddListQuery : public OutboundTransAction {
  public:
    explicit ScheddListQuery(ResourceManager& rm) : OutboundTransAction(QUERY_MACHINES, 1), rm_(rm) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        auto* parms = new QueryParms(0);
        parms->get_ref("ScheddListQuery");
        parms->query_flags_ = QUERY_ALL;
        Element* e = parms;
        status_ = stream()->route(e) && stream()->endofrecord(TRUE);
        parms->rel_ref("ScheddListQuery");
        if (!status_) return;
        stream()->decode();
        std::vector<string> names;
        for (;;) {
            Element* object = read_answer_object(*stream());
            if (!object) {
                dprintfx(D_ALWAYS, "Oxbar_resd: The central manager broke off its list of machines.\n");
                status_ = 0;
                return;
            }
            const bool end = object->type() == OX_INTEGER;
            if (auto* m = dynamic_cast<OxMachine*>(object))
                if (m->get_schedd_state() != kScheddDown) names.push_back(m->name());
            Element::discard(object);
            if (!stream()->skiprecord()) {
                status_ = 0;
                return;
            }
            if (end) break;
        }
        rm_.setActiveSchedds(std::move(names));
    }
    // The next report asks again.
    int reInit(int) override { return 0; }

  private:
    ResourceManager& rm_;
};

// GetActiveSchedds 14 (a master's empty request): a string element per active schedd, then an integer
// element (0); the end of the record. Any daemon of a configured machine may ask.
class GetActiveScheddsIn : public InboundTransAction {
  public:
    GetActiveScheddsIn(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        auto* rm = dynamic_cast<ResourceManager*>(PeerProcess::thePeer);
        if (!peerIsDaemon() || !machine() || !rm) {
            dprintfx(D_ALWAYS, "Oxbar_resd: GetActiveSchedds from user %s refused: only a daemon asks it.\n",
                     stream()->userName().c_str());
            status_ = 0;
            return;
        }
        stream()->decode();
        status_ = stream()->skiprecord();
        const std::vector<string> names = rm->activeSchedds();
        dprintfx(D_ALWAYS, "Oxbar_resd: %d active schedds sent to %s.\n", int(names.size()),
                 machine()->name().c_str());
        stream()->encode();
        for (const string& n : names) {
            if (!status_) break;
            Element* e = Element::allocate_string(n);
            status_ = stream()->route(*e);
            e->deallocate();
        }
        if (status_) {
            Element* end = Element::allocate_int(0);
            status_ = stream()->route(*end);
            end->deallocate();
        }
        if (status_) status_ = stream()->endofrecord(TRUE);
    }
};

}  // namespace

ResourceManager::ResourceManager()
    : PeerProcess(
          kResdName, kResdUnixStreamFileName,
          PeerKeywords{Kw::RESOURCE_MGR_LOG, Kw::MAX_RESOURCE_MGR_LOG, Kw::RESOURCE_MGR_LOG_BUFFER,
                       Kw::RESOURCE_MGR_LOG_TRUNCATE, Kw::RESOURCE_MGR_DEBUG, Kw::RESOURCE_MGR_STREAM_PORT},
          kDefaultResdPort),
      lock_("resource manager", kRankLeaf) {}

// The queries call back into the list: the queues to the central manager stop first.
ResourceManager::~ResourceManager() {
    stopQueues();
}

void ResourceManager::fillCommands(CommandTable& table) {
    fill_manager_orders(table);
    table.set(GET_ACTIVE_SCHEDDS, transaction_name(GET_ACTIVE_SCHEDDS),
              &CommandDriver<GetActiveScheddsIn>::run);
}

void ResourceManager::startReports() {
    announce_to_master(*this, RESD_NOTIFY);
    periodicReport();
}

void ResourceManager::periodicReport() {
    queueNegotiator(new ScheddListQuery(*this));
}

std::vector<string> ResourceManager::activeSchedds() {
    lock_.p();
    std::vector<string> copy = schedds_;
    lock_.v();
    return copy;
}

void ResourceManager::setActiveSchedds(std::vector<string> names) {
    lock_.p();
    const bool changed = names != schedds_;
    schedds_.swap(names);
    const int n = int(schedds_.size());
    lock_.v();
    if (changed) dprintfx(D_ALWAYS, "Oxbar_resd: %d schedds are active.\n", n);
}
