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
  return true;
}

}  // namespace bix::testing
