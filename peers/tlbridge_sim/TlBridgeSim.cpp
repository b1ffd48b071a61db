// The simulated Torusline control-system bridge (libtlbridge_sim.so): a machine built from a model file,
// answered through the bridge's calls. Every call takes the one lock of the simulator, so the central
// manager's query may read beside its cycle. Reads hand out snapshots: a handle stays valid until its root
// (machine, node-card list, partition list, partition, job list) is freed, whatever the model does meanwhile.
//
// The simulator is a stand-in for a vendor library: it links nothing of the project (the process that
// loads it has its own copies), so its lock is a plain std::mutex, a leaf that no caller's lock is taken
// under, and it reads no clock (a boot delay counts partition reads).
#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "torusline/TlBridgeApi.h"
#include "torusline/TlBridgeCodes.h"

using namespace tlcode;

extern "C" {
// The list of the bridge's calls, a macro that applies its argument to each of them. failLine
// expands the same list to learn which names a fail line may use. C linkage keeps the names plain,
// so that they can be looked up in the loaded library.
TL_BRIDGE_CALLS(TL_BRIDGE_DECLARE)
int tlsim_load(const char* model);
const char* tlsim_last_error(void);
}

// One type serves for every handle: a machine, a list, a partition, a wire or a port is a map from
// item code to item, and the item's kind tells how getData writes it out. The pointers in items
// own nothing; the records they lead to are in owned, so a whole tree dies with its root.
struct rm_element {
    // What an item holds; lists are kept at their count code (first = count + 1, next = count + 2).
    enum class Kind { Int, Triple, Byte, Text, Handle, List, Texts, Conns };
    // One connection inside a switch, entering at port from and leaving at port to. part and state
    // are filled in when a snapshot is made.
    struct Conn {
        int to = 0, from = 0;
        std::string part;
        int state = 0;
    };
    // Only the member that belongs to kind has a meaning; Int and Byte share i. cursor is the
    // index of the element last handed out.
    struct Item {
        Kind kind = Kind::Int;
        int i = 0;
        rm_size3D t{};
        std::string s;
        rm_element* h = nullptr;
        std::vector<rm_element*> list;
        std::vector<std::string> texts;
        std::vector<Conn> conns;
        size_t cursor = 0;
    };
    std::map<int, Item> items;
    std::vector<std::unique_ptr<rm_element>> owned;  // the records the handles of this one point to

    // The new record is owned but not yet linked: the caller must also put the pointer into a list
    // or a handle item, or no reader can reach it. It stays good while owned grows, because only
    // the unique_ptrs move.
    rm_element* child() {
        owned.push_back(std::make_unique<rm_element>());
        return owned.back().get();
    }
    void setInt(int code, int v) {
        Item it;
        it.i = v;
        items[code] = std::move(it);
    }
    void setByte(int code, int v) {
        Item it;
        it.kind = Kind::Byte;
        it.i = v;
        items[code] = std::move(it);
    }
    void setHandle(int code, rm_element* h) {
        Item it;
        it.kind = Kind::Handle;
        it.h = h;
        items[code] = std::move(it);
    }
    void setText(int code, const std::string& v) {
        Item it;
        it.kind = Kind::Text;
        it.s = v;
        items[code] = std::move(it);
    }
    void setTriple(int code, int x, int y, int z) {
        Item it;
        it.kind = Kind::Triple;
        it.t = {x, y, z};
        items[code] = it;
    }
    // Makes the item if it is missing and keeps what an existing one holds. The reference stays
    // good while other items are added, because a std::map does not move its entries; the snapshot
    // functions rely on that.
    Item& list(int code, Kind kind = Kind::List) {
        Item& it = items[code];
        it.kind = kind;
        return it;
    }
    // A copy of the record and of every record it points to.
    std::unique_ptr<rm_element> clone() const {
        auto c = std::make_unique<rm_element>();
        // The copied items still point into the source's records. The loop below replaces each
        // pointer by a clone that c owns; otherwise the copy would dangle once the source is
        // freed.
        c->items = items;
        for (auto& [code, it] : c->items) {
            if (it.kind == Kind::Handle && it.h) {
                auto sub = it.h->clone();
                it.h = sub.get();
                c->owned.push_back(std::move(sub));
            }
            for (rm_element*& e : it.list) {
                auto sub = e->clone();
                e = sub.get();
                c->owned.push_back(std::move(sub));
            }
            it.cursor = 0;
        }
        return c;
    }
};

namespace {

using Rec = rm_element;
using Kind = rm_element::Kind;

// ---- the model ----

struct SimIONode {
    std::string id, ip;
};
struct SimNodeCard {
    std::string id;
    int quarter = kBridgeQ1;
    int state = kBridgeUp;
    int sdb = 0;
    std::vector<SimIONode> ionodes;
};
struct SimBP {
    std::string id;
    int x = 0, y = 0, z = 0;
    int state = kBridgeUp;
    int figure = 16;
    int sdb = 0;
    std::vector<SimNodeCard> cards;
};
struct SimSwitch {
    std::string id, bp;
    int dim = kBridgeDimX;
    int state = kBridgeUp;
};
struct SimWire {
    std::string id, from, to;
    int fromPort = 0, toPort = 0;
    int state = kBridgeUp;
};
struct SimPartition {
    std::string id, owner, description, mode, mloader, cnload, ioload;
    int state = kBridgePartFree;
    int connection = kBridgeTorus;
    bool small = false;
    std::vector<std::string> bps;
    // Small partitions: the node cards of the first BP, each with the I/O nodes the partition takes (all of
    // the card's when the definition names none).
    std::vector<std::pair<std::string, std::vector<std::string>>> cards;
    // Filled only by rm_add_partition. A partition from the model file has no settings, so it does
    // not show as the user of a wire or a switch.
    std::vector<std::unique_ptr<Rec>> switches;  // switch settings as defined
    std::vector<std::string> users;
    int bootReadsLeft = 0;  // reads in CONFIGURING before READY
};
struct SimJob {
    std::string id, partition;
    int state = 0, dbId = 0;
};
struct FailRule {
    std::string call, target;
    int rc = 0;
    int count = -1;  // -1: for ever
};

// The model behind all calls. tlsim_load builds a new one aside and moves it in whole, while
// refreshFromFile replaces only the components and the fail rules. The finders return pointers
// into the containers, good only under the lock and until something is added, removed or replaced.
struct Machine {
    bool built = false;
    std::string name;
    int X = 0, Y = 0, Z = 0;
    int bx = 0, by = 0, bz = 0;
    int ioPerCard = 2;
    int memory = kBridgeMemory1024;
    int bootDelay = 0;
    std::vector<SimBP> bps;
    std::vector<SimSwitch> switches;
    std::vector<SimWire> wires;
    std::map<std::string, SimPartition> partitions;  // by id
    // Must name exactly the ids in partitions: occupancy and rm_get_partitions look each of them
    // up with at(), which throws for an id that is missing.
    std::vector<std::string> partitionOrder;         // definition order
    std::vector<SimJob> jobs;
    std::vector<FailRule> fails;
    // The model file and the identity of the version read, to re-read its state and fail lines on change.
    std::string path;
    struct stat seen {};

