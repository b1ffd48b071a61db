// oxqres over 10,000 reservations of 8 machines each, a third of them recurring (daily and hourly), that a
// central manager in process holds (BackfillCluster.h, 512 machines):
// - BM_OxqresCm: the central manager's share, QueryReservations (QUERY_ALL) served from the command table,
//   its answer written to a socket that another thread drains;
// - BM_OxqresCommand/mode: the command's share, that answer read from a socket as the query library reads
//   it and listed as oxqres lists it (0 standard, 2 long -l, 4 raw -r) to /dev/null;
// - BM_OxqresBoth/mode: both at once over one socket pair, the request's whole road but the process start
//   and the connection;
// - BM_OxqresIndexHold: what the handler does holding global_reservation_path.lock: the copy of the index.
// Counters: the answer's bytes, the reservations listed.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BackfillCluster.h"
#include "BenchDevNull.h"
#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "commands/OxqresListing.h"
#include "net/CommandTable.h"
#include "net/Security.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

namespace {

constexpr int kReservations = 10000;
constexpr int kMachines = 512;
constexpr char kTag[] = "oxqres bench";

Cluster& cluster() {
    static Cluster* c = [] {
        auto* made = new Cluster(kMachines, 10, "oxqr");
        const int64_t now = Clock::get().now();
        RecurringSchedule daily, hourly;
        RecurringSchedule::make("30 2 * * *", "UTC", now + 600, -1, &daily);
        RecurringSchedule::make("15 * * * *", "UTC", now + 600, -1, &hourly);
        const std::string host = made->schedd()->name().c_str();
        for (int i = 0; i < kReservations; ++i) {
            const std::string id = host + "." + std::to_string(i + 1) + ".r";
            const int first = (i * 8) % kMachines;
            if (i % 3 != 2) {
                made->reserve(id, first, 8, now + 3600 + static_cast<int64_t>(i) * 240, 3600, nullptr, false);
            } else {
                const RecurringSchedule& s = i % 2 ? hourly : daily;
                made->reserve(id, first, 8, s.start(), 1200, &s, false);
            }
        }
        return made;
    }();
    return *c;
}

// The request oxqres sends for its listing of every reservation.
std::vector<char> request_bytes() {
    QueryParms p(0);
    p.query_flags_ = QUERY_ALL;
    OxMemoryStream w;
    Element* e = &p;
    w.route(e);
    w.endofrecord(TRUE);
    return w.bytes();
}

// Serves the request read from fd, writing the answer there.
void serve(int fd) {
    Cluster& c = cluster();
    OxStream r(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
    PeerIdentity id;
    id.authenticated = true;
    id.userName = "user0";
    id.uid = 4242;
    r.setPeerIdentity(id);
    r.setPeerVersion(212);
    r.setRouteFlag(127);
    ConfigReadLock config;
    c.daemon().commandTable()->entry(127)->run(r, c.schedd(), nullptr);
}

struct Pair {
    int fds[2] = {-1, -1};
    Pair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fds[0] = fds[1] = -1;
    }
    ~Pair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return fds[0] >= 0; }
};

bool write_all(int fd, const std::vector<char>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::vector<char> read_all(int fd) {
    std::vector<char> out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// The answer as the central manager writes it, once.
const std::vector<char>& answer_bytes() {
    static const std::vector<char> bytes = [] {
        Pair p;
        std::vector<char> out;
        if (!p.ok() || !write_all(p.fds[1], request_bytes())) return out;
        ::shutdown(p.fds[1], SHUT_WR);
        std::thread reader([&] { out = read_all(p.fds[1]); });
        serve(p.fds[0]);
        ::shutdown(p.fds[0], SHUT_WR);
        reader.join();
        return out;
    }();
    return bytes;
}

// Reads the answer from fd and lists it in the mode, as oxqres does; the reservations listed (-1: the
// answer did not read).
int list_answer(int fd, int mode) {
    OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
    std::vector<Reservation*> got;
    if (!read_reservation_answer(s, &got, kTag)) return -1;
    oxqres::QresOptions& o = oxqres::options();
    o = oxqres::QresOptions();
    o.query_mode = mode;
    size_t at = got.empty() ? 0 : 1;
    const oxqres::NextObject next = [&]() { return at < got.size() ? got[at++] : nullptr; };
    Reservation* first = got.empty() ? nullptr : got[0];
    {
        DevNull sink;
        if (mode == 2 || mode == 4) {
            oxqres::DisplayLongList(first, next);
        } else {
            oxqres::init_default_disp_recs();
            oxqres::DisplayStandardList(1, nullptr, next);
            oxqres::DisplayStandardList(2, nullptr, next);
            oxqres::DisplayStandardList(4, first, next);
        }
    }
    for (Reservation* r : got) r->rel_ref(kTag);
    return static_cast<int>(got.size());
}

void BM_OxqresCm(benchmark::State& state) {
    answer_bytes();  // the reservations filed before the timing
    const std::vector<char> request = request_bytes();
    size_t bytes = 0;
    for (auto _ : state) {
        Pair p;
        if (!p.ok() || !write_all(p.fds[1], request)) {
            state.SkipWithError("no socket");
            break;
        }
        ::shutdown(p.fds[1], SHUT_WR);
        std::thread reader([&] { bytes = read_all(p.fds[1]).size(); });
        serve(p.fds[0]);
        ::shutdown(p.fds[0], SHUT_WR);
        reader.join();
    }
    state.counters["answer_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_OxqresCm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OxqresCommand(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const std::vector<char>& answer = answer_bytes();
    int listed = 0;
    for (auto _ : state) {
        Pair p;
        if (!p.ok()) {
            state.SkipWithError("no socket");
            break;
        }
        std::thread writer([&] {
            write_all(p.fds[1], answer);
            ::shutdown(p.fds[1], SHUT_WR);
        });
        listed = list_answer(p.fds[0], mode);
        writer.join();
        if (listed != kReservations) state.SkipWithError("the answer did not list every reservation");
    }
    state.counters["answer_kb"] = static_cast<double>(answer.size()) / 1024.0;
    state.counters["listed"] = listed;
}
BENCHMARK(BM_OxqresCommand)->Arg(0)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OxqresBoth(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    answer_bytes();
    const std::vector<char> request = request_bytes();
    int listed = 0;
    for (auto _ : state) {
        Pair p;
        if (!p.ok() || !write_all(p.fds[1], request)) {
            state.SkipWithError("no socket");
            break;
        }
        ::shutdown(p.fds[1], SHUT_WR);
        std::thread daemon([&] {
            serve(p.fds[0]);
            ::shutdown(p.fds[0], SHUT_WR);
        });
        listed = list_answer(p.fds[1], mode);
        daemon.join();
        if (listed != kReservations) state.SkipWithError("the answer did not list every reservation");
    }
    state.counters["listed"] = listed;
}
BENCHMARK(BM_OxqresBoth)->Arg(0)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OxqresIndexHold(benchmark::State& state) {
    cmReservations& all = cluster().daemon().reservations();
    size_t copied = 0;
    for (auto _ : state) {
        std::vector<cmReservation*> copy = all.copyGlobal(kTag);
        state.PauseTiming();
        copied = copy.size();
        for (cmReservation* r : copy) r->rel_ref(kTag);
        state.ResumeTiming();
    }
    state.counters["reservations"] = static_cast<double>(copied);
}
BENCHMARK(BM_OxqresIndexHold)->Unit(benchmark::kMillisecond);

}  // namespace
