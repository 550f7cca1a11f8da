#pragma once
#include <signal.h>

#include <thread>
#include <utility>

namespace kelvane {

// Starts a thread that never takes the signals that end a run (Ctrl-C,
// SIGTERM, SIGHUP, SIGQUIT): they reach the thread that waits for them, never
// one in the middle of its I/O or of a name lookup.
template <class F>
std::thread StartQuietThread(F&& f) {
  sigset_t block, saved;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  std::thread t(std::forward<F>(f));
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return t;
}

}  // namespace kelvane
