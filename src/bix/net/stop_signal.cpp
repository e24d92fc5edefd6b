/*
 * Turns four signals into a stored number to poll and a pipe to wait on. Install makes the pipe
 * before it sets the handlers, so the handler has somewhere to write from its first run.
 */
#include "bix/net/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace bix {
namespace {

volatile std::sig_atomic_t g_signal = 0;
int g_pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int sig) {
  // The write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  if (g_signal == 0) g_signal = sig;
  if (g_pipe[1] >= 0) {
    char b = 1;
    ssize_t ignored = ::write(g_pipe[1], &b, 1);  // full pipe: already readable
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

bool StopSignal::Install(std::string& err) {
  // A repeated Install keeps the pipe, so a descriptor from WakeFd stays valid.
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    err = std::string("stop signal pipe: ") + std::strerror(errno);
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      err = std::string("sigaction: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

int StopSignal::Requested() { return g_signal; }

int StopSignal::WakeFd() { return g_pipe[0]; }

}  // namespace bix
