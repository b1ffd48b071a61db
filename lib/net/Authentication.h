// Authentication of the peer of a connection: a MUNGE credential on TCP, the kernel's peer credentials on the
// local socket. The result is the identity stored on the connection's stream.
#pragma once

#include <sys/types.h>

#include "util/String.h"

struct ConnectionHeader;
struct PeerIdentity;
class Socket;

// Asks munged (at socketPath; null or empty: munged's default socket) for a credential carrying payload.
// 0 with *cred set, -1 with *err.
int munge_encode_credential(const char* socketPath, const string& payload, string* cred, string* err);

// Has munged check cred. 0 with the uid, gid and payload it vouches for; -1 with *err (bad, expired or replayed
// credentials, munged unreachable).
int munge_decode_credential(const char* socketPath, const char* cred, uid_t* uid, gid_t* gid, string* payload,
                            string* err);

// The user name of uid; empty when the system does not know it.
string user_name_of(uid_t uid);

// Checks the header of a TCP connection: its credential must decode, its payload must be
// credential_payload(header.command, header.host) and its uid must have a user name. 0 with *peer set; -1 with
// *why saying what failed.
int authenticate_tcp_peer(const ConnectionHeader& header, const char* mungeSocket, PeerIdentity* peer,
                          string* why);

// The peer of a local-socket connection, from SO_PEERCRED. 0 with *peer set; -1 with *why.
int authenticate_local_peer(const Socket& socket, PeerIdentity* peer, string* why);

// For a command that connected to a daemon's local socket in COMM: the process that accepted must run as
// root or as oxbarUser, since anyone who could replace the socket would otherwise hear the request. 0, or -1
// with *why.
int check_local_daemon(const Socket& socket, const string& oxbarUser, string* why);
