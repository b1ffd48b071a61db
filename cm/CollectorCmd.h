// The machine and daemon reports that arrive on the collector port, and the daemon control reports.
#pragma once

#include "cm/orders/StandInCommand.h"
#include "net/TransAction.h"
#include "stream/NetStream.h"
#include "util/Ref.h"

class cmMachine;

inline constexpr char kColLocalTag[] = "ColLocalTransaction";

// Base of the collector-port reports. Each runs with the cmMachine of the connection's peer, which only a
// daemon (root or the Oxbar user) of a configured machine has; the others are refused.
class InboundColTransAction : public InboundTransAction {
public:
    InboundColTransAction(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}

    // Marks the peer's machine as reported (bit 0x200), except for RemoteScheddReset (180).
    void log_trans_start() override;

protected:
    cmMachine* cmmachine() const;
    // True when the peer may report about its machine: a daemon peer with its machine record. Otherwise
    // logs one refusal line naming what and fails the transaction.
    bool acceptReport(const char* what);
    // Reads the report's byte buffer; on failure logs the line (a format with one %s, the machine).
    bool receiveBuffer(datum& buffer, const char* failure);
};

// The second stage of a collector report: runs on the machine's local queue and applies the stored
// buffer. Owns the buffer; holds a reference on the machine. A failed run is not tried again.
class ColLocalTransaction : public OutboundTransAction {
public:
    ColLocalTransaction(int command, cmMachine* machine, datum&& buffer);
    ~ColLocalTransaction() override;

    int reInit(int) override { return 0; }
    cmMachine* target() const { return target_.get(); }
    const datum& buffer() const { return buffer_; }

protected:
    // Releases the stored bytes once they are applied.
    void releaseBuffer() { buffer_.clear(); }

    Ref<cmMachine, kColLocalTag> target_;
    datum buffer_;
};

// StartdInfo 20: stores the startd's record and has the machine's local queue apply it.
class StartdInfoInboundTransaction : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void set_thread_control() override;
    void do_command() override;
};

class StartdInfoLocalTransaction : public ColLocalTransaction {
public:
    StartdInfoLocalTransaction(cmMachine* machine, datum&& buffer)
        : ColLocalTransaction(20, machine, std::move(buffer)) {}
    void set_thread_control() override;
    void do_command() override;
};

// ScheddInfo 19: stores the schedd's record, has the local queue apply it and answers the fair-share
// interval to peers of version 130 and later.
class ScheddInfoInboundTransaction : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void set_thread_control() override;
    void do_command() override;
};

class ScheddInfoLocalTransaction : public ColLocalTransaction {
public:
    ScheddInfoLocalTransaction(cmMachine* machine, datum&& buffer)
        : ColLocalTransaction(19, machine, std::move(buffer)) {}
    void do_command() override;
};

// ScheddInfo 23: the schedd's record read and applied at once.
class ScheddInfoCommand : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};

// SendAllAdapters 120: stores the startd's record with its adapters, has the local queue apply them and
// answers the cluster settings to peers of version 91 and later.
class SendAllAdaptersInboundTransaction : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void set_thread_control() override;
    void do_command() override;
};

class SendAllAdaptersLocalTransaction : public ColLocalTransaction {
public:
    SendAllAdaptersLocalTransaction(cmMachine* machine, datum&& buffer)
        : ColLocalTransaction(120, machine, std::move(buffer)) {}
    void set_thread_control() override;
    void do_command() override;
};

// SendHeartbeatStatus 206: a region manager's heartbeat status of its region's machines, acknowledged and
// applied on the reporting machine's local queue (cm/HeartbeatStatus.cpp).
class HeartbeatStatusInboundTransaction : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void set_thread_control() override;
    void do_command() override;
};

// The daemon control reports.
#include "cm/transactions/ControlReports.h"
