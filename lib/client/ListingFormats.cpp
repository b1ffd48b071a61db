// Text helpers of the listing commands.
#include "client/ListingFormats.h"

#include <climits>
#include <string>
#include <string_view>

#include "job/Node.h"
#include "job/NodeMachineUsage.h"
#include "job/OxResourceReq.h"
#include "job/ResourceReqList.h"
#include "job/Step.h"
#include "job/Task.h"
#include "log/TextFormat.h"
#include "machine/OxMachine.h"
#include "util/TextHelpers.h"

namespace {

// Keeps the first keep characters (at least one), the last of them replaced by '-'.
std::string cut(std::string_view text, size_t keep) {
    // text must not be empty, as back() needs a character. Keeping 4 of "frontend" gives "fro-".
    if (keep < 1) keep = 1;
    std::string out(text.substr(0, keep));
    out.back() = '-';
    return out;
}

int64_t saturated_add(int64_t a, int64_t b) {
    // Comparing a with INT64_MAX - b finds the overflow without causing it.
    if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
    return a + b;
}

int64_t saturated_mul(int64_t a, int64_t b) {
    // This also keeps a zero b out of the division below.
    if (a <= 0 || b <= 0) return 0;
    if (a > INT64_MAX / b) return INT64_MAX;
    return a * b;
}

// Several entries of the same name add up; a list without the name gives 0.
int64_t amount_of(ResourceReqList& list, const char* name) {
    int64_t total = 0;
    ContextList<OxResourceReq>::cursor_t cur = nullptr;
    for (OxResourceReq* r = list.list().next(cur); r; r = list.list().next(cur))
        if (strcasecmpx(r->name().c_str(), name) == 0) total = saturated_add(total, r->amount());
    return total;
}

}  // namespace

// Shortens the host first, so that the number survives as long as it can. "frontend.site.123.r"
// stays whole at width 19, becomes "frontend.123.r" at 14 and "front-.123.r" at 12. A width of 0
// or less means no limit, and a null id gives an empty text.
string trunc_reservation_id(const char* id, int width) {
    const std::string_view text = id ? id : "";
    if (width <= 0 || text.size() <= static_cast<size_t>(width)) return string(std::string(text).c_str());
    const size_t w = static_cast<size_t>(width);
    // "host.number.r": the host is what stands before the number part.
    size_t number_at = std::string_view::npos;
    {
        size_t end = text.size();
        if (text.size() >= 2 && text.substr(text.size() - 2) == ".r") end = text.size() - 2;
        // With ".r" set aside, the last dot is the one before the number. The test for 0 keeps end
        // - 1 from wrapping when the text is just ".r".
        const size_t dot = text.rfind('.', end == 0 ? 0 : end - 1);
        if (dot != std::string_view::npos) number_at = dot;
    }
    if (number_at == std::string_view::npos) return string(cut(text, w).c_str());
    std::string_view host = text.substr(0, number_at);
    const std::string_view rest = text.substr(number_at);  // ".number.r"
    if (const size_t dot = host.find('.'); dot != std::string_view::npos) host = host.substr(0, dot);
    if (host.size() + rest.size() <= w) return string((std::string(host) + std::string(rest)).c_str());
    // The number part alone fills the width, so the joined text is cut from the right: width 5
    // gives "fron-".
    if (rest.size() >= w) return string(cut(std::string(host) + std::string(rest), w).c_str());
    return string((cut(host, w - rest.size()) + std::string(rest)).c_str());
}

string& AbbreviatedByteFormat3(string& out, int64_t amount) {
    return AbbreviatedByteFormat2(out, amount);
}

// Adds node and task requirements over each machine the node holds; a node without machines adds
// nothing. Two machines of count 1, a node amount of 4, a task of amount 2 with 3 instances and a
// master task of amount 5 give (4 + 6 + 5) + (4 + 6) = 25.
int64_t accountingTotalConsumableUsed(Step* step, const char* name) {
    if (!step || !name) return 0;
    int64_t total = 0;
    ContextList<Node>::cursor_t ncur = nullptr;
    for (Node* node = step->nodes().list().next(ncur); node; node = step->nodes().list().next(ncur)) {
        const int64_t per_node = amount_of(node->resourceReqs(), name);
        AttributedList<OxMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        // Cleared only in the loop's step, so the whole task walk of the first machine sees it
        // true.
        bool first_machine = true;
        for (OxMachine* m = node->machines().first(mc); m;
             m = node->machines().next(mc), first_machine = false) {
            NodeMachineUsage* usage = AttributedList<OxMachine, NodeMachineUsage>::attribute_at(mc);
            // A machine without a usage record counts as zero instances.
            const int64_t instances = usage ? usage->count() : 0;
            total = saturated_add(total, saturated_mul(per_node, instances));
            ContextList<Task>::cursor_t tcur = nullptr;
            for (Task* t = node->tasks().list().next(tcur); t; t = node->tasks().list().next(tcur)) {
                // A master task runs once, on the node's first machine.
                const int64_t runs =
                    t->master_ ? (first_machine ? 1 : 0) : saturated_mul(t->instances_, instances);
                total = saturated_add(total, saturated_mul(amount_of(t->resourceReqs(), name), runs));
            }
        }
    }
    return total;
}

void DisplayClusterFiles(Job*) {}