    SimBP* bp(const std::string& id) {
        for (SimBP& b : bps)
            if (b.id == id) return &b;
        return nullptr;
    }
    SimSwitch* sw(const std::string& id) {
        for (SimSwitch& s : switches)
            if (s.id == id) return &s;
        return nullptr;
    }
    SimWire* wire(const std::string& id) {
        for (SimWire& w : wires)
            if (w.id == id) return &w;
        return nullptr;
    }
    SimPartition* partition(const std::string& id) {
        auto it = partitions.find(id);
        return it == partitions.end() ? nullptr : &it->second;
    }
};

// Guards the model, the message settings and the records handed out. It is not recursive: the
// helpers in this namespace expect it to be held and must not go through one of the bridge's
// calls.
std::mutex g_lock;
Machine g_m;
// The stream remains the caller's. It is not closed here and must stay open until another one is
// set.
FILE* g_say = nullptr;
int g_level = 0;
std::string g_error;

// One "tlsim: ..." line when the message level reaches level (1 errors, 2 changes, 3 calls).
void say(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void say(int level, const char* fmt, ...) {
    if (!g_say || level > g_level) return;
    std::fputs("tlsim: ", g_say);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(g_say, fmt, ap);
    va_end(ap);
    std::fputc('\n', g_say);
    std::fflush(g_say);
}

// The status an injected failure gives this call on this target, or 0; a counted rule is used up.
int injected(const char* call, const std::string& target) {
    // Rules are tried in file order and the first that fits wins; a used-up one, count 0, is
    // passed over. With a rule for P1 of status 5 and count=2, followed by a * rule of status 7,
    // the calls on P1 give 5, 5 and then 7.
    for (FailRule& f : g_m.fails) {
        if (f.count == 0 || f.call != call || (f.target != "*" && f.target != target)) continue;
        if (f.count > 0) --f.count;
        say(1, "%s %s: injected failure rc=%d", call, target.c_str(), f.rc);
        return f.rc;
    }
    return 0;
}

// The memory comes from malloc and passes to the caller, who must release it with free; null when
// none is left.
char* dup(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

std::string text(const char* p) {
    return p ? std::string(p) : std::string();
}

// ---- the model file ----

const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kDimName[] = "XYZ";

// Words of a line; a value may be quoted: key="two words".
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size()) break;
        std::string w;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
            // A # begins a comment only at the start of a word; the one in a#b stays part of the
            // word.
            if (w.empty() && line[i] == '#') return out;  // a comment to the end of the line
            // The quotes are dropped and the text between them joins the word under way:
            // description="two words" becomes the single word description=two words. Without a
            // closing quote the text runs to the end of the line.
            if (line[i] == '"') {
                size_t end = line.find('"', i + 1);
                if (end == std::string::npos) end = line.size();
                w += line.substr(i + 1, end - i - 1);
                i = end + 1;
            } else {
                w += line[i++];
            }
        }
        out.push_back(w);
    }
    return out;
}

// Takes a whole decimal number of at most a million either way. When strtol overflows it returns
// the largest or smallest long, which the range check refuses as well.
bool toInt(const std::string& s, int& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end || v < -1000000 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
}

bool toSize(const std::string& s, int& x, int& y, int& z) {
    std::vector<std::string> p;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, 'x');) p.push_back(part);
    return p.size() == 3 && toInt(p[0], x) && toInt(p[1], y) && toInt(p[2], z);
}

// Empty parts are dropped: "a,,b" gives a and b, and an empty text gives an empty list.
std::vector<std::string> commaList(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(part);
    return out;
}

// Takes a word from the table or the number itself, 0 to 3. out may have been written even when
// the result is false, so a caller must drop the line then.
bool componentState(const std::string& s, int& out) {
    static const std::map<std::string, int> kWords{{"up", kBridgeUp},
                                                   {"free", kBridgeUp},
                                                   {"down", kBridgeDown},
                                                   {"missing", kBridgeMissing},
                                                   {"error", kBridgeError}};
    auto it = kWords.find(s);
    if (it != kWords.end()) {
        out = it->second;
        return true;
    }
    return toInt(s, out) && out >= 0 && out <= 3;
}

// Words and numbers as in componentState, with two words, ready and booted, for one state. The
// limit of 6 matters because rm_get_partitions shifts 1 by the state.
bool partitionState(const std::string& s, int& out) {
    static const std::map<std::string, int> kWords{
        {"free", kBridgePartFree},   {"configuring", kBridgePartConfiguring},
        {"ready", kBridgePartReady}, {"booted", kBridgePartReady},
        {"busy", kBridgePartBusy},   {"deallocating", kBridgePartDeallocating},
        {"error", kBridgePartError}, {"nav", kBridgePartNav}};
    auto it = kWords.find(s);
    if (it != kWords.end()) {
        out = it->second;
        return true;
    }
    return toInt(s, out) && out >= 0 && out <= 6;
}

using Options = std::map<std::string, std::string>;

// The key=value words after the first two; false (with why) for a word that is not one, or a key not in
// allowed.
bool options(const std::vector<std::string>& w, size_t from, const std::set<std::string>& allowed,
             Options& out, std::string& why) {
    for (size_t i = from; i < w.size(); ++i) {
        // Split at the first =, so the value may hold more of them. A = at the very start leaves
        // no key and is refused.
        size_t eq = w[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            why = "\"" + w[i] + "\" is not key=value";
            return false;
        }
        std::string key = w[i].substr(0, eq);
        if (!allowed.count(key)) {
            why = "unknown key \"" + key + "\"";
            return false;
        }
        out[key] = w[i].substr(eq + 1);
    }
    return true;
}

// One character for each coordinate: x=1, y=0, z=11 gives R10B. kDigits has 36 characters, which
// is why machineLine allows no side longer than 36.
std::string bpName(int x, int y, int z) {
    return std::string("R") + kDigits[x] + kDigits[y] + kDigits[z];
}

// A consistent torus: per BP 16 node cards in 4 quarters, ioPerCard I/O nodes per card, one switch per
// dimension, a wire from the BP into each switch and back, and along each dimension of more than one BP a
// wire from every switch's plus side to the next BP's switch (wrapping round).
void buildTorus(Machine& m) {
    // x runs fastest, so a 2x2x2 machine lists R000, R100, R010, R110, R001 and so on; snapshots
    // keep this order.
    for (int z = 0; z < m.Z; ++z)
        for (int y = 0; y < m.Y; ++y)
            for (int x = 0; x < m.X; ++x) {
                SimBP b;
                b.id = bpName(x, y, z);
                b.x = x, b.y = y, b.z = z;
                int bpIndex = static_cast<int>(m.bps.size());
                for (int n = 0; n < 16; ++n) {
                    SimNodeCard c;
                    char id[16];
                    std::snprintf(id, sizeof id, "N%02d", n);
                    c.id = id;
                    // Four cards make a quarter: N00 to N03 get kBridgeQ1, N05 gets kBridgeQ1 + 1.
                    // This needs the quarter codes to be consecutive.
                    c.quarter = kBridgeQ1 + n / 4;
                    for (int j = 0; j < m.ioPerCard; ++j) {
                        char ion[16], ip[48];
                        std::snprintf(ion, sizeof ion, "J%02d", j);
                        std::snprintf(ip, sizeof ip, "10.%d.%d.%d", bpIndex % 256, n, j);
                        c.ionodes.push_back({ion, ip});
                    }
                    b.cards.push_back(c);
                }
                m.bps.push_back(b);
            }
    const int size[3] = {m.X, m.Y, m.Z};
    const int dims[3] = {kBridgeDimX, kBridgeDimY, kBridgeDimZ};
    for (const SimBP& b : m.bps) {
        for (int d = 0; d < 3; ++d) {
            std::string sw = std::string(1, kDimName[d]) + "_" + b.id;
            m.switches.push_back({sw, b.id, dims[d], kBridgeUp});
            m.wires.push_back({sw + "_in", b.id, sw, kBridgePortS0, kBridgePortS0, kBridgeUp});
            m.wires.push_back({sw + "_out", sw, b.id, kBridgePortS1, kBridgePortS1, kBridgeUp});
        }
    }
    for (const SimBP& b : m.bps) {
        for (int d = 0; d < 3; ++d) {
            // A dimension of one BP would wire its switch to itself.
            if (size[d] < 2) continue;
            int c[3] = {b.x, b.y, b.z};
            // The modulo closes the ring: with size 3 the neighbour of 2 is 0. With size 2 each BP
            // is the other's neighbour, so the pair gets two wires, X_R000_R100 and X_R100_R000. A
            // 2x2x2 machine has 24 such wires beside the 48 to and from its BPs.
            c[d] = (c[d] + 1) % size[d];
            std::string next = bpName(c[0], c[1], c[2]);
            std::string from = std::string(1, kDimName[d]) + "_" + b.id;
            std::string to = std::string(1, kDimName[d]) + "_" + next;
            m.wires.push_back({std::string(1, kDimName[d]) + "_" + b.id + "_" + next, from, to, kBridgePortS2,
                               kBridgePortS3, kBridgeUp});
        }
    }
}

