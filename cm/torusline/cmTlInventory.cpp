// The Torusline inventory: one log line per part of the scheduling model with its books, as the scheduler
// believes them now and at each time point. Reads only.
#include "cm/torusline/cmTlInventory.h"

#include "cm/torusline/cmTlMachine.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "util/VirtualSpaces.h"

namespace {

// Turns the scheduling model into log text in one walk: partitions first, then BPs, switches and
// wires. Every book passes through tlBookText, while idle helps decide which node cards and wires
// are quiet enough to leave out. Detail nests: quarters and node cards follow a BP that has sdb_
// set and is not drained, and I/O nodes follow a printed card with sdb_ set. Switch connections
// and wires are logged under kTlDetail, the other lines under D_ALWAYS.
constexpr uint64_t kTlDetail = 0x10000000000ULL;

const char* yn(int flag) {
    return flag ? "Y" : "N";
}
const char* tf(bool flag) {
    return flag ? "T" : "F";
}

// Nothing planned or in use, now or at V0.
bool idle(const ResourceAmount<int>& book) {
    // Later time points are not looked at: a book with real 0, V0 0 and V1 2 still counts as idle.
    return book.getReal() == 0 && book.getVirtual(0) == 0;
}

}  // namespace

string tlBookText(const ResourceAmount<int>& book) {
    string out(std::to_string(book.getReal()).c_str());
    // The count of time points is read anew on each call, so the text holds numSpaces + 1 numbers:
    // real 1 with 0 and 2 at two points gives "1,0,2", and with no points just "1".
    const int points = virtual_spaces()->numSpaces;
    for (int i = 0; i < points; ++i) {
        out += ",";
        out += std::to_string(book.getVirtual(i)).c_str();
    }
    return out;
}

void tlPrintPartitionInventory(cmTlPartitionManager* manager) {
    // A null manager prints nothing, whereas tlPrintInventory logs an error for a null machine.
    if (!manager) return;
    for (const auto& [id, p] : manager->table()) {
        dprintfx(D_ALWAYS, "OX: TL: PT=%s(%s) ex=%s OX's=%s reusable=%s shape=%dx%dx%d sz=%d conn=%s\n",
                 p->id_.c_str(), enum_to_string(p->state_), tlBookText(p->exclusive).c_str(),
                 tf(p->own_partition), tf(p->isReusable()), p->shape_.x_, p->shape_.y_, p->shape_.z_,
                 p->size_, enum_to_string(p->connection_));
    }
}

void tlPrintInventory(cmTlMachine* m) {
    if (!m) {
        dprintfx(D_ALWAYS, "TL: inventory ERROR: cm::thecm->tlMachine() is NULL!\n");
        return;
    }
    tlPrintPartitionInventory(m->partitionManager());
    m->forEachBP([](cmTlBP* bp) {
        dprintfx(D_ALWAYS, "OX: TL: BP=%s(%s%s) SDB=%s ex=%s ru=%s PT=%s(%s)\n", bp->name_.c_str(),
                 enum_to_string(bp->state_), bp->drained_ ? "; drained" : "", yn(bp->sdb_),
                 tlBookText(bp->exclusive).c_str(), tlBookText(bp->steps_running).c_str(),
                 bp->partition_id_.c_str(), enum_to_string(bp->partition_state_));
        // The return leaves this BP's lambda, not the walk: the next BP still gets its line.
        if (bp->drained_ || !bp->sdb_) return;
        string quarters = "ru = ";
        // The enum value doubles as the index into quarters, so TL_Q1 to TL_Q4 must stay
        // consecutive.
        for (int q = TL_Q1; q <= TL_Q4; ++q) {
            quarters += tlBookText(bp->quarters[q].steps_running);
            quarters += "(";
            quarters += enum_to_string(static_cast<tl_quarter_t>(q));
            quarters += ") ";
        }
        dprintfx(D_ALWAYS, "OX: TL: BP=%s %s\n", bp->name_.c_str(), quarters.c_str());
        bp->forEachNodeCard([](cmTlNodeCard* c) {
            // All four conditions must hold to skip a card, so one that is up and free but has a
            // real exclusive count of 1 is still printed. Skipping a card also skips its I/O
            // nodes.
            if (c->state_ == TL_COMPONENT_UP && c->partition_state_ == TL_PARTITION_FREE &&
                idle(c->exclusive) && idle(c->steps_running))
                return;
            dprintfx(D_ALWAYS, "OX: TL: NC=%s(%s) SDB=%s ex=%s ru=%s PT=%s(%s) io=%d\n",
                     c->full_name_.c_str(), enum_to_string(c->state_), yn(c->sdb_),
                     tlBookText(c->exclusive).c_str(), tlBookText(c->steps_running).c_str(),
                     c->partition_id_.c_str(), enum_to_string(c->partition_state_), c->ionode_count_);
            if (!c->sdb_) return;
            for (cmTlIONode* n : c->ionode_ptrs)
                dprintfx(D_ALWAYS, "OX: TL: ION=%s ex=%s PT=%s(%s)\n", n->full_name_.c_str(),
                         tlBookText(n->exclusive).c_str(), n->partition_id_.c_str(),
                         enum_to_string(n->partition_state_));
        });
    });
    m->forEachSwitch([](cmTlSwitch* s) {
        if (s->state_ == TL_COMPONENT_UP) return;
        dprintfx(D_ALWAYS, "OX: TL: Switch id=%s bp_id=%s state=%s dim=%s\n", s->name_.c_str(),
                 s->bp_id_.c_str(), enum_to_string(s->state_), enum_to_string(s->dimension_));
        // The cursor must start at null for each switch, so that the walk begins at the head of
        // its own connection list.
        UiList<TlPortConnection>::cursor_t cur = nullptr;
        for (TlPortConnection* c = s->connections_.list().next(cur); c; c = s->connections_.list().next(cur))
            dprintfx(kTlDetail, "TL: inventory,    conn fromPort=%s toPort=%s partId=%s partState=%s\n",
                     enum_to_string(c->from_port_), enum_to_string(c->to_port_), c->partition_id_.c_str(),
                     enum_to_string(c->partition_state_));
    });
    m->forEachWire([](cmTlWire* w) {
        // A wire is judged by its exclusive book alone; there is no running count to test as there
        // is for a node card.
        if (w->state_ == TL_COMPONENT_UP && w->partition_state_ == TL_PARTITION_FREE && idle(w->exclusive))
            return;
        dprintfx(kTlDetail, "TL: WIRE=%s(%s) ex=%s PT=%s(%s)\n", w->name_.c_str(), enum_to_string(w->state_),
                 tlBookText(w->exclusive).c_str(), w->partition_id_.c_str(),
                 enum_to_string(w->partition_state_));
    });
}
