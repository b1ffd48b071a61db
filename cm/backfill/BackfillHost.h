// What the backfill scheduler asks of the daemon object, so that it need not know it: the daemon implements
// it and installs it while it exists.
#pragma once

// the()'s null means the scheduler used outside a daemon; each caller then does what its comment says.
class BackfillHost {
  public:
    static BackfillHost* the() { return host_; }
    static void install(BackfillHost* host) { host_ = host; }
    // Removes the host when it is the one installed.
    static void remove(BackfillHost* host) {
        if (host_ == host) host_ = nullptr;
    }

    // A fast-path step arrived (set by transaction threads, read by the cycle); the cycle clears it.
    virtual bool fastPathArrived() const = 0;
    virtual void clearFastPathArrived() = 0;
    // MAX_TOP_DOGS in force.
    virtual int topDogLimit() const = 0;

  protected:
    ~BackfillHost() = default;

  private:
    static inline BackfillHost* host_ = nullptr;
};
