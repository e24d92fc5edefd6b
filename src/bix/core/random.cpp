#include "bix/core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace bix {
namespace {

uint64_t Random64() {
  for (;;) {
    uint64_t v = 0;
    ssize_t n = getrandom(&v, sizeof v, 0);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
    // EINTR, or a short read before the pool is ready: try again.
  }
}

}  // namespace

uint64_t OsRandom::Below(uint64_t bound) {
  if (bound <= 1) return 0;
  // Reject the top partial block so every residue is equally likely.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);  // values >= limit are rejected
  for (;;) {
    uint64_t v = Random64();
    if (v < limit) return v % bound;
  }
}

uint64_t ScriptedRandom::Below(uint64_t bound) {
  bounds_.push_back(bound);
  if (values_.empty()) {
    std::fprintf(stderr, "ScriptedRandom: no value queued for bound %llu\n",
                 static_cast<unsigned long long>(bound));
    std::abort();
  }
  uint64_t v = values_.front();
  values_.pop_front();
  if (bound == 0 ? v != 0 : v >= bound) {
    std::fprintf(stderr, "ScriptedRandom: value %llu not below bound %llu\n",
                 static_cast<unsigned long long>(v), static_cast<unsigned long long>(bound));
    std::abort();
  }
  return v;
}

}  // namespace bix