// The machine line: machine name=tl1 size=2x2x2 bp=8x8x8 [io=2] [memory=1024] [boot_delay=0].
bool machineLine(Machine& m, const std::vector<std::string>& w, std::string& why) {
    // The comma expression sets why and returns false in one statement, a form used by all the
    // line parsers. A second machine line is refused because buildTorus would add its components
    // to those already there.
    if (m.built) return why = "a second machine line", false;
    Options o;
    if (!options(w, 1, {"name", "size", "bp", "io", "memory", "boot_delay"}, o, why)) return false;
    if (!o.count("name") || !o.count("size") || !o.count("bp"))
        return why = "name, size and bp are needed", false;
    m.name = o["name"];
    if (!toSize(o["size"], m.X, m.Y, m.Z) || m.X < 1 || m.Y < 1 || m.Z < 1 || m.X > 36 || m.Y > 36 ||
        m.Z > 36)
        return why = "size is not AxBxC of 1 to 36", false;
    if (!toSize(o["bp"], m.bx, m.by, m.bz) || m.bx < 1 || m.by < 1 || m.bz < 1 || m.bx > 64 || m.by > 64 ||
        m.bz > 64)
        return why = "bp is not axbxc of 1 to 64", false;
    if (o.count("io") && (!toInt(o["io"], m.ioPerCard) || m.ioPerCard < 1 || m.ioPerCard > 32))
        return why = "io is not 1 to 32", false;
    if (o.count("memory")) {
        static const std::map<std::string, int> kMem{{"512", kBridgeMemory512},
                                                     {"1024", kBridgeMemory1024},
                                                     {"2048", kBridgeMemory2048},
                                                     {"4096", kBridgeMemory4096}};
        auto it = kMem.find(o["memory"]);
        if (it == kMem.end()) return why = "memory is not 512, 1024, 2048 or 4096", false;
        m.memory = it->second;
    }
    if (o.count("boot_delay") && (!toInt(o["boot_delay"], m.bootDelay) || m.bootDelay < 0))
        return why = "boot_delay is not 0 or more", false;
    // Runs after all values are checked, because the size and ioPerCard decide what is built.
    // built then lets applyModel accept the other kinds of line.
    buildTorus(m);
    m.built = true;
    return true;
}

// bp R010 state=down [figure=15] [sdb=1]; nodecard R000-N04 state=down [sdb=1]; switch X_R000 state=down;
// wire X_R000_R100 state=3.
bool stateLine(Machine& m, const std::vector<std::string>& w, std::string& why) {
    if (w.size() < 2) return why = "no component named", false;
    const std::string& kind = w[0];
    Options o;
    std::set<std::string> allowed{"state"};
    if (kind == "bp") allowed = {"state", "figure", "sdb"};
    if (kind == "nodecard") allowed = {"state", "sdb"};
    if (!options(w, 2, allowed, o, why)) return false;
    // A value is set only when its key was given, so bp R010 figure=15 leaves the state alone. A
    // line refused halfway may have changed m already; both tlsim_load and refreshFromFile work on
    // a model of their own and drop it after an error.
    int state = 0;
    if (o.count("state") && !componentState(o["state"], state))
        return why = "bad state \"" + o["state"] + "\"", false;
    int sdb = 0;
    if (o.count("sdb") && (!toInt(o["sdb"], sdb) || sdb < 0 || sdb > 1))
        return why = "sdb is not 0 or 1", false;
    if (kind == "bp") {
        SimBP* b = m.bp(w[1]);
        if (!b) return why = "no BP " + w[1], false;
        if (o.count("state")) b->state = state;
        if (o.count("figure") && (!toInt(o["figure"], b->figure) || b->figure < 0 || b->figure > 16))
            return why = "figure is not 0 to 16", false;
        if (o.count("sdb")) b->sdb = sdb;
    } else if (kind == "nodecard") {
        // R000-N04 splits into BP R000 and card N04. Without a dash b stays null, and the name is
        // reported as unknown.
        size_t dash = w[1].find('-');
        SimBP* b = dash == std::string::npos ? nullptr : m.bp(w[1].substr(0, dash));
        SimNodeCard* card = nullptr;
        if (b)
            for (SimNodeCard& c : b->cards)
                if (c.id == w[1].substr(dash + 1)) card = &c;
        if (!card) return why = "no node card " + w[1], false;
        if (o.count("state")) card->state = state;
        if (o.count("sdb")) card->sdb = sdb;
    } else if (kind == "switch") {
        SimSwitch* s = m.sw(w[1]);
        if (!s) return why = "no switch " + w[1], false;
        if (o.count("state")) s->state = state;
    } else {
        SimWire* x = m.wire(w[1]);
        if (!x) return why = "no wire " + w[1], false;
        if (o.count("state")) x->state = state;
    }
    return true;
}

// partition P1 bps=R000,R001 [state=free] [type=HPC] [connection=torus] [owner=oxbar] [users=alice,bob]
// [description="..."] [ncs=N00,N01] [ions=N04-J00]: ncs or ions make a small partition inside the one BP.
bool partitionLine(Machine& m, const std::vector<std::string>& w, std::string& why) {
    if (w.size() < 2) return why = "no partition id", false;
    // Checked by hand because emplace below would keep the first definition and drop the second
    // without a word.
    if (m.partition(w[1])) return why = "partition " + w[1] + " defined twice", false;
    Options o;
    if (!options(w, 2, {"bps", "state", "type", "connection", "owner", "users", "description", "ncs", "ions"},
                 o, why))
        return false;
    SimPartition p;
    p.id = w[1];
    p.bps = commaList(o["bps"]);
    if (p.bps.empty()) return why = "no bps", false;
    for (const std::string& b : p.bps)
        if (!m.bp(b)) return why = "no BP " + b, false;
    // The state is taken as written, so a partition may start out occupied. One that starts in
    // configuring has no boot reads to count down and stays there until pm_destroy_partition frees
    // it.
    if (o.count("state") && !partitionState(o["state"], p.state))
        return why = "bad state \"" + o["state"] + "\"", false;
    // The letters are those rm_modify_partition takes for kModifyMode. HPC is the empty mode,
    // which that call does not accept.
    static const std::map<std::string, std::string> kTypes{
        {"HPC", ""}, {"HTC_SMP", "s"}, {"HTC_DUAL", "d"}, {"HTC_VN", "v"}, {"HTC_LINUX_SMP", "l"}};
    if (o.count("type")) {
        auto it = kTypes.find(o["type"]);
        if (it == kTypes.end()) return why = "bad type \"" + o["type"] + "\"", false;
        p.mode = it->second;
    }
    if (o.count("connection")) {
        if (o["connection"] == "torus")
            p.connection = kBridgeTorus;
        else if (o["connection"] == "mesh")
            p.connection = kBridgeMesh;
        else
            return why = "connection is not torus or mesh", false;
    }
    p.owner = o.count("owner") ? o["owner"] : "root";
    p.users = commaList(o["users"]);
    p.description = o["description"];
    if (o.count("ncs") || o.count("ions")) {
        // ncs and ions name cards without their BP, so there must be exactly one BP to look them
        // up in.
        if (p.bps.size() != 1) return why = "a small partition lies in one BP", false;
        SimBP* b = m.bp(p.bps[0]);
        auto card = [&](const std::string& id) -> SimNodeCard* {
            for (SimNodeCard& c : b->cards)
                if (c.id == id) return &c;
            return nullptr;
        };
        for (const std::string& n : commaList(o["ncs"])) {
            SimNodeCard* c = card(n);
            if (!c) return why = "no node card " + n + " in " + b->id, false;
            std::vector<std::string> ions;
            for (const SimIONode& i : c->ionodes) ions.push_back(i.id);
            p.cards.push_back({n, ions});
        }
        // Each I/O node gets an entry of its own: N04-J00,N04-J01 makes two entries for card N04.
        // Code that walks cards must therefore allow a card to come up more than once.
        for (const std::string& ion : commaList(o["ions"])) {
            size_t dash = ion.find('-');
            SimNodeCard* c = dash == std::string::npos ? nullptr : card(ion.substr(0, dash));
            bool known = false;
            if (c)
                for (const SimIONode& i : c->ionodes) known = known || i.id == ion.substr(dash + 1);
            if (!known) return why = "no I/O node " + ion + " in " + b->id, false;
            p.cards.push_back({c->id, {ion.substr(dash + 1)}});
        }
        p.small = true;
    }
    m.partitionOrder.push_back(p.id);
    // Copied because p, and its id with it, is moved from in the call below.
    std::string id = p.id;
    m.partitions.emplace(id, std::move(p));
    return true;
}

