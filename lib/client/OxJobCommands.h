// The step requests of the user job commands to the central manager: hold (40), cancel (39), priority (38),
// favour a job (42) and favour a user (41); and the helpers those commands share.
#pragma once

#include <functional>
#include <memory>

#include "client/ApiProcess.h"
#include "net/UserParms.h"
#include "util/String.h"

class ConnectionHeader;
class Element;
class OxError;
class OxStream;
class Socket;

// One request to the central manager: the header, the record, one answered XDR int. The connection goes
// over the central manager's local socket when it runs on this host and COMM has its socket (and only when
// root or the Oxbar user serves it), else over its stream port with a MUNGE credential.
class OxCmRequest {
  public:
    // Results of sendTransaction.
    static constexpr int kSent = 1;
    static constexpr int kRefused = -1;
    static constexpr int kNotSent = 0;

    // Builds the process object (reading the configuration) for the program name.
    explicit OxCmRequest(const char* programName);
    virtual ~OxCmRequest() = default;

    // 0 when the configuration was read, else -1 (the caller reports 2512-023).
    int verifyConfig() const;
    ApiProcess* process() const { return process_; }
    // Why the last send failed (for the log of tests and diagnostics; the commands print their own texts).
    const string& why() const { return why_; }
    // The integer the daemon answered to the last request (0 before any answer came).
    int lastAnswer() const { return last_answer_; }

  protected:
    // Sends code with the record written by write; kSent for an answer of 0, kRefused for -1, kNotSent when
    // the daemon is not 2, the central manager cannot be reached or answered nothing.
    template <typename Record>
    int send(int code, Record& record, int daemon);

    // Sends code with the record (one element); read takes the answer from the stream (decoding) and its
    // result is the result. kNotSent when the request cannot be sent.
    int exchangeReading(int code, Element* record, const std::function<int(OxStream&)>& read);
    void setWhy(const string& why) { why_ = why; }
    // Sends code with the record and reads the one answered XDR int into *answer, whatever its value: kSent
    // when an answer came, else kNotSent.
    int exchangeAnswer(int code, CmdParms* record, int* answer);

  private:
    int exchange(int code, CmdParms* record);

    ApiProcess* process_;
    string program_;
    string why_;
    int last_answer_ = 0;
};

template <typename Record>
int OxCmRequest::send(int code, Record& record, int daemon) {
    if (daemon != OX_CM) {
        why_ = "these requests go to the central manager only";
        return kNotSent;
    }
    return exchange(code, &record);
}

class OxHoldCommand : public OxCmRequest {
  public:
    using OxCmRequest::OxCmRequest;
    // cluster: null or empty for the local cluster (another cluster goes through sendRemoteCommand).
    int sendTransaction(OxHoldParms& p, int daemon, const char* cluster);
};

class OxCancelCommand : public OxCmRequest {
  public:
    using OxCmRequest::OxCmRequest;
    int sendTransaction(OxCancelParms& p, int daemon, const char* cluster);
    // The flush of machines that went down: CleanMachCmd 21 with their names. The central manager answers
    // nothing (it serves administrators only); kSent once it has closed the connection, kNotSent when the
    // request could not be sent.
    int sendTransaction(const Vector<string>& hosts);
};

class OxPrioCommand : public OxCmRequest {
  public:
    using OxCmRequest::OxCmRequest;
    int sendTransaction(OxPrioParms& p, int daemon, const char* cluster);
};

class OxFavorjobCommand : public OxCmRequest {
  public:
    using OxCmRequest::OxCmRequest;
    int sendTransaction(OxFavorjobParms& p, int daemon);
};

class OxFavoruserCommand : public OxCmRequest {
  public:
    using OxCmRequest::OxCmRequest;
    int sendTransaction(OxFavoruserParms& p, int daemon);
};

// Connects to the schedd of this host: over its local socket in COMM when COMM is set and the socket lets
// this user in (it is the daemon user's alone unless the installation opened it) and is served by root or
// the Oxbar user, else over its stream port on this host's name with a MUNGE credential. header (its command
// set) gets the host and credential to send first. Null, with *why, when no connection could be made.
std::unique_ptr<Socket> connect_local_schedd(ApiProcess& p, ConnectionHeader* header, string* why);

// A library call's failure: an error object with text (one line) goes to *error (the previous one freed), or
// becomes the process's last error when error is null; answers rc.
int api_failure(OxError** error, int rc, const string& text);

// Non-zero when the invoking user (the real uid) administers the cluster: root, the Oxbar user, or a name
// on OXBAR_ADMIN of the process's configuration.
int user_is_ox_administrator(ApiProcess* process);
// Non-zero when name is this cluster's name (a cluster has one only under MULTICLUSTER).
int isThisMyLocalCluster(const char* name);
// Hands a record to another member cluster of the multicluster: it goes to that cluster's central manager
// (ClusterRoute.h) as the local request would go to this one's. The sender's result.
int sendRemoteCommand(OxHoldParms& p, const char* cluster);
int sendRemoteCommand(OxCancelParms& p, const char* cluster);
int sendRemoteCommand(OxPrioParms& p, const char* cluster);
