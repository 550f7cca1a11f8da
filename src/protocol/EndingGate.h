#pragma once
// Steps that the process's end at once (a second Ctrl-C) must never see half
// done: a file named and listed for removal, a command started and its
// process group listed. That end runs in a signal handler on any thread, so
// both sides use only lock-free atomics and async-signal-safe calls.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace kelvane {

class CEndingGate {
 public:
  // A step under way: its thread takes no signal meanwhile (so an end in a
  // signal handler never interrupts it), and an end on another thread waits
  // for it. Once the end has begun, a step that would begin waits for the
  // end of the process instead, so nothing begins after the end has looked.
  class CStep {
   public:
    explicit CStep(CEndingGate& gate) : gate_(gate) {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &saved_);
      gate_.steps_.fetch_add(1);
      if (gate_.ending_.load()) {
        gate_.steps_.fetch_sub(1);
        for (;;) pause();  // every signal is blocked: only the process's end comes
      }
    }
    ~CStep() {
      gate_.steps_.fetch_sub(1);
      pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    CStep(const CStep&) = delete;
    CStep& operator=(const CStep&) = delete;

   private:
    CEndingGate& gate_;
    sigset_t saved_;
  };

  // For the end, safe in a signal handler: no step begins from now on, and
  // those under way on other threads, which end within a few system calls,
  // are waited for. One stuck in the kernel (a hung network share) is not
  // waited for beyond about two seconds.
  void Close() {
    ending_.store(true);
    const timespec tick{0, 1000000};
    for (int waited = 0; steps_.load() > 0 && waited < 2000; ++waited) nanosleep(&tick, nullptr);
  }

 private:
  std::atomic<int> steps_{0};
  std::atomic<bool> ending_{false};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

}  // namespace kelvane
