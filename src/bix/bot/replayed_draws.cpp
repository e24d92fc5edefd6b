#include "bix/bot/replayed_draws.h"

namespace bix {

uint64_t ReplayedDraws::Below(uint64_t bound) {
  if (next_ < draws_.size()) {
    if (draws_[next_].Bound == bound) return draws_[next_++].Value;
    draws_.resize(next_);  // the run has gone another way: the rest are not its draws
  }
  const uint64_t value = source_.Below(bound);
  draws_.push_back(Draw{bound, value});
  next_ = draws_.size();
  return value;
}

void ReplayedDraws::NewCommand() {
  draws_.clear();
  next_ = 0;
}

void ReplayedDraws::Replay() { next_ = 0; }

}  // namespace bix
