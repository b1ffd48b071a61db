// The active schedd list: the machines whose schedds are active, fetched from the resource manager and
// handed out to clients, each answer starting at another public schedd so that clients spread over them.
#pragma once

#include <atomic>
#include <vector>

#include "net/TransAction.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class OxStream;

// One schedd of the list.
struct ActiveSchedd {
    string name;
    bool isPublic = false;
};

// The list and its rotation. The list is replaced whole under the write lock; answers read it under the
// read lock. The rotation index moves under the read lock only (an atomic), so two concurrent requests may
// start at the same schedd.
class ActiveScheddList {
public:
    ActiveScheddList();
    // Replaces the list (same elements, same order).
    void set(const std::vector<ActiveSchedd>& list);
    // The names of the public schedds, from the one after the last start, cyclically; empty (and the next
    // answer starts at position 0) when there is none.
    std::vector<string> activePublicSchedds();
    int size();
    int rotationIndex() const { return index_.load(); }

private:
    Semaphore lock_;  // "active schedd list", stands alone
    std::vector<ActiveSchedd> list_;
    std::atomic<int> index_{-1};
};

// The request interval after a firing: doubled from 5 s up to 600 s.
int next_schedd_list_interval(int ms);

// GetActiveSchedds (14): an empty request; the reply is a sequence of string elements ended by an integer
// element. Known machines replace the list when at least one came; a decode failure keeps the list.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
public:
    // public_of tells whether a machine's schedd is public (its stanza's schedd_host).
    GetActiveScheddsOutboundTransaction(ActiveScheddList& list, bool (*known)(const string&),
                                        bool (*public_of)(const string&));
    void do_command() override;
    // Never resent.
    int reInit(int) override { return 0; }
    // Reads the reply from stream (decoding). Answers the last decode result.
    int readReply(OxStream& stream);

private:
    ActiveScheddList& list_;
    bool (*known_)(const string&);
    bool (*public_of_)(const string&);
};

// GetScheddListTx (15): one array of host names, then the end of the record.
int write_schedd_list(OxStream& stream, const std::vector<string>& names);
