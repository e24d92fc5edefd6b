/*
 * Simulates waiting, reading and writing on a connection with in-memory queues. WaitReadable moves
 * bytes that have come due from later_ to input_ and is what advances the clock; Read only drains
 * input_ from pos_, so it does not see later bytes until a wait has fetched them.
 */
#include "support/memory_transport.h"

#include <algorithm>
#include <cstring>

namespace bix::testing {

std::vector<std::string> MemoryTransport::Lines() const {
  std::vector<std::string> out;
  for (const auto& w : writes_) {
    std::string s = w;
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0) s.resize(s.size() - 2);
    out.push_back(s);
  }
  return out;
}

Transport::Wait MemoryTransport::WaitReadable(int timeout_ms, int) {
  // Runs before any state is looked at, so what the hook feeds or closes counts in this same wait.
  if (on_wait_ && on_wait_()) return Wait::kWoken;
  if (closed_ || pos_ < input_.size()) return Wait::kReady;
  if (!later_.empty()) {
    const int64_t now = clock_ != nullptr ? clock_->NowMs() : 0;
    const int64_t at = later_.front().first;
    // With now 1000 and a timeout of 500, bytes due at 1400 set the clock to 1400 and are ready;
    // bytes due at 1600 leave it at 1500 with a timeout. Overdue bytes never turn the clock back.
    if (clock_ == nullptr || timeout_ms < 0 || at <= now + timeout_ms) {
      if (clock_ != nullptr) clock_->Set(std::max(now, at));
      input_ += later_.front().second;
      later_.pop_front();
      return Wait::kReady;
    }
    clock_->Advance(timeout_ms);
    return Wait::kTimeout;
  }
  // Nothing more will come: the end, unless the test keeps the stream open
  // and the client waits with a limit.
  if (!stay_open_ || clock_ == nullptr || timeout_ms < 0) return Wait::kReady;
  clock_->Advance(timeout_ms);
  return Wait::kTimeout;
}

long MemoryTransport::Read(char* buf, size_t len, std::string& err) {
  if (closed_) {
    err = "use of closed connection";
    return -1;
  }
  if (pos_ >= input_.size()) {
    if (!read_error_.empty()) {
      err = read_error_;
      return -1;
    }
    return 0;
  }
  size_t n = std::min({len, chunk_, input_.size() - pos_});
  std::memcpy(buf, input_.data() + pos_, n);
  pos_ += n;
  if (pos_ == input_.size()) {  // keep memory flat for feeds of many MB
    input_.clear();
    input_.shrink_to_fit();
    pos_ = 0;
  }
  return static_cast<long>(n);
}

bool MemoryTransport::Write(std::string_view data, std::string& err) {
  if (closed_) {
    err = "use of closed connection";
    return false;
  }
  if (!write_error_.empty()) {
    err = write_error_;
    return false;
  }
  writes_.emplace_back(data);
  write_times_.push_back(clock_ != nullptr ? clock_->NowMs() : 0);
  return true;
}

}  // namespace bix::testing