// job J1 partition=P1 state=3 [number=17]
bool jobLine(Machine& m, const std::vector<std::string>& w, std::string& why) {
    if (w.size() < 2) return why = "no job id", false;
    Options o;
    if (!options(w, 2, {"partition", "state", "number"}, o, why)) return false;
    SimJob j;
    j.id = w[1];
    j.partition = o["partition"];
    // rm_get_jobs shifts 1 by the state, so a negative or large number must not get in.
    if (o.count("state") && (!toInt(o["state"], j.state) || j.state < 0 || j.state > 11))
        return why = "state is not 0 to 11", false;
    j.dbId = static_cast<int>(m.jobs.size()) + 1;
    if (o.count("number") && !toInt(o["number"], j.dbId)) return why = "number is not an integer", false;
    m.jobs.push_back(j);
    return true;
}

// fail <call> <target or *> <rc> [count=n]: the target is the partition id (BP id for rm_get_nodecards, item
// code for rm_get_data); calls without one match only "*".
bool failLine(Machine& m, const std::vector<std::string>& w, std::string& why) {
    // #name turns each call of the bridge's list into its text, so a call added to that list is
    // accepted here without another edit.
    static const std::set<std::string> kCalls{
#define TL_SIM_NAME(name, params, args) #name,
        TL_BRIDGE_CALLS(TL_SIM_NAME)
#undef TL_SIM_NAME
    };
    if (w.size() < 4) return why = "fail needs a call, a target and a status", false;
    if (!kCalls.count(w[1])) return why = "no bridge call " + w[1], false;
    FailRule f{w[1], w[2], 0, -1};
    // A status of 0 is refused because injected returns 0 to say that no rule fits. Without count=
    // the rule keeps the -1 from above and is not used up.
    if (!toInt(w[3], f.rc) || f.rc == 0) return why = "the status is not a non-zero integer", false;
    Options o;
    if (!options(w, 4, {"count"}, o, why)) return false;
    if (o.count("count") && (!toInt(o["count"], f.count) || f.count < 1))
        return why = "count is not 1 or more", false;
    m.fails.push_back(f);
    return true;
}

// kAll builds a model from nothing. kStateAndFail is for the re-read and passes over machine,
// partition and job lines, since calls may have booted, changed, added or removed partitions in
// the meantime.
enum class Pass { kAll, kStateAndFail };

// Applies the lines of text to m; 0, or the number of the first bad line (why says what).
int applyModel(Machine& m, const std::string& content, Pass pass, std::string& why) {
    std::istringstream in(content);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        const std::string& kind = w[0];
        bool ok = true;
        if (kind == "machine") {
            ok = pass == Pass::kAll ? machineLine(m, w, why) : true;
        } else if (!m.built) {
            // The components exist only after buildTorus, so the machine line has to come first.
            // For a re-read, refreshFromFile sets built beforehand.
            why = "no machine line before it";
            ok = false;
        } else if (kind == "bp" || kind == "nodecard" || kind == "switch" || kind == "wire") {
            ok = stateLine(m, w, why);
        } else if (kind == "partition") {
            ok = pass == Pass::kAll ? partitionLine(m, w, why) : true;
        } else if (kind == "job") {
            ok = pass == Pass::kAll ? jobLine(m, w, why) : true;
        } else if (kind == "fail") {
            ok = failLine(m, w, why);
        } else {
            why = "unknown line kind \"" + kind + "\"";
            ok = false;
        }
        if (!ok) return number;
    }
    if (!m.built) {
        why = "no machine line";
        // One past the last line, so that the result is not 0 even for an empty file, where it is
        // 1.
        return number + 1;
    }
    return 0;
}

