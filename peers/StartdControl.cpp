// The startd's control orders.
#include "peers/StartdControl.h"

#include <signal.h>
#include <unistd.h>

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "net/CtlParms.h"
#include "peers/StartdRun.h"
#include "stream/OxStream.h"

namespace {

// An order with no body, passed on to the central manager.
class ForwardedOrder : public OutboundTransAction {
  public:
    explicit ForwardedOrder(int code) : OutboundTransAction(code, 1) {}
    void do_command() override { status_ = stream()->endofrecord(TRUE); }
};

// A class order passed on with its record; holds a reference on it.
class ForwardedClassOrder : public OutboundTransAction {
  public:
    ForwardedClassOrder(int code, CtlParms* params) : OutboundTransAction(code, 1), params_(params) {
        params_->get_ref("ForwardedClassOrder");
    }
    ~ForwardedClassOrder() override { params_->rel_ref("ForwardedClassOrder"); }
    void do_command() override {
        status_ = params_->route(*stream());
        if (status_) status_ = stream()->endofrecord(TRUE);
    }

  private:
    CtlParms* params_;
};

}  // namespace

bool order_from_own_master(const InboundTransAction& t) {
    const PeerIdentity& peer = t.stream()->peerIdentity();
    return peer.authenticated && peer.pid > 0 && peer.pid == ::getppid();
}

void startd_forward(Startd& startd, const InboundTransAction& t, int code) {
    if (!order_from_own_master(t)) return;
    dprintfx(D_ALWAYS, "%s: passing %s on to the central manager.\n", startd.myName(),
             transaction_name(code));
    startd.queueNegotiator(new ForwardedOrder(code));
}

namespace {

// Drain and suspend are the orders of this machine's master only.
bool from_this_machine(Startd& startd, const InboundTransAction& t, const char* name) {
    if (t.machine() && t.machine()->name() == startd.netConfig().hostName) return true;
    dprintfx(D_ALWAYS, "%s refused: only this machine's master gives it.\n", name);
    return false;
}

}  // namespace

void StartdDrain::apply(Startd& startd) {
    if (!from_this_machine(startd, *this, "Drain")) return;
    startd.setState(Startd::kDrain);
    startd_forward(startd, *this, DRAIN);
}

void StartdSuspend::apply(Startd& startd) {
    if (!from_this_machine(startd, *this, "Suspend")) return;
    const int n = startd.run() ? startd.run()->signalAll(SIGSTOP) : 0;
    dprintfx(D_ALWAYS, "%s: %d tasks stopped.\n", startd.myName(), n);
    startd.setState(Startd::kSuspend);
}

void StartdClassOrder::do_command() {
    const int code = drain_ ? DRAIN_CLASS : RESUME_CLASS;
    const char* name = transaction_name(code);
    auto* startd = dynamic_cast<Startd*>(PeerProcess::thePeer);
    // Only this machine's daemons (its master) change what the startd serves.
    if (!peerIsDaemon() || !machine() || !startd || machine()->name() != startd->netConfig().hostName) {
        dprintfx(D_ALWAYS, "%s refused: user %s may not give daemon orders.\n", name,
                 stream()->userName().c_str());
        status_ = 0;
        return;
    }
    auto* parms = new CtlParms;
    parms->get_ref(name);
    stream()->decode();
    status_ = parms->route(*stream());
    if (status_) status_ = stream()->skiprecord();
    if (!status_) {
        dprintfx(D_ALWAYS, "%s from %s: cannot read the order.\n", name, machine()->name().c_str());
    } else if (parms->classes.empty() || parms->classes[0].empty()) {
        dprintfx(D_ALWAYS, "%s from %s names no class.\n", name, machine()->name().c_str());
    } else {
        dprintfx(D_ALWAYS, "Got %s order from %s.\n", name, machine()->name().c_str());
        startd->setClassesDrained(parms->classes, drain_);
        if (order_from_own_master(*this)) {
            dprintfx(D_ALWAYS, "%s: passing %s on to the central manager.\n", startd->myName(), name);
            startd->queueNegotiator(new ForwardedClassOrder(code, parms));
        }
    }
    parms->rel_ref(name);
}
