#include "host/system/stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pbxhost {
namespace {

// A signal handler can reach nothing but globals; this is the one the host
// has, and it only points at the flag that main owns.
std::atomic<StopFlag*> g_signal_target{nullptr};
static_assert(std::atomic<StopFlag*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int) {
  const int saved_errno = errno;
  if (StopFlag* flag = g_signal_target.load()) flag->Raise();
  errno = saved_errno;
}

}  // namespace

StopFlag::StopFlag() {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "stop pipe");
  }
}

StopFlag::~StopFlag() {
  close(pipe_[0]);
  close(pipe_[1]);
}

void StopFlag::Raise() {
  raised_.store(true);
  // The pipe holds the wake-up; a full pipe (raised many times) is as good.
  const char wake = 1;
  ssize_t ignored = write(pipe_[1], &wake, 1);
  (void)ignored;
}

void InstallStopSignals(StopFlag* flag) {
  g_signal_target.store(flag);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void UninstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  g_signal_target.store(nullptr);
}

}  // namespace pbxhost
