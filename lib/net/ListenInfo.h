// Listening endpoints of a daemon: a TCP port or a local stream socket, each served by one listener thread.
#pragma once

#include <atomic>
#include <thread>

#include "util/String.h"

class Socket;

class ListenInfo {
public:
    // States of the listener: kListening while its thread accepts; a stop moves it to kStopping by one
    // compare-and-swap, so a listener is stopped once.
    enum State : int { kIdle = -1, kListening = 0, kStopped = 1, kStopping = 2 };

    ListenInfo() = default;
    virtual ~ListenInfo();
    ListenInfo(const ListenInfo&) = delete;
    ListenInfo& operator=(const ListenInfo&) = delete;

    // Closes the socket when there is one.
    virtual void close();
    // The identity text (for the log lines of the listener).
    virtual const string& identity();

    Socket* socket() const { return socket_; }
    // Takes ownership of socket (a previous one is closed and deleted).
    void setSocket(Socket* socket);

    int state() const { return state_.load(std::memory_order_acquire); }
    // Moves kListening to kStopping; true for the caller that made the change.
    bool beginStop();
    void setState(State s) { state_.store(s, std::memory_order_release); }

    // The listener thread (joined by stop).
    std::thread& thread() { return thread_; }

protected:
    Socket* socket_ = nullptr;
    string identity_;

private:
    std::atomic<int> state_{kIdle};
    std::thread thread_;
};

// A TCP listening port.
class InetListenInfo : public ListenInfo {
public:
    InetListenInfo() = default;
    explicit InetListenInfo(int port, const char* service = "") : port_(port), service_(service) {}
    ~InetListenInfo() override;

    // "port <n>", or "port <n> (<service>)" when the listener has a service name, unless an identity was set;
    // made once, so only after the port is bound.
    const string& identity() override;

    // The configured port; once listening, the port actually bound (the system's choice for port 0).
    int port() const { return port_; }
    void setPort(int port) { port_ = port; }
    const string& service() const { return service_; }
    void setService(const char* service) { service_ = service; }

private:
    int port_ = 0;
    string service_;
};

// A local stream socket.
class UnixListenInfo : public ListenInfo {
public:
    UnixListenInfo() = default;
    explicit UnixListenInfo(const char* path) : path_(path) {}
    ~UnixListenInfo() override;

    // "unix socket <path>" unless an identity was set.
    const string& identity() override;

    const string& path() const { return path_; }
    void setPath(const char* path) { path_ = path; }
    // Removes the socket file when this listener created it.
    void removeSocketFile();
    void setOwnsSocketFile(bool owns) { owns_file_ = owns; }

private:
    string path_;
    bool owns_file_ = false;
};
