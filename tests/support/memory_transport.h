// An in-memory Transport: reads hand out the bytes the test queued (then the
// end of the stream, or a read error), writes are recorded one per call.
//
// With a ManualClock it also plays time: bytes fed for a later moment arrive
// when the client's wait reaches it, and a wait with nothing to come moves
// the clock by its whole timeout, so a test runs hours of a conversation
// without sleeping.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bix/net/monotonic_clock.h"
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
  // Forgets the writes recorded so far and their times (and the memory they
  // took, for long runs).
  void ClearWrites() {
    writes_ = {};
    write_times_ = {};
  }
  // The writes with their CR LF removed.
  std::vector<std::string> Lines() const;
  bool closed() const { return closed_; }
  // At most this many bytes per Read (tests split lines across reads).
  void SetReadChunk(size_t n) { chunk_ = n; }

  // Time: the clock the client runs on (the test owns it).
  void SetClock(ManualClock* clock) { clock_ = clock; }
  // Bytes that arrive when the clock reaches `at_ms` (in the order fed).
  void FeedAt(int64_t at_ms, const std::string& bytes) { later_.emplace_back(at_ms, bytes); }
  // The stream does not end after the input: waits run out instead, until
  // the client gives up (or waits without a limit, which then ends it).
  void StayOpen() { stay_open_ = true; }
  // Called at the start of every wait; true ends the wait as woken (a test
  // asks the client to stop here, as a signal would).
  void OnWait(std::function<bool()> f) { on_wait_ = std::move(f); }
  // The clock's time of each write, in order (0 without a clock).
  const std::vector<int64_t>& write_times() const { return write_times_; }

  Wait WaitReadable(int timeout_ms, int wake_fd) override;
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
  std::vector<int64_t> write_times_;
  bool closed_ = false;
  ManualClock* clock_ = nullptr;
  std::deque<std::pair<int64_t, std::string>> later_;
  bool stay_open_ = false;
  std::function<bool()> on_wait_;
};

}  // namespace bix::testing
