#include "bix/core/random.h"

#include <sys/random.h>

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

}  // namespace bix
