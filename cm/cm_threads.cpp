// The central manager's threads, signals and shutdown.
#include <signal.h>

#include "cm/NegotiatorCmd.h"
#include "cm/cm.h"
#include "cm/transactions/ScaleAcrossCmd.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "machine/OxMachine.h"
#include "net/Socket.h"

namespace {

constexpr uint64_t kNegotiateFlag = D_NEGOTIATE;
constexpr uint64_t kThreadCountFlag = D_THREADS;
constexpr int kShowThreadCountMs = 300000;
constexpr int kDefaultCollectorPort = 9612;
constexpr const char* kCollectorService = "Oxbar_negotiator_collector";

// A LOCAL tells the MAIN that it ends (LocalCMShutdownCmd) and waits until the notice has gone, or at most
// the scale-across time-out: a MAIN that does not answer must not keep this daemon from ending.
void tellMainOfShutdown() {
    static constexpr const char* kFn = "void cm::shutdown()";
    if (!scale_across_local()) return;
    const OxCluster* cluster = OxConfig::this_cluster();
    OxMCluster* main = cluster ? cluster->getMainCluster(kFn) : nullptr;
    if (!main) return;
    // Posted by the notice when it goes, which may be after this daemon has stopped waiting: never freed.
    static Event* done = new Event("LocalCMShutdown done");
    auto* t = new LocalCMShutdownOutboundTransaction(done, nullptr);
    t->get_ref(kFn);
    const int queued = main->queueCM(t);
    t->rel_ref(kFn);
    if (queued) {
        Timer limit;
        limit.enable(static_cast<long>(scale_across_timeout()) * 1000, *done);
        done->wait();
        limit.cancel();
    }
    main->rel_ref(kFn);
}

}  // namespace

void cm::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    registerSignal(SIGPIPE);
}

void cm::prepareCollectorListener() {
    // Once bound, the listener keeps the port it has (the system's choice for port 0).
    if (collector_listener_.socket() && collector_listener_.socket()->isOpen()) return;
    collector_listener_.setPort(config_ ? config_->get_int(Kw::NEGOTIATOR_COLLECTOR_PORT) : kDefaultCollectorPort);
    collector_listener_.setService(kCollectorService);
}

int cm::startCollectorConnectionThread() {
    prepareCollectorListener();
    return startStreamConnectionThread(&collector_listener_);
}

int cm::openListeners(string* err) {
    // The ports first: a second central manager of this host stops at them before it probes the local
    // socket of the first.
    prepareCollectorListener();
    if (openStreamListener(mainStreamListener(), err) != 0 ||
        openStreamListener(&collector_listener_, err) != 0)
        return -1;
    UnixListenInfo* local = mainUnixListener();
    if (!local) {
        *err = "no local socket path";
        return -1;
    }
    return openUnixListener(local, err);
}

void cm::startThreads() {
    // A central manager that cannot hear its peers must not run on without them.
    if (startStreamConnectionThread() != 0 || startCollectorConnectionThread() != 0 ||
        startUnixConnectionThread() != 0) {
        dprintfx(1, "%s: A listener could not be opened; the central manager ends.\n", myName());
        shutdown(1);
    }

    // The master of this host hears that the central manager runs, through the master queue of this
    // host's machine record.
    if (auto* self = dynamic_cast<OxMachine*>(localMachine()))
        self->queueStreamMaster(new CMnotifyTxOut);
    else
        dprintfx(1, "%s: This host has no machine record; its master is not told that the central manager runs.\n",
                 myName());

    if (dprintf_flag_is_set(kThreadCountFlag)) showThreadCount.update_interval(kShowThreadCountMs);

    // The MAIN makes contact with every other member's central manager, a LOCAL with the MAIN's.
    if (scale_across_main()) {
        if (const OxCluster* cluster = OxConfig::this_cluster()) cluster->requestRemoteCMContacts();
    } else if (scale_across_local()) {
        requestMainCMContact();
    }

    int rc = thread_starter_(Thread::default_attrs, &cm::negotiateThread, this, 0, "negotiateThread");
    if (rc < 0) {
        dprintfx(1, "Cannot start new negotiation thread. rc = %d.\n", rc);
        // A daemon that cannot schedule must not look like one that ended normally.
        shutdown(1);
    }
}

void cm::handleSigint() {
    dprintfx(1, "Killed by SIGINT\n");
    shutdown();
}

void cm::handleSigterm() {
    dprintfx(1, "Killed by SIGTERM\n");
    shutdown();
}

int cm::configuredMaxCycleDelay() {
    config_lock_.pr();
    int delay = cmConfig() ? cmConfig()->max_cycle_delay() : 0;
    config_lock_.v();
    return delay;
}

void cm::handleSighup() {
    if (configuredMaxCycleDelay() >= 1)
        setReconfigFlag(true);
    else
        reconfig();
    if (configuredMaxCycleDelay() >= 1) {
        dprintfx(kNegotiateFlag, "cm::handleSighup() requests NEGOTIATOR CYCLE\n");
        postNegotiationEvent(negotiation_event_);
    }
}

void cm::shutdown() { shutdown(0); }

void cm::shutdown(int status) {
    // A LOCAL cluster tells its MAIN first, waiting at most the scale-across time-out for the notice to go.
    tellMainOfShutdown();
    OxNetProcess::shutdown();
    if (collector_listener_.beginStop() && collector_listener_.socket())
        collector_listener_.socket()->shutdownListening();
    collector_listener_.close();
    // A start that ends before the local listener thread runs leaves no socket file behind either.
    if (UnixListenInfo* local = unixListener()) local->removeSocketFile();
    if (Printer* p = Printer::defPrinter()) p->disablePrint();
    exit(status);
    __builtin_unreachable();
}
