// Installed<T>: the one object of a kind that the process installs while it exists.
#pragma once

// A base of T (T derives from Installed<T>): the() answers the installed object, null when none is. The
// owner installs the object when it is ready and removes it before it goes; install and remove are not
// locked, so they run while no other thread asks (a daemon's construction and end).
template <class T>
class Installed {
  public:
    static T* the() { return the_; }
    static void install(T* object) { the_ = object; }
    // Removes the object when it is the one installed.
    static void remove(T* object) {
        if (the_ == object) the_ = nullptr;
    }

  protected:
    Installed() = default;
    ~Installed() = default;

  private:
    static inline T* the_ = nullptr;
};
