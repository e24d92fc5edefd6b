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
  virtual ~Transport() = default;
  // Blocks until bytes arrive. Returns the count read (> 0); 0 when the peer
  // ended the stream; -1 on failure, with `err` set to the failure's text.
  virtual long Read(char* buf, size_t len, std::string& err) = 0;
  // Writes all of `data` at once (one line is one write). False on failure,
  // with `err` set.
  virtual bool Write(std::string_view data, std::string& err) = 0;
  // Closes the connection; further reads and writes fail. Idempotent.
  virtual void Close() = 0;
};

}  // namespace bix
