// Listening endpoints: identity texts, closing and destruction.
#include "net/ListenInfo.h"

#include <unistd.h>

#include "net/Socket.h"

ListenInfo::~ListenInfo() {
    if (thread_.joinable()) thread_.join();
    if (socket_) {
        socket_->close();
        delete socket_;
        socket_ = nullptr;
    }
}

void ListenInfo::close() {
    if (socket_) socket_->close();
}

const string& ListenInfo::identity() { return identity_; }

void ListenInfo::setSocket(Socket* socket) {
    if (socket_ && socket_ != socket) delete socket_;
    socket_ = socket;
}

bool ListenInfo::beginStop() {
    int expected = kListening;
    return state_.compare_exchange_strong(expected, kStopping, std::memory_order_acq_rel);
}

InetListenInfo::~InetListenInfo() = default;

const string& InetListenInfo::identity() {
    if (identity_.empty()) {
        identity_ += "port ";
        identity_ += port_;
        // A daemon with several ports says which is which (tests read the bound ports from these lines).
        if (!service_.empty()) identity_ += string::format(" (%s)", service_.c_str());
    }
    return identity_;
}

UnixListenInfo::~UnixListenInfo() { removeSocketFile(); }

const string& UnixListenInfo::identity() {
    if (identity_.empty()) {
        identity_ += "unix socket ";
        identity_ += path_;
    }
    return identity_;
}

void UnixListenInfo::removeSocketFile() {
    if (owns_file_ && !path_.empty()) ::unlink(path_.c_str());
    owns_file_ = false;
}
