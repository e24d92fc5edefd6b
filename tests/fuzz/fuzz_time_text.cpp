// The time text reader on any text: never crashes; whatever it reads writes
// back to a text that reads as the same instant.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bix/store/time_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  bix::store::Time t = bix::store::ParseTimeText(text);
  bix::store::Time back = bix::store::ParseTimeText(bix::store::FormatTimeText(t));
  if (back.UnixSec != t.UnixSec || back.Nsec != t.Nsec) std::abort();
  return 0;
}
