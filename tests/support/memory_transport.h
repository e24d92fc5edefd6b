// An in-memory Transport: reads hand out the bytes the test queued (then the
// end of the stream, or a read error), writes are recorded one per call.
#pragma once

#include <string>
#include <vector>

#include "bix/net/transport.h"

namespace bix::testing {

class MemoryTransport final : public Transport {
 public:
  // Bytes the next reads return, in order.
  void Feed(const std::string& bytes) { input_ += bytes; }
  // After the queued bytes: a read failure with this text instead of the end.
  void FailReadsWith(const std::string& err) { read_error_ = err; }
  // Every write from now on fails with this text.
  void FailWritesWith(const std::string& err) { write_error_ = err; }
  // Each successful Write call, as written.
  const std::vector<std::string>& writes() const { return writes_; }
  void ClearWrites() { writes_.clear(); }
  // The writes with their CR LF removed.
  std::vector<std::string> Lines() const;
  bool closed() const { return closed_; }
  // At most this many bytes per Read (tests split lines across reads).
  void SetReadChunk(size_t n) { chunk_ = n; }

  long Read(char* buf, size_t len, std::string& err) override;
  bool Write(std::string_view data, std::string& err) override;
  void Close() override { closed_ = true; }

 private:
  std::string input_;
  size_t pos_ = 0;
  size_t chunk_ = 1 << 20;
  std::string read_error_;
  std::string write_error_;
  std::vector<std::string> writes_;
  bool closed_ = false;
};

}  // namespace bix::testing