bool readFile(const std::string& path, std::string& out, struct stat& st) {
    std::ifstream f(path);
    if (!f || ::stat(path.c_str(), &st) != 0) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

// A file replaced by a rename shows in its inode number, one edited in place in its size or its
// time, which is compared to the nanosecond.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// When the model file changed since it was read: every component state back to up, then the file's state
// lines, and its fail lines in place of the old rules. A bad file leaves the model as it was.
void refreshFromFile() {
    // Called by rm_get_TL, rm_get_jobs, rm_get_partitions and the two pm_ calls before they ask
    // injected, so that a new fail line counts for the very call that finds the change. A file
    // that is gone or cannot be read leaves the model as it is.
    if (g_m.path.empty()) return;
    struct stat st {};
    if (::stat(g_m.path.c_str(), &st) != 0 || sameFile(st, g_m.seen)) return;
    std::string content;
    if (!readFile(g_m.path, content, st)) return;
    // The lines are applied to copies, so a bad one does not touch g_m. next.fails starts empty,
    // and so the counts of the rules begin again.
    Machine next;
    next.built = g_m.built;
    next.bps = g_m.bps;
    next.switches = g_m.switches;
    next.wires = g_m.wires;
    for (SimBP& b : next.bps) {
        b.state = kBridgeUp, b.figure = 16, b.sdb = 0;
        for (SimNodeCard& c : b.cards) c.state = kBridgeUp, c.sdb = 0;
    }
    for (SimSwitch& s : next.switches) s.state = kBridgeUp;
    for (SimWire& w : next.wires) w.state = kBridgeUp;
    std::string why;
    int bad = applyModel(next, content, Pass::kStateAndFail, why);
    // Noted for a bad file too, so that the same bad version is reported once and not at every
    // call.
    g_m.seen = st;
    if (bad) {
        say(1, "model %s:%d: %s; the change is not applied", g_m.path.c_str(), bad, why.c_str());
        return;
    }
    // Moved member by member, because next has no partitions, jobs or sizes; assigning it whole
    // would lose those of g_m.
    g_m.bps = std::move(next.bps);
    g_m.switches = std::move(next.switches);
    g_m.wires = std::move(next.wires);
    g_m.fails = std::move(next.fails);
    say(2, "model %s re-read", g_m.path.c_str());
}

// ---- snapshots ----

bool busy(int state) {
    // Everything but free occupies the hardware, the error state included.
    return state != kBridgePartFree;
}

// Occupancy of the components by partitions that are not free.
struct Occupancy {
    // The pointers lead into g_m, so an Occupancy must not outlive the hold of the lock under
    // which it was made.
    std::map<std::string, const SimPartition*> bp;      // whole-BP partitions, by BP id
    std::map<std::string, const SimPartition*> card;    // "R000-N04"
    std::map<std::string, const SimPartition*> ionode;  // "R000-N04-J00"
    std::map<std::string, std::vector<std::pair<const SimPartition*, const Rec*>>> sw;  // switch settings
};

Occupancy occupancy() {
    Occupancy o;
    // When two partitions claim the same BP, card or I/O node, the later one in definition order
    // overwrites the entry. Switch settings are collected from all of them.
    for (const std::string& id : g_m.partitionOrder) {
        const SimPartition& p = g_m.partitions.at(id);
        if (!busy(p.state)) continue;
        if (!p.small) {
            // A whole-BP partition is entered by its BPs alone; fillNodeCard derives the cards
            // from that.
            for (const std::string& b : p.bps) o.bp[b] = &p;
        } else {
            for (const auto& [card, ions] : p.cards) {
                o.card[p.bps[0] + "-" + card] = &p;
                for (const std::string& i : ions) o.ionode[p.bps[0] + "-" + card + "-" + i] = &p;
            }
        }
        for (const auto& s : p.switches) {
            auto it = s->items.find(kSwitchId);
            if (it != s->items.end()) o.sw[it->second.s].push_back({&p, s.get()});
        }
    }
    return o;
}

// The partition whose switch settings route through the wire: one leaving a switch at the port a setting
// sends out of, or entering one at the port a setting takes in.
const SimPartition* wireUser(const SimWire& w, const Occupancy& o) {
    // Tests one end of the wire. X_R000_R100 runs from port S2 of X_R000 to port S3 of X_R100: the
    // first end matches a connection of X_R000 with to equal to kBridgePortS2, the other a
    // connection of X_R100 with from equal to kBridgePortS3. A BP has no settings, so only the
    // switch at the other end can match.
    auto uses = [&](const std::string& sw, bool leaving) -> const SimPartition* {
        auto it = o.sw.find(sw);
        if (it == o.sw.end()) return nullptr;
        for (const auto& [part, setting] : it->second) {
            auto c = setting->items.find(kSwitchConnCount);
            if (c == setting->items.end()) continue;
            for (const rm_element::Conn& conn : c->second.conns)
                if (leaving ? conn.to == w.fromPort : conn.from == w.toPort) return part;
        }
        return nullptr;
    };
    const SimPartition* p = uses(w.from, true);
    return p ? p : uses(w.to, false);
}

void fillNodeCard(Rec& r, const SimBP& b, const SimNodeCard& c, const Occupancy& o) {
    r.setText(kNodeCardId, c.id);
    r.setInt(kNodeCardQuarter, c.quarter);
    r.setInt(kNodeCardState, c.state);
    r.setInt(kNodeCardIONodeCount, static_cast<int>(c.ionodes.size()));
    r.setByte(kNodeCardSDB, c.sdb);
    auto pc = o.card.find(b.id + "-" + c.id);
    const SimPartition* part = pc != o.card.end() ? pc->second : nullptr;
    auto pb = o.bp.find(b.id);
    if (!part && pb != o.bp.end()) part = pb->second;
    r.setText(kNodeCardPartitionId, part ? part->id : "");
    r.setInt(kNodeCardPartitionState, part ? part->state : 0);
    Rec::Item& ions = r.list(kNodeCardIONodesInPartition);
    for (const SimIONode& i : c.ionodes) {
        Rec* e = r.child();
        e->setText(kIONodeId, i.id);
        e->setText(kIONodeIP, i.ip);
        // Two small partitions may share a card by taking different I/O nodes. The card can name
        // only one of them, while an I/O node's own entry names the partition that took it.
        auto pi = o.ionode.find(b.id + "-" + c.id + "-" + i.id);
        const SimPartition* ip = pi != o.ionode.end() ? pi->second : part;
        e->setText(kIONodePartitionId, ip ? ip->id : "");
        e->setInt(kIONodePartitionState, ip ? ip->state : 0);
        ions.list.push_back(e);
    }
}

void fillSwitch(Rec& r, const SimSwitch& s, const Occupancy& o) {
    r.setText(kSwitchId, s.id);
    r.setText(kSwitchBPId, s.bp);
    r.setInt(kSwitchState, s.state);
    r.setInt(kSwitchDimension, s.dim);
    // Made before the lookup, so that a switch nobody uses reports a count of 0. Without the item,
    // rm_get_data would answer kRmBadInput.
    Rec::Item& conns = r.list(kSwitchConnCount, Kind::Conns);
    auto it = o.sw.find(s.id);
    if (it == o.sw.end()) return;
    for (const auto& [part, setting] : it->second) {
        auto c = setting->items.find(kSwitchConnCount);
        if (c == setting->items.end()) continue;
        // conn is a copy on purpose: the setting belongs to the partition, and only the snapshot's
        // connection gets the id and state.
        for (rm_element::Conn conn : c->second.conns) {
            conn.part = part->id;
            conn.state = part->state;
            conns.conns.push_back(conn);
        }
    }
}

std::unique_ptr<Rec> machineSnapshot() {
    Occupancy o = occupancy();
    auto tl = std::make_unique<Rec>();
    tl->setTriple(kBPSize, g_m.bx, g_m.by, g_m.bz);
    tl->setTriple(kMachineSize, g_m.X, g_m.Y, g_m.Z);
    Rec::Item& bps = tl->list(kBPCount);
    for (const SimBP& b : g_m.bps) {
        Rec* r = tl->child();
        r->setText(kBPId, b.id);
        r->setInt(kBPState, b.state);
        r->setTriple(kBPLocation, b.x, b.y, b.z);
        auto p = o.bp.find(b.id);
        // Only whole-BP partitions show here. A small one leaves the text empty and is found
        // through the node cards of the BP.
        r->setText(kBPPartitionId, p != o.bp.end() ? p->second->id : "");
        r->setInt(kBPPartitionState, p != o.bp.end() ? p->second->state : 0);
        r->setByte(kBPSDB, b.sdb);
        r->setByte(kBPDivided, 0);
        r->setInt(kBPCnodeMemory, g_m.memory);
        r->setInt(kBPNodeCardFigure, b.figure);
        bps.list.push_back(r);
    }
    Rec::Item& sws = tl->list(kSwitchCount);
    for (const SimSwitch& s : g_m.switches) {
        Rec* r = tl->child();
        fillSwitch(*r, s, o);
        sws.list.push_back(r);
    }
    Rec::Item& wires = tl->list(kWireCount);
    for (const SimWire& w : g_m.wires) {
        Rec* r = tl->child();
        r->setText(kWireId, w.id);
        r->setInt(kWireState, w.state);
        // The two ports are records of their own, reached through handles. r owns them, so they
        // live as long as the wire's record.
        Rec* from = r->child();
        from->setText(kPortComponentId, w.from);
        from->setInt(kPortId, w.fromPort);
        Rec* to = r->child();
        to->setText(kPortComponentId, w.to);
        to->setInt(kPortId, w.toPort);
        r->setHandle(kWireFromPort, from);
        r->setHandle(kWireToPort, to);
        const SimPartition* user = wireUser(w, o);
        r->setText(kWirePartitionId, user ? user->id : "");
        r->setInt(kWirePartitionState, user ? user->state : 0);
        wires.list.push_back(r);
    }
    return tl;
}

// A partition's record as the bridge reports it; each read counts down a boot delay.
std::unique_ptr<Rec> partitionRecord(SimPartition& p) {
    // Reads take the place of time. After a boot with boot_delay=2 the first read lowers the
    // counter to 1 and still reports configuring; the second lowers it to 0 and reports ready at
    // once, because the state is copied below.
    if (p.state == kBridgePartConfiguring && p.bootReadsLeft > 0 && --p.bootReadsLeft == 0) {
        p.state = kBridgePartReady;
        say(2, "partition %s is booted", p.id.c_str());
    }
    // With an empty occupancy fillSwitch adds no connections. The partition's own are added
    // afterwards, so they show even while it is free, and those of other partitions on the same
    // switch do not.
    Occupancy none;
    auto r = std::make_unique<Rec>();
    r->setText(kPartitionId, p.id);
    r->setInt(kPartitionState, p.state);
    r->setInt(kPartitionConnection, p.connection);
    r->setText(kPartitionDescription, p.description);
    r->setByte(kPartitionSmall, p.small ? 1 : 0);
    r->setInt(kPartitionPsetsPerBP, 16 * g_m.ioPerCard);
    r->setText(kPartitionOwner, p.owner);
    r->setText(kPartitionMode, p.mode);
    r->setText(kPartitionMloaderImg, p.mloader);
    r->setText(kPartitionCnloadImg, p.cnload);
    r->setText(kPartitionIoloadImg, p.ioload);
    Rec::Item& bps = r->list(kPartitionBPCount);
    for (const std::string& id : p.bps) {
        Rec* e = r->child();
        const SimBP* b = g_m.bp(id);
        e->setText(kBPId, id);
        e->setInt(kBPState, b ? b->state : kBridgeMissing);
        bps.list.push_back(e);
    }
    Rec::Item& sws = r->list(kPartitionSwitchCount);
    for (const auto& s : p.switches) {
        Rec* e = r->child();
        // at() finds the id, because partitionFromRecord stores only settings whose switch the
        // machine has.
        const SimSwitch* m = g_m.sw(s->items.at(kSwitchId).s);
        if (m) fillSwitch(*e, *m, none);
        Rec::Item& conns = e->list(kSwitchConnCount, Kind::Conns);
        auto c = s->items.find(kSwitchConnCount);
        if (c != s->items.end())
            for (rm_element::Conn conn : c->second.conns) {
                conn.part = p.id;
                conn.state = p.state;
                conns.conns.push_back(conn);
            }
        sws.list.push_back(e);
    }
    Rec::Item& cards = r->list(kPartitionNodeCardCount);
    const SimBP* first = p.bps.empty() ? nullptr : g_m.bp(p.bps[0]);
    for (const auto& [id, ions] : p.cards) {
        Rec* e = r->child();
        e->setText(kNodeCardId, id);
        // The count is that of the whole card, the list below only the partition's share: with
        // io=2, a partition taking N04-J00 alone gives a count of 2 and one entry.
        int total = 0;
        if (first)
            for (const SimNodeCard& c : first->cards)
                if (c.id == id) total = static_cast<int>(c.ionodes.size());
        e->setInt(kNodeCardIONodeCount, total);
        Rec::Item& in = e->list(kNodeCardIONodesInPartition);
        for (const std::string& i : ions) {
            Rec* ion = e->child();
            ion->setText(kIONodeId, i);
            in.list.push_back(ion);
        }
        cards.list.push_back(e);
    }
    r->list(kPartitionUserCount, Kind::Texts).texts = p.users;
    return r;
}

// Where each record kind keeps its lists: the count codes.
bool isListCode(int code) {
    // The first and next codes of a list are its count code plus 1 and plus 2, and getData and
    // setData step back from them to find the list. A new list code must be added here, with the
    // two numbers after it left free.
    switch (code) {
        case kBPCount:
        case kSwitchCount:
        case kWireCount:
        case kNodeCardCount:
        case kNodeCardIONodesInPartition:
        case kSwitchConnCount:
        case kPartListCount:
        case kPartitionBPCount:
        case kPartitionSwitchCount:
        case kPartitionNodeCardCount:
        case kPartitionUserCount:
        case kJobListCount:
            return true;
        default:
            return false;
    }
}

// setData gets a bare pointer, and this kind decides how it is read. A code not named here is
// taken as an int, so a new text or byte code must be added.
Kind kindOf(int code) {
    switch (code) {
        case kBPSize:
        case kMachineSize:
        case kBPLocation:
            return Kind::Triple;
        case kBPSDB:
        case kBPDivided:
        case kNodeCardSDB:
        case kPartitionSmall:
            return Kind::Byte;
        case kWireFromPort:
        case kWireToPort:
            return Kind::Handle;
        case kBPId:
        case kBPPartitionId:
        case kNodeCardId:
        case kNodeCardPartitionId:
        case kIONodeId:
        case kIONodeIP:
        case kIONodePartitionId:
        case kSwitchId:
        case kSwitchBPId:
        case kWireId:
        case kWirePartitionId:
        case kPortComponentId:
        case kPartitionId:
        case kPartitionDescription:
        case kPartitionOwner:
        case kPartitionMode:
        case kPartitionMloaderImg:
        case kPartitionCnloadImg:
        case kPartitionIoloadImg:
        case kJobId:
        case kJobPartitionId:
            return Kind::Text;
        default:
            return Kind::Int;
    }
}

// What out must point to depends on the item: an int for numbers and counts, an unsigned char, a
// size, a char pointer or a handle. A code the record does not hold is tried as the first or next
// of a list.
int getData(Rec* h, int code, void* out) {
    if (!h || !out) return kRmBadInput;
    auto it = h->items.find(code);
    if (it != h->items.end()) {
        Rec::Item& i = it->second;
        switch (i.kind) {
            case Kind::Int:
                *static_cast<int*>(out) = i.i;
                return kRmOk;
            case Kind::Byte:
                *static_cast<unsigned char*>(out) = static_cast<unsigned char>(i.i);
                return kRmOk;
            case Kind::Triple:
                *static_cast<rm_size3D*>(out) = i.t;
                return kRmOk;
            case Kind::Text: {
                // A fresh copy that belongs to the caller and may outlive the record.
                char* s = dup(i.s);
                if (!s) return kRmInternal;
                *static_cast<char**>(out) = s;
                return kRmOk;
            }
            case Kind::Handle:
                *static_cast<rm_element_t**>(out) = i.h;
                return i.h ? kRmOk : kRmNotFound;
            case Kind::List:
                *static_cast<int*>(out) = static_cast<int>(i.list.size());
                return kRmOk;
            case Kind::Texts:
                *static_cast<int*>(out) = static_cast<int>(i.texts.size());
                return kRmOk;
            case Kind::Conns:
                *static_cast<int*>(out) = static_cast<int>(i.conns.size());
                return kRmOk;
        }
    }
    // first (count + 1) and next (count + 2) of a list.
    for (int back = 1; back <= 2; ++back) {
        auto l = h->items.find(code - back);
        if (l == h->items.end() || !isListCode(code - back)) continue;
        Rec::Item& i = l->second;
        // first hands out index 0, next the one after the last: a list of three gives 0, 1, 2 and
        // then kRmNotFound. The cursor moves only to an element that exists, so next goes on
        // answering kRmNotFound at the end.
        size_t at = back == 1 ? 0 : i.cursor + 1;
        size_t n = i.kind == Kind::List    ? i.list.size()
                   : i.kind == Kind::Texts ? i.texts.size()
                                           : i.conns.size();
        if (at >= n) return kRmNotFound;
        i.cursor = at;
        if (i.kind == Kind::List) {
            *static_cast<rm_element_t**>(out) = i.list[at];
        } else if (i.kind == Kind::Texts) {
            char* s = dup(i.texts[at]);
            if (!s) return kRmInternal;
            *static_cast<char**>(out) = s;
        } else {
            const rm_element::Conn& c = i.conns[at];
            rm_connection* rc = static_cast<rm_connection*>(out);
            rc->to_port = c.to;
            rc->from_port = c.from;
            rc->part_id = dup(c.part);
            rc->part_state = c.state;
        }
        return kRmOk;
    }
    return kRmBadInput;
}

int setData(Rec* h, int code, void* value) {
    if (!h || !value) return kRmBadInput;
    // Setting a count only makes sure that the list exists. The number itself is not read; the
    // elements added through first and next make up the count.
    if (isListCode(code)) {
        h->list(code, code == kSwitchConnCount ? Kind::Conns : Kind::List);
        return kRmOk;
    }
    for (int back = 1; back <= 2; ++back) {
        if (!isListCode(code - back)) continue;
        Rec::Item& i = h->list(code - back, code - back == kSwitchConnCount ? Kind::Conns : Kind::List);
        // first starts the list afresh and next appends, so a caller uses first once and next for
        // the rest. Records taken off the list stay in owned until the root is freed, so handles
        // read earlier do not dangle.
        if (back == 1) i.list.clear(), i.conns.clear();
        if (i.kind == Kind::Conns) {
            const rm_connection* c = static_cast<const rm_connection*>(value);
            i.conns.push_back({c->to_port, c->from_port, text(c->part_id), c->part_state});
        } else {
            rm_element_t* rec = *static_cast<rm_element_t**>(value);
            if (!rec) return kRmBadInput;
            // The list keeps a clone, so the caller may change, reuse or free its own record
            // afterwards.
            auto copy = rec->clone();
            i.list.push_back(copy.get());
            h->owned.push_back(std::move(copy));
        }
        return kRmOk;
    }
    switch (kindOf(code)) {
        case Kind::Text:
            h->setText(code, text(*static_cast<const char* const*>(value)));
            break;
        case Kind::Byte:
            h->setByte(code, *static_cast<const unsigned char*>(value));
            break;
        case Kind::Triple: {
            const rm_size3D* t = static_cast<const rm_size3D*>(value);
            h->setTriple(code, t->x, t->y, t->z);
            break;
        }
        case Kind::Handle:
            return kRmBadInput;
        default:
            h->setInt(code, *static_cast<const int*>(value));
            break;
    }
    return kRmOk;
}

std::string recText(const Rec& r, int code) {
    auto it = r.items.find(code);
    return it == r.items.end() ? std::string() : it->second.s;
}
// Serves Byte items too, since both kinds keep their value in i.
int recInt(const Rec& r, int code, int dflt = 0) {
    auto it = r.items.find(code);
    return it == r.items.end() ? dflt : it->second.i;
}
const std::vector<rm_element*>* recList(const Rec& r, int code) {
    auto it = r.items.find(code);
    return it == r.items.end() ? nullptr : &it->second.list;
}

// The partition a definition record describes, checked against the machine.
int partitionFromRecord(const Rec& r, SimPartition& p) {
    // Stops at the first fault: kRmBadInput for a definition that does not hold together,
    // kRmNotFound for a component the machine lacks. p may be half filled then and must be
    // dropped. Mode and users are not read here; rm_modify_partition and rm_add_part_user set
    // them.
    p.id = recText(r, kPartitionId);
    if (p.id.empty()) return kRmBadInput;
    p.owner = recText(r, kPartitionOwner);
    p.description = recText(r, kPartitionDescription);
    p.mloader = recText(r, kPartitionMloaderImg);
    p.cnload = recText(r, kPartitionCnloadImg);
    p.ioload = recText(r, kPartitionIoloadImg);
    p.connection = recInt(r, kPartitionConnection, kBridgeTorus);
    if (p.connection != kBridgeTorus && p.connection != kBridgeMesh) return kRmBadInput;
    p.small = recInt(r, kPartitionSmall) != 0;
    if (const auto* bps = recList(r, kPartitionBPCount))
        for (const Rec* b : *bps) {
            std::string id = recText(*b, kBPId);
            // partitionLine makes the same check, so each BP id in a partition names a BP of the
            // machine. pm_create_partition relies on this when it uses bp() without a null test.
            if (!g_m.bp(id)) return kRmNotFound;
            p.bps.push_back(id);
        }
    if (p.bps.empty()) return kRmBadInput;
    if (p.small) {
        if (p.bps.size() != 1) return kRmBadInput;
        const SimBP* b = g_m.bp(p.bps[0]);
        if (const auto* cards = recList(r, kPartitionNodeCardCount))
            for (const Rec* c : *cards) {
                std::string id = recText(*c, kNodeCardId);
                const SimNodeCard* card = nullptr;
                for (const SimNodeCard& k : b->cards)
                    if (k.id == id) card = &k;
                if (!card) return kRmNotFound;
                std::vector<std::string> ions;
                const auto* named = recList(*c, kNodeCardIONodesInPartition);
                // A card that names no I/O nodes takes all of them. The full list is stored, so
                // overlaps and occupancy need no special case.
                if (named && !named->empty()) {
                    for (const Rec* i : *named) {
                        std::string ion = recText(*i, kIONodeId);
                        bool known = false;
                        for (const SimIONode& k : card->ionodes) known = known || k.id == ion;
                        if (!known) return kRmNotFound;
                        ions.push_back(ion);
                    }
                } else {
                    for (const SimIONode& k : card->ionodes) ions.push_back(k.id);
                }
                p.cards.push_back({id, ions});
            }
        if (p.cards.empty()) return kRmBadInput;
    }
    if (const auto* sws = recList(r, kPartitionSwitchCount))
        for (const Rec* s : *sws) {
            if (!g_m.sw(recText(*s, kSwitchId))) return kRmNotFound;
            p.switches.push_back(s->clone());
        }
    return kRmOk;
}

// True when q shares a BP, a node card or an I/O node with p.
bool overlaps(const SimPartition& p, const SimPartition& q) {
    // Compares from the BP down. In a shared BP a whole-BP partition collides with any other; two
    // small ones collide only over the same I/O node of the same card, so N04-J00 and N04-J01 can
    // be in use side by side.
    for (const std::string& a : p.bps)
        for (const std::string& b : q.bps) {
            if (a != b) continue;
            if (!p.small || !q.small) return true;
            for (const auto& [ca, ia] : p.cards)
                for (const auto& [cb, ib] : q.cards) {
                    if (ca != cb) continue;
                    for (const std::string& x : ia)
                        for (const std::string& y : ib)
                            if (x == y) return true;
                }
        }
    return false;
}

// Owns the records the caller holds; freed by the matching free call.
std::set<Rec*> g_roots;

// The caller owns the record from here on, and g_roots remembers the pointer so that freeRoot can
// recognise it.
Rec* handOut(std::unique_ptr<Rec> r) {
    Rec* p = r.release();
    g_roots.insert(p);
    return p;
}

int freeRoot(Rec* r) {
    // Only a root can be freed. A handle read out of a record is not in the set and gives
    // kRmBadInput; deleting it would make its owner delete it a second time. Null is accepted, as
    // with free.
    if (!r) return kRmOk;
    if (!g_roots.erase(r)) return kRmBadInput;
    delete r;
    return kRmOk;
}

}  // namespace

