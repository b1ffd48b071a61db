// oxstatus -b, -b -l, -B all and -P all: the client's share over a machine of 4x4x8 BPs of 512 c-nodes,
// 16 node cards of 2 I/O nodes each, 3 switches and 3 wires per BP, and 200 partitions: from the bytes of
// the central manager's answer (the machine's fast path) to the last line of the listing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchDevNull.h"
#include "commands/CommandFrame.h"
#include "commands/OxstatusListings.h"
#include "commands/OxstatusTorusline.h"
#include "log/Printer.h"
#include "stream/OxStream.h"
#include "torusline/TlRecords.h"

namespace {

// Builds one synthetic machine in memory, encodes it once, and then times how long it takes to
// decode those bytes and print one of four listings. The encoded answer is made before the timed
// loop, so its construction stays out of the figures, while each iteration decodes into a new
// machine object. Writer and reader must agree on the framing: a flag in a record of its own, then
// the machine in the next record.
std::string bp_name(int x, int y, int z) {
    char name[16];
    std::snprintf(name, sizeof name, "R%d%d%d", x, y, z);
    return name;
}

// The machine as the central manager sends it: every BP, half of them in a partition.
std::vector<char> answer_bytes() {
    TlMachine m;
    m.machine_name_ = "tl1";
    m.machine_size_ = Size3D(4, 4, 8);
    m.bp_size_ = Size3D(8, 8, 8);
    int n = 0;
    // x runs fastest, so n = x + 4y + 16z and covers 0 to 127; R123, for example, is n = 1 + 8 +
    // 48 = 57.
    for (int z = 0; z < 8; ++z)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x, ++n) {
                auto* bp = new TlBP;
                bp->name_ = bp_name(x, y, z).c_str();
                bp->location_ = bp->logical_ = Size3D(x, y, z);
                bp->cnode_memory_mb_ = 512;
                bp->ionode_count_ = 32;
                const bool held = n % 2 == 0;
                if (held) {
                    // Held BPs have even n, so n / 2 gives each its own partition, P000 to P063,
                    // the same 64 ids that are made READY in the partition loop below.
                    bp->partition_id_ = string::format("P%03d", n / 2);
                    bp->partition_state_ = TL_PARTITION_READY;
                } else {
                    // Of the BPs outside a partition, every second one (n = 1, 5, 9 and so on) has
                    // sdb_ set, so the listings meet both values.
                    bp->sdb_ = n % 4 == 1;
                }
                for (int c = 0; c < 16; ++c) {
                    auto* card = new TlNodeCard;
                    card->name_ = string::format("N%02d", c);
                    // Four consecutive cards share a quarter: cards 0 to 3 give 0, cards 12 to 15
                    // give 3.
                    card->quarter_ = static_cast<tl_quarter_t>(c / 4);
                    card->sdb_ = bp->sdb_ && c < 4;
                    for (int j = 0; j < 2; ++j) {
                        auto* io = new TlIONode;
                        // I/O node names run on across the cards of a BP: card 15 with j = 1 gives
                        // J31, which makes up the 32 announced in ionode_count_.
                        io->name_ = string::format("J%02d", c * 2 + j);
                        io->ip_address_ = string::format("10.%d.%d.%d", n, c, j);
                        card->ionodes_.insert_last(io);
                    }
                    bp->node_cards_.insert_last(card);
                }
                m.bps_.insert_last(bp);
                for (int d = 0; d < 3; ++d) {
                    auto* sw = new TlSwitch;
                    sw->name_ = string::format("%c_%s", "XYZ"[d], bp -> name_.c_str());
                    sw->bp_id_ = bp->name_;
                    sw->dimension_ = static_cast<tl_switch_dimension_t>(d);
                    for (int p = 0; p < 2; ++p) {
                        auto* c = new TlPortConnection;
                        // The two connections use separate port pairs, 0 to 1 and 2 to 3.
                        c->fromSwitchPort(static_cast<tl_port_t>(p * 2));
                        c->toSwitchPort(static_cast<tl_port_t>(p * 2 + 1));
                        if (held) c->partition_id_ = bp->partition_id_;
                        sw->connections_.insert_last(c);
                    }
                    m.switches_.insert_last(sw);
                    auto* w = new TlWire;
                    w->name_ = string::format("%c_%s_out", "XYZ"[d], bp -> name_.c_str());
                    w->from_component_ = sw->name_;
                    w->to_component_ = bp->name_;
                    if (held) {
                        w->partition_id_ = bp->partition_id_;
                        w->partition_state_ = TL_PARTITION_READY;
                    }
                    m.wires_.insert_last(w);
                }
            }
    for (int i = 0; i < 200; ++i) {
        auto* p = new TlPartition;
        p->id_ = string::format("P%03d", i);
        p->state_ = i < 64 ? TL_PARTITION_READY : TL_PARTITION_FREE;
        p->owner_ = "oxbar";
        p->users_.insert("alice");
        p->size_ = 512;
        p->shape_ = Size3D(1, 1, 1);
        // Same numbering as the BP loop: i = 57 gives R123. From i = 128 the names start again at
        // R000, so the last 72 partitions name BPs that earlier ones already name.
        p->bp_names_.insert(bp_name(i % 4, (i / 4) % 4, (i / 16) % 8).c_str());
        p->ionodes_per_bp_.insert("N00-J00");
        m.partitions_.insert_last(p);
    }
    OxMemoryStream w;
    int follows = 1;
    w.route(follows);
    // Closes the flag's record; the reader's skiprecord() relies on this boundary to reach the
    // machine.
    w.endofrecord(TRUE);
    m.routeFastPath(w);
    w.endofrecord(TRUE);
    w.endofrecord(TRUE);
    return w.bytes();
}

// Arg: 0 -b, 1 -b -l, 2 -B all, 3 -P all.
void BM_OxstatusToruslineClientShare(benchmark::State& state) {
    const std::vector<char> answer = answer_bytes();
    // The benchmark library may call this function several times, so the printers are set up only
    // when none exists yet.
    if (!out_printer) command_printers("oxstatus", false);
    DevNull out;
    oxstatus::StatusRun run;
    int bps = 0;
    for (auto _ : state) {
        OxMemoryStream r(answer.data(), answer.size());
        int follows = 0;
        if (!r.route(follows) || !r.skiprecord() || follows != 1) return state.SkipWithError("no machine");
        auto* m = new TlMachine;
        m->get_ref("bench");
        if (!m->routeFastPath(r)) return state.SkipWithError("the machine did not decode");
        // Runs for every argument and inside the timing, though only the short format takes run.
        oxstatus::init_default_disp_recs(run);
        switch (state.range(0)) {
            case 0:
                oxstatus::DisplayToruslineShortFormat(*m, run);
                break;
            case 1:
                oxstatus::DisplayToruslineLongFormat(*m);
                break;
            case 2:
                oxstatus::DisplayToruslineBasePartitions(*m);
                break;
            default:
                oxstatus::DisplayToruslinePartitions(*m);
                break;
        }
        // Read before the reference is released, since m must not be used after that.
        bps = m->bps_.count();
        m->rel_ref("bench");
    }
    // Guards against a decode that reports success but yields fewer than the 4 * 4 * 8 = 128 BPs,
    // which would make the time meaningless.
    if (bps != 128) state.SkipWithError("the answer did not decode whole");
    state.counters["answer_KiB"] = static_cast<double>(answer.size()) / 1024;
}

}  // namespace

BENCHMARK(BM_OxstatusToruslineClientShare)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
