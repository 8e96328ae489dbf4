#include "base/process_exit.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

namespace camdrv::base {

namespace {

struct Hooks {
  std::mutex mu;
  std::deque<std::function<void()>> pending;
};

// Never destroyed: Exit may run while static destructors of an ordinary exit
// are under way.
Hooks& TheHooks() {
  static Hooks* h = new Hooks();
  return *h;
}

std::atomic<std::thread::id> exiting_thread{};

}  // namespace

void AddExitFlush(std::function<void()> f) {
  if (!f) return;
  Hooks& h = TheHooks();
  std::lock_guard lk(h.mu);
  h.pending.push_back(std::move(f));
}

namespace {

// Lets one thread through; any later caller waits for it to end the process.
void EnterExit() {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id none{};
  if (!exiting_thread.compare_exchange_strong(none, self) && none != self) {
    // Another thread is already leaving; it ends the process for both.
    for (;;) pause();
  }
}

void RunHooksAndFlush() {
  Hooks& h = TheHooks();
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard lk(h.mu);
      if (h.pending.empty()) break;
      f = std::move(h.pending.front());
      h.pending.pop_front();  // taken before it runs: it runs once
    }
    try {
      f();
    } catch (...) {
      // A failing hook must not keep the process alive or skip the others.
    }
  }
  try {
    // Streams that left stdio synchronisation keep buffers of their own.
    std::cout.flush();
    std::clog.flush();
  } catch (...) {
  }
  std::fflush(nullptr);
}

}  // namespace

void Exit(int status) {
  EnterExit();
  RunHooksAndFlush();
  _exit(status);
}

void ExitBySignal(int sig) {
  EnterExit();
  RunHooksAndFlush();
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);  // a signal whose default action does not end the process
}

}  // namespace camdrv::base