// ---- the calls ----

extern "C" {

// Builds the new model aside and moves it in only when every line is good, so a failed load leaves
// the old one in use. The result is 0, -1 for an unreadable file, or the number of the bad line.
// Records handed out earlier stay valid, being copies.
int tlsim_load(const char* model) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::string path = text(model);
    std::string content;
    struct stat st {};
    if (!readFile(path, content, st)) {
        g_error = path + ": cannot read the model file";
        say(1, "%s", g_error.c_str());
        return -1;
    }
    Machine next;
    std::string why;
    int bad = applyModel(next, content, Pass::kAll, why);
    if (bad) {
        g_error = path + ":" + std::to_string(bad) + ": " + why;
        say(1, "model %s", g_error.c_str());
        return bad;
    }
    // refreshFromFile compares the file with this stat, so a later edit shows as a difference.
    next.path = path;
    next.seen = st;
    g_m = std::move(next);
    g_error.clear();
    say(2, "model %s loaded: machine %s %dx%dx%d", path.c_str(), g_m.name.c_str(), g_m.X, g_m.Y, g_m.Z);
    return 0;
}

// The text belongs to the simulator and must not be freed, and the next tlsim_load may replace it.
// After a load that succeeded it is empty.
const char* tlsim_last_error(void) {
    return g_error.c_str();
}

