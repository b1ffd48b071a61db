// The machine query's collection of machines and its routing.
#include "machine/MachineRouter.h"

#include <algorithm>

#include "machine/OxMachine.h"
#include "stream/OxStream.h"

namespace {
constexpr char kRouterTag[] = "MachineRouter";
}  // namespace

MachineRouter::MachineRouter() = default;

MachineRouter::~MachineRouter() {
    for (OxMachine* m : machines_) m->rel_ref(kRouterTag);
}

void MachineRouter::addHost(OxMachine* machine) {
    if (!machine) return;
    if (std::find(machines_.begin(), machines_.end(), machine) != machines_.end()) return;
    machine->get_ref(kRouterTag);
    machines_.push_back(machine);
}

int MachineRouter::route_machines(OxStream& stream, const std::function<int(Element*)>& enable) {
    for (OxMachine* m : machines_) {
        m->machineLock().pr();
        int ok = 1;
        // Each machine is a record of its own (a context element with the machine's fast path), so no
        // record grows with the answer.
        if (!enable || enable(m)) {
            int type = OX_CONTEXT;
            int sub = static_cast<int>(m->sub_type());
            ok = stream.route(type) && stream.route(sub) && m->routeFastPath(stream) && stream.endofrecord(FALSE);
        }
        m->machineLock().v();
        if (!ok) return 0;
    }
    return 1;
}

int MachineRouter::enableRoute(Element* element) const {
    auto* m = dynamic_cast<OxMachine*>(element);
    if (!m) return 1;
    return std::find(machines_.begin(), machines_.end(), m) != machines_.end() ? 1 : 0;
}
