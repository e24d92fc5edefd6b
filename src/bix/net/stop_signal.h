// SIGTERM and SIGINT as a request to stop. The handler only records the
// signal and writes one byte to a pipe; the IRC client's wait watches the
// pipe's read end (WakeFd), so a signal that arrives just before the wait
// still wakes it.
#pragma once

#include <string>

namespace bix {

class StopSignal {
 public:
  // Installs the handlers (with SA_RESTART, so work in hand is not cut
  // short). False with `err` set when the pipe cannot be made.
  static bool Install(std::string& err);
  // The signal that asked to stop (SIGTERM or SIGINT), 0 while none has.
  static int Requested();
  // Readable once a stop was asked for; -1 before Install.
  static int WakeFd();
};

}  // namespace bix