// To see the messages of tlsim_load as well, this has to be called before it.
int setSayMessageParams(FILE* stream, int level) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_say = stream;
    g_level = level;
    return kRmOk;
}

int rm_get_TL(rm_TL_t** tl) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!tl) return kRmBadInput;
    refreshFromFile();
    if (int rc = injected("rm_get_TL", "")) return rc;
    if (!g_m.built) return kRmInternal;
    *tl = handOut(machineSnapshot());
    say(3, "rm_get_TL: %zu BPs", g_m.bps.size());
    return kRmOk;
}

int rm_free_TL(rm_TL_t* tl) {
    std::lock_guard<std::mutex> hold(g_lock);
    return freeRoot(tl);
}

int rm_get_data(rm_element_t* h, int code, void* out) {
    // Even a snapshot needs the lock here: first and next move the cursor inside the record, and
    // counted fail rules are used up.
    std::lock_guard<std::mutex> hold(g_lock);
    // The target of a failure of this call is the item code.
    if (!g_m.fails.empty())
        if (int rc = injected("rm_get_data", std::to_string(code))) return rc;
    int rc = getData(h, code, out);
    if (rc) say(3, "rm_get_data %d: rc=%d", code, rc);
    return rc;
}

int rm_set_data(rm_element_t* h, int code, void* value) {
    std::lock_guard<std::mutex> hold(g_lock);
    int rc = setData(h, code, value);
    if (rc) say(3, "rm_set_data %d: rc=%d", code, rc);
    return rc;
}

int rm_get_nodecards(const char* bpId, rm_nodecard_list_t** list) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!list) return kRmBadInput;
    if (int rc = injected("rm_get_nodecards", text(bpId))) return rc;
    const SimBP* b = g_m.bp(text(bpId));
    if (!b) return kRmNotFound;
    Occupancy o = occupancy();
    auto l = std::make_unique<Rec>();
    Rec::Item& cards = l->list(kNodeCardCount);
    for (const SimNodeCard& c : b->cards) {
        Rec* r = l->child();
        fillNodeCard(*r, *b, c, o);
        cards.list.push_back(r);
    }
    *list = handOut(std::move(l));
    return kRmOk;
}

int rm_free_nodecard_list(rm_nodecard_list_t* list) {
    std::lock_guard<std::mutex> hold(g_lock);
    return freeRoot(list);
}

int rm_get_jobs(int mask, rm_job_list_t** list) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!list) return kRmBadInput;
    refreshFromFile();
    if (int rc = injected("rm_get_jobs", "")) return rc;
    auto l = std::make_unique<Rec>();
    Rec::Item& jobs = l->list(kJobListCount);
    for (const SimJob& j : g_m.jobs) {
        // Bit n of the mask selects state n: 8 gives the jobs in state 3, and 9 those in state 0
        // as well.
        if (!(mask & (1 << j.state))) continue;
        Rec* r = l->child();
        r->setText(kJobId, j.id);
        r->setText(kJobPartitionId, j.partition);
        r->setInt(kJobState, j.state);
        r->setInt(kJobDbId, j.dbId);
        jobs.list.push_back(r);
    }
    *list = handOut(std::move(l));
    return kRmOk;
}

int rm_free_job_list(rm_job_list_t* list) {
    std::lock_guard<std::mutex> hold(g_lock);
    return freeRoot(list);
}

int rm_get_partitions(int mask, rm_partition_list_t** list) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!list) return kRmBadInput;
    refreshFromFile();
    if (int rc = injected("rm_get_partitions", "")) return rc;
    auto l = std::make_unique<Rec>();
    Rec::Item& parts = l->list(kPartListCount);
    for (const std::string& id : g_m.partitionOrder) {
        SimPartition& p = g_m.partitions.at(id);
        // A partition the mask leaves out is not read, so its boot delay does not count down.
        if (!(mask & (1 << p.state))) continue;
        auto r = partitionRecord(p);
        // The list takes the plain pointer and l the ownership; the pointer has to be read before
        // the move empties r.
        parts.list.push_back(r.get());
        l->owned.push_back(std::move(r));
    }
    *list = handOut(std::move(l));
    // parts still refers into the record just handed out. The caller cannot free it before this
    // call returns, so the reference is good.
    say(3, "rm_get_partitions %d: %zu partitions", mask, parts.list.size());
    return kRmOk;
}

