// SIGTERM, SIGINT, SIGHUP and SIGQUIT as a request to stop. The handler only
// records the signal and writes one byte to a pipe; the IRC client's wait
// and the connection's waits watch the pipe's read end (WakeFd), so a signal
// that arrives just before a wait still wakes it, and once a stop is asked
// for no wait lasts.
//
// SIGHUP is a stop like the others: under the service manager the bot is
// started again and reads its settings anew. SIGQUIT is one too, rather than
// a core dump, which would hold the server password.
#pragma once

#include <string>

namespace bix {

class StopSignal {
 public:
  // Installs the handlers (with SA_RESTART, so work in hand is not cut
  // short). False with `err` set when the pipe cannot be made.
  static bool Install(std::string& err);
  // The signal that asked to stop first, 0 while none has.
  static int Requested();
  // Readable once a stop was asked for; -1 before Install.
  static int WakeFd();
};

}  // namespace bix
