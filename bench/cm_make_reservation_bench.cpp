// A make request's hold of "Update Queues" over a cluster of 512 machines that holds 100 reservations (60
// one-time ones of 1 to 32 machines over two days, 30 daily, 10 hourly): the request is served through the
// command table from the schedd's daemon and asks for more machines than there are, so it goes through
// every check, the booking of the reservations and the whole search, and files nothing (the cluster stays
// as it is from one iteration to the next). Argument: 0 a one-time request, 1 daily, 2 hourly.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "BackfillCluster.h"
#include "cm/reservations/cmReservation.h"
#include "net/CommandTable.h"
#include "net/ReservationParms.h"
#include "net/Security.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

namespace {

constexpr int kMachines = 512;

// Serves one make record as the schedd's daemon sends it; the answer.
int serve(Cluster& c, OxMakeReservationParms& p) {
    p.setUserName("oxbar");
    OxMemoryStream w;
    Element* e = &p;
    w.route(e);
    w.endofrecord(TRUE);
    const std::vector<char>& bytes = w.bytes();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -99;
    if (::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -99;
    ::shutdown(fds[1], SHUT_WR);
    {
        OxStream r(std::make_unique<FdDescriptor>(fds[0], false), XDR_DECODE);
        PeerIdentity id;
        id.authenticated = true;
        id.userName = "oxbar";
        id.uid = 4242;
        r.setPeerIdentity(id);
        r.setPeerVersion(212);
        r.setRouteFlag(123);
        r.setMachineWriter(c.schedd()->name());
        ConfigReadLock config;
        c.daemon().commandTable()->entry(123)->run(r, c.schedd(), nullptr);
    }
    int answer = -99;
    {
        OxStream s(std::make_unique<FdDescriptor>(fds[1], false), XDR_DECODE);
        s.route(answer);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return answer;
}

OxMakeReservationParms* request(Cluster& c, int number, int64_t start, int duration, int nodes,
                                const char* crontab) {
    auto* p = new OxMakeReservationParms;
    p->get_ref("bench");
    p->start_time_ = crontab ? 0 : start;
    p->duration_ = duration;
    p->data_type_ = RESERVATION_BY_NODE;
    p->number_of_nodes_ = nodes;
    p->owner_ = "alice";
    p->group_ = "staff";
    p->schedd_host_ = c.schedd()->name();
    p->submit_host_ = c.schedd()->name();
    p->reservation_number_ = number;
    if (crontab) {
        p->recurrence_ = crontab;
        p->recurrence_zone_ = "UTC";
    }
    return p;
}

void BM_MakeReservationHold(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    Cluster c(kMachines, 10, "mkr", {"batch"}, {{"MAX_RESERVATIONS", "-1"}},
              "  schedd_host = true\nalice: type = user\n  max_reservations = 100000\n");
    // The schedd's daemon runs as the Oxbar user.
    setSecurityPolicy(SecurityPolicy{"oxbar", {}});
    const int64_t now = Clock::get().now();
    int number = 0, made = 0;
    for (int i = 0; i < 60; ++i) {
        OxMakeReservationParms* p =
            request(c, ++number, now + 3600 + (i * 2880 / 60) * 60, 3600, 1 + i % 32, nullptr);
        made += serve(c, *p) == 0;
        p->rel_ref("bench");
    }
    for (int i = 0; i < 30; ++i) {
        const std::string cron = std::to_string(i % 60) + " " + std::to_string(i % 24) + " * * *";
        OxMakeReservationParms* p = request(c, ++number, 0, 1200, 4, cron.c_str());
        made += serve(c, *p) == 0;
        p->rel_ref("bench");
    }
    for (int i = 0; i < 10; ++i) {
        const std::string cron = std::to_string(i * 6) + " * * * *";
        OxMakeReservationParms* p = request(c, ++number, 0, 300, 2, cron.c_str());
        made += serve(c, *p) == 0;
        p->rel_ref("bench");
    }
    const char* cron = kind == 1 ? "30 12 * * *" : kind == 2 ? "3 * * * *" : nullptr;
    OxMakeReservationParms* p = request(c, ++number, now + 7200, 1800, kMachines + 1, cron);
    for (auto _ : state) {
        const int rc = serve(c, *p);
        if (rc != RESERVATION_NOT_ENOUGH_RESOURCES) state.SkipWithError("the request was not searched");
    }
    p->rel_ref("bench");
    setSecurityPolicy(SecurityPolicy{});
    state.counters["reservations"] = made;
}
BENCHMARK(BM_MakeReservationHold)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
