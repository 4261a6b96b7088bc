#include "mcp/termination_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace tarnwick::mcp {

namespace {

std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(int)>& Hook() {
  static std::function<void(int)> hook;
  return hook;
}

bool StartsIgnored(int signal_number) {
  struct sigaction current {};
  return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

[[noreturn]] void EndBySignal(int signal_number) {
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  // Not reached: the default action of both signals ends the process.
  _exit(128 + signal_number);
}

}  // namespace

void WatchTerminationSignals() {
  sigset_t watched;
  sigemptyset(&watched);
  for (int signal_number : {SIGTERM, SIGINT}) {
    if (!StartsIgnored(signal_number)) sigaddset(&watched, signal_number);
  }
  if (!sigismember(&watched, SIGTERM) && !sigismember(&watched, SIGINT)) return;
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  std::thread([watched] {
    int signal_number = 0;
    while (sigwait(&watched, &signal_number) != 0) {
    }
    {
      std::lock_guard lock(HookMutex());
      if (Hook()) Hook()(signal_number);
      // The mutex stays held: a later SetTerminationHook must not return
      // while the process is about to end.
      EndBySignal(signal_number);
    }
  }).detach();
}

void SetTerminationHook(std::function<void(int)> hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

}  // namespace tarnwick::mcp
