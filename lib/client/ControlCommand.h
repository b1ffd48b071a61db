// The daemon-control side of the library: Control 71 to a machine's master (or, for purge, its schedd), the
// administrator and class checks of oxctl, the cluster's machine names, and the word splitting of the
// programs oxctl starts.
#pragma once

#include <vector>

#include "net/CtlParms.h"
#include "util/String.h"

class ApiProcess;
class OxConfig;

class ControlCommand {
  public:
    // Answers of send beside the master's own (0 accepted, -1 refused).
    static constexpr int kNoAnswer = -2;
    // Results of verifyConfig.
    enum Verify : int {
        kVerified = 0,
        kNoConfig = -1,
        kNoAdministrators = -2,
        kNotAdministrator = -3,
        kDceAdministrators = -4,
        kFileNotFound = -8,
    };
    // The status sendTransaction leaves after a request the daemon answered.
    enum Status : int { kAccepted = 0, kNoAuthority = -3 };

    // The command's control object: reads the configuration through the process object.
    explicit ControlCommand(const char* programName);
    // A request to one master at its stream port; mungeSocket empty: munged's default socket. sender is the
    // machine name the header gives (empty: this host's official name).
    ControlCommand(string host, int port, string mungeSocket, string sender = string());

    // The administrator check of the invoking user (its real uid): root, the Oxbar user or a name on
    // OXBAR_ADMIN. kNoConfig without a configuration, kNoAdministrators when OXBAR_ADMIN is empty;
    // kDceAdministrators under SEC_MECHANISM DCE, whose administrators this system cannot tell (its
    // daemons refuse to run with it); kFileNotFound when the MUNGE_SOCKET the configuration names does not
    // exist (missingFile() names it): no daemon could tell who asks, and the daemons refuse to start so.
    int verifyConfig();
    const string& missingFile() const { return missing_file_; }
    // Whether every class of params is one the cluster knows: a class stanza of that name, or a class the
    // machine stanza of one of hosts runs (flag 1, or hosts given), else of any machine. 1 when all are
    // known, 0 when one is not, -1 without a configuration, -2 with no class named.
    int verifyClasses(const CtlParms& params, int flag, const std::vector<string>& hosts);
    // Sends params as Control 71 to host's master (daemon 3) or schedd (daemon 1), at that machine's endpoint
    // (net/MachineEndpoints.h). Nonzero when the request was sent and answered; status() is then kAccepted,
    // or kNoAuthority when the daemon refused it.
    int sendTransaction(CtlParms& params, int daemon, const string& host);
    int status() const { return status_; }
    void setStatus(int s) { status_ = s; }
    // Why the last request was not answered (for diagnostics).
    const string& why() const { return why_; }

    // The configuration read, null when none could be.
    OxConfig* config() const;
    ApiProcess* process() const { return process_; }
    // This machine's name in the cluster.
    string localHost() const;
    // The master program (MASTER), else BIN + "/Oxbar_master".
    string masterProgram() const;
    // The directory of the Oxbar.cfg in use, for the master's -C option; empty when it is the default (/etc).
    string configDirectory() const;

    // The low-level exchange of the second constructor: 0 accepted, -1 refused, kNoAnswer (*why says why).
    int send(CtlParms& params, string* why);

    // Connect and read time-out of the exchange.
    void setTimeoutMs(int ms) { timeout_ms_ = ms; }

  private:
    ApiProcess* process_ = nullptr;
    string program_;
    string host_;
    int port_ = 0;
    string munge_socket_;
    string sender_;
    int timeout_ms_ = 30000;
    int status_ = 0;
    string why_;
    string missing_file_;
};

// The machines of the cluster: the machine stanzas of the administration file in name order. selection 1
// keeps those that run a daemon a master would start (a startd, a schedd or the central manager); 0 every
// one. Answers the count.
int getClusterMachineNames(std::vector<string>& names, int selection);
// The host name as the cluster knows it: a machine stanza's name unchanged, else the canonical name the
// resolver gives, else the name unchanged.
string formFullHostname(const string& host);
// Whether text may be handed to another program or host as one word: letters, digits, '.', '-', '_' and
// those of extra. Empty text never may.
bool safe_control_word(const string& text, const char* extra = "");

// A command text split at blanks into the words of an argument vector.
class ArgList {
  public:
    // Replaces the words with those of text; answers their count.
    int make(const string& text);
    void add(const string& word) { words_.push_back(word); }
    const std::vector<string>& words() const { return words_; }
    // The words as execv wants them: valid while the list lives unchanged; null-terminated.
    std::vector<char*> argv();

  private:
    std::vector<string> words_;
};
