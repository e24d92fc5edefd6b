// The byte-stream seam between the IRC client and the network: TLS in
// production, an in-memory pipe in tests. One reader and one writer, on the
// same thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bix {

class Transport {
 public:
  // What Read returns when nothing can be handed out yet (for TLS: part of a
  // record has arrived); wait again.
  static constexpr long kNothingYet = -2;

  enum class Wait {
    kReady,    // Read answers at once: bytes, the end of the stream or a failure
    kTimeout,  // the time ran out
    kWoken,    // `wake_fd` became readable, or a signal interrupted the wait
  };

  virtual ~Transport() = default;
  // Waits until Read would answer at once, for at most `timeout_ms` (< 0: no
  // limit), or until `wake_fd` (when >= 0) is readable. Bytes the transport
  // holds already count as ready.
  virtual Wait WaitReadable(int timeout_ms, int wake_fd) = 0;
  // Returns the count read (> 0); 0 when the peer ended the stream; -1 on
  // failure, with `err` set to the failure's text; kNothingYet when nothing
  // is there (only ever after WaitReadable said kReady).
  virtual long Read(char* buf, size_t len, std::string& err) = 0;
  // Writes all of `data` at once (one line is one write). False on failure,
  // with `err` set.
  virtual bool Write(std::string_view data, std::string& err) = 0;
  // Closes the connection; further reads and writes fail. Idempotent.
  virtual void Close() = 0;
};

}  // namespace bix
