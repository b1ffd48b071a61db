// EndedJobs: the jobs the daemon ended while a schedd's job list was on its way.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "thread/Semaphore.h"

// A schedd composes its answer to a send-all at its own time: a job that ended here after the request
// went out may still be in it as a live job, and filing that copy would bring the job back for good.
// Each request opens a window; ends are remembered only while some window is open, and forgotten once no
// open window is older than them. Thread-safe: a leaf lock guards it.
class EndedJobs {
  public:
    using Mark = uint64_t;

    // One send-all's window, from before its request is sent until its answer has been filed or dropped.
    class Window {
      public:
        explicit Window(EndedJobs& jobs) : jobs_(jobs), mark_(jobs.open()) {}
        ~Window() { jobs_.close(mark_); }
        Window(const Window&) = delete;
        Window& operator=(const Window&) = delete;
        Mark mark() const { return mark_; }

      private:
        EndedJobs& jobs_;
        Mark mark_;
    };

    EndedJobs();
    EndedJobs(const EndedJobs&) = delete;
    EndedJobs& operator=(const EndedJobs&) = delete;

    // The job left the daemon's job tree. Called under the tree's lock, so that a filing that looks the job
    // up under the same lock sees it either in the tree or here.
    void jobEnded(const std::string& id);
    // The job ended after the window of `mark` was opened.
    bool endedSince(const std::string& id, Mark mark);
    size_t remembered();

  private:
    Mark open();
    void close(Mark mark);

    Semaphore lock_;
    Mark last_ = 0;
    std::multiset<Mark> open_;
    std::unordered_map<std::string, Mark> ended_;
};