int rm_free_partition_list(rm_partition_list_t* list) {
    std::lock_guard<std::mutex> hold(g_lock);
    return freeRoot(list);
}

int rm_get_partition(const char* id, rm_partition_t** p) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!p) return kRmBadInput;
    if (int rc = injected("rm_get_partition", text(id))) return rc;
    SimPartition* part = g_m.partition(text(id));
    if (!part) return kRmNotFound;
    *p = handOut(partitionRecord(*part));
    return kRmOk;
}

int rm_free_partition(rm_partition_t* p) {
    std::lock_guard<std::mutex> hold(g_lock);
    return freeRoot(p);
}

// Defines a pair of calls that give out an empty record and take it back. The name is only pasted
// and quoted, so even the keyword switch can be passed. The caller fills the record with
// rm_set_data and must free it even after adding it to a list, because setData keeps a clone.
#define TL_SIM_NEW_RECORD(name, kind)                          \
    int rm_new_##name(rm_element_t** r) {                      \
        std::lock_guard<std::mutex> hold(g_lock);              \
        if (!r) return kRmBadInput;                            \
        if (int rc = injected("rm_new_" #name, "")) return rc; \
        *r = handOut(std::make_unique<Rec>());                 \
        return kRmOk;                                          \
    }                                                          \
    int rm_free_##name(rm_element_t* r) {                      \
        std::lock_guard<std::mutex> hold(g_lock);              \
        return freeRoot(r);                                    \
    }
TL_SIM_NEW_RECORD(BP, bp)
TL_SIM_NEW_RECORD(nodecard, nodecard)
TL_SIM_NEW_RECORD(ionode, ionode)
TL_SIM_NEW_RECORD(switch, switch)
#undef TL_SIM_NEW_RECORD

int rm_new_partition(rm_partition_t** p) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!p) return kRmBadInput;
    if (int rc = injected("rm_new_partition", "")) return rc;
    *p = handOut(std::make_unique<Rec>());
    return kRmOk;
}

int rm_add_partition(rm_partition_t* p) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!p) return kRmBadInput;
    std::string id = recText(*p, kPartitionId);
    if (int rc = injected("rm_add_partition", id)) return rc;
    // Comes before the definition is read, so a known id gives kRmDuplicate even when the rest is
    // bad.
    if (g_m.partition(id)) {
        say(1, "rm_add_partition %s: the id exists already", id.c_str());
        return kRmDuplicate;
    }
    SimPartition part;
    // part is a local, so a bad definition leaves nothing in the model. A good one starts free,
    // with no mode and no users.
    if (int rc = partitionFromRecord(*p, part)) {
        say(1, "rm_add_partition %s: bad definition rc=%d", id.c_str(), rc);
        return rc;
    }
    g_m.partitionOrder.push_back(id);
    g_m.partitions.emplace(id, std::move(part));
    say(2, "rm_add_partition %s: added", id.c_str());
    return kRmOk;
}

int rm_modify_partition(const char* id, int field, const char* value) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (int rc = injected("rm_modify_partition", text(id))) return rc;
    SimPartition* p = g_m.partition(text(id));
    if (!p) return kRmNotFound;
    std::string v = text(value);
    // Owner and images take any text in any state, even while the partition is booted.
    switch (field) {
        case kModifyOwner:
            p->owner = v;
            break;
        case kModifyMloaderImg:
            p->mloader = v;
            break;
        case kModifyCnloadImg:
            p->cnload = v;
            break;
        case kModifyIoloadImg:
            p->ioload = v;
            break;
        case kModifyMode:
            // The letter is checked before the state, so a bad one gives kRmBadInput even for a
            // partition that is not free.
            if (v != "s" && v != "d" && v != "v" && v != "l") return kRmBadInput;
            if (p->state != kBridgePartFree) return kRmWrongState;
            p->mode = v;
            break;
        default:
            return kRmBadInput;
    }
    say(2, "rm_modify_partition %s: field %d is \"%s\"", p->id.c_str(), field, v.c_str());
    return kRmOk;
}

int rm_remove_partition(const char* id) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (int rc = injected("rm_remove_partition", text(id))) return rc;
    SimPartition* p = g_m.partition(text(id));
    if (!p) return kRmNotFound;
    if (p->state != kBridgePartFree) return kRmWrongState;
    // Copied because erase destroys the partition p points to, and its id with it.
    std::string name = p->id;
    g_m.partitions.erase(name);
    // An id left in the order would make the at() in occupancy throw at the next snapshot.
    for (auto it = g_m.partitionOrder.begin(); it != g_m.partitionOrder.end(); ++it)
        if (*it == name) {
            g_m.partitionOrder.erase(it);
            break;
        }
    say(2, "rm_remove_partition %s: removed", name.c_str());
    return kRmOk;
}

int rm_add_part_user(const char* id, const char* user) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (int rc = injected("rm_add_part_user", text(id))) return rc;
    SimPartition* p = g_m.partition(text(id));
    if (!p) return kRmNotFound;
    std::string u = text(user);
    if (u.empty()) return kRmBadInput;
    // Adding a user who is already listed succeeds and changes nothing, while removing one who is
    // not gives kRmNotFound.
    for (const std::string& x : p->users)
        if (x == u) return kRmOk;
    p->users.push_back(u);
    say(2, "rm_add_part_user %s: %s", p->id.c_str(), u.c_str());
    return kRmOk;
}

int rm_remove_part_user(const char* id, const char* user) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (int rc = injected("rm_remove_part_user", text(id))) return rc;
    SimPartition* p = g_m.partition(text(id));
    if (!p) return kRmNotFound;
    std::string u = text(user);
    for (auto it = p->users.begin(); it != p->users.end(); ++it)
        if (*it == u) {
            p->users.erase(it);
            say(2, "rm_remove_part_user %s: %s", p->id.c_str(), u.c_str());
            return kRmOk;
        }
    return kRmNotFound;
}

int pm_create_partition(const char* id) {
    std::lock_guard<std::mutex> hold(g_lock);
    // The file may have set a BP down since the last call, and the check below needs its present
    // state.
    refreshFromFile();
    if (int rc = injected("pm_create_partition", text(id))) return rc;
    SimPartition* p = g_m.partition(text(id));
    if (!p) return kRmNotFound;
    if (p->state != kBridgePartFree) return kRmWrongState;
    for (const std::string& b : p->bps)
        if (g_m.bp(b)->state != kBridgeUp) {
            say(1, "pm_create_partition %s: BP %s is not up", p->id.c_str(), b.c_str());
            return kRmWrongState;
        }
    // Only partitions that are not free stand in the way, so definitions may share hardware as
    // long as they are not in use together.
    for (const auto& [other, q] : g_m.partitions)
        if (other != p->id && busy(q.state) && overlaps(*p, q)) {
            say(1, "pm_create_partition %s: shares hardware with %s", p->id.c_str(), other.c_str());
            return kRmBusy;
        }
    // Without a delay the partition is ready on return. With one it stays in configuring until
    // partitionRecord has counted the reads down.
    p->bootReadsLeft = g_m.bootDelay;
    p->state = g_m.bootDelay > 0 ? kBridgePartConfiguring : kBridgePartReady;
    say(2, "pm_create_partition %s: %s", p->id.c_str(), g_m.bootDelay > 0 ? "booting" : "booted");
    return kRmOk;
}

int pm_destroy_partition(const char* id) {
    std::lock_guard<std::mutex> hold(g_lock);
    refreshFromFile();
    if (int rc = injected("pm_destroy_partition", text(id))) return rc;
    SimPartition* p = g_m.partition(text(id));
    if (!p) return kRmNotFound;
    if (p->state == kBridgePartFree) return kRmWrongState;
    // Any state but free leads straight to free, without passing through deallocating. A boot
    // under way is broken off and its remaining reads are dropped.
    p->state = kBridgePartFree;
    p->bootReadsLeft = 0;
    say(2, "pm_destroy_partition %s: freed", p->id.c_str());
    return kRmOk;
}

}  // extern "C"
