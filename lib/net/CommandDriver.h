// The command-table entry of a handler class: creates the handler on the connection, runs it, releases it.
#pragma once

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "net/TransAction.h"
#include "stream/OxStream.h"

namespace command_driver_detail {
constexpr uint64_t kRefsFlag = D_REFS;  // bit 33: reference counts
}  // namespace command_driver_detail

// CMD derives from InboundTransAction and is built as CMD(OxStream&, Machine*).
template <class CMD>
class CommandDriver {
public:
    // Answers 1 when the handler succeeded and the stream still holds its connection, else 0.
    static int run(OxStream& stream, Machine* machine, void* arg) {
        using namespace command_driver_detail;
        CMD* t = new CMD(stream, machine);
        t->get_ref(nullptr);
        dprintfx(kRefsFlag, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
                 static_cast<void*>(t), t->display_ref());
        t->setArgument(arg);
        if (machine) machine->transactionCounter().incrData(TransActionCounter::kTotalInTransactions);
        if (t->commandFilter() == 0) {
            // The re-execution loop, with the control lock given up after it (runOnConnection). A request
            // that never came is not handed to the handler: it counts as a failure.
            if (!t->runOnConnection()) t->setStatus(0);
        } else {
            // The handler does not run; its status stays as created (1), so an open connection answers 1.
            InboundTransAction::logFilterRefused();
        }
        int result;
        if (t->status() == 0) {
            if (machine) machine->transactionCounter().incrData(TransActionCounter::kFailedInTransactions);
            result = 0;
        } else {
            result = stream.get_fd() >= 0 ? 1 : 0;
        }
        dprintfx(kRefsFlag, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 static_cast<void*>(t), t->display_ref() - 1);
        t->rel_ref(nullptr);
        return result;
    }
};
