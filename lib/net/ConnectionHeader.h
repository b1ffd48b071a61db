// The first record of every connection: command code, protocol version, sending machine, credential.
#pragma once

#include "stream/NetStream.h"
#include "util/String.h"

// Protocol version this build speaks.
constexpr int kProtocolVersion = 212;

struct ConnectionHeader {
    // Bounds on what a peer may send in a header (tighter than the general stream bounds).
    static constexpr unsigned kMaxHostBytes = 1024;
    static constexpr unsigned kMaxCredentialBytes = 8192;
    // The whole header travels as one record fragment of at most this many bytes (mark excluded).
    static constexpr unsigned kMaxHeaderBytes = 4 + 4 + 4 + kMaxHostBytes + 4 + kMaxCredentialBytes + 8;

    int command = -1;
    int version = kProtocolVersion;
    string host;        // the sending machine
    datum credential;   // a MUNGE credential on TCP; empty on the local socket

    // Writes the fields and ends the record (flushed). 1 on success.
    int encode(NetStream& s);
    // Reads the fields of the current record and moves the stream to the next record. 1 on success; 0 for a
    // short, malformed or oversized header, with *why saying what was wrong (nothing is logged).
    int decode(NetStream& s, string* why);

    // Checks the record mark that must open a connection (4 bytes): a last fragment of at most
    // kMaxHeaderBytes. 1 when it may be a header.
    static int plausibleMark(const unsigned char mark[4]);
};

// The credential payload that binds a MUNGE credential to its header: "<code> <host>".
string credential_payload(int command, const string& host);
