// ReplayedDraws: the game's randomness as a command sees it when it has to
// start again. A command that lost the write lock to another connection is
// run a second time from its first read (CommandPath); it must not get fresh
// draws then, or a draw whose outcome writes nothing (and so never loses the
// lock) would be kept more often than one whose outcome writes. So the
// draws of a command are kept, and the second run gets the same ones, in
// order, for as long as it asks with the same bounds; from the first other
// bound on it draws afresh.
//
// Wraps the source the game would draw from, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bix/core/random.h"

namespace bix {

class ReplayedDraws final : public RandomSource {
 public:
  explicit ReplayedDraws(RandomSource& source) : source_(source) {}

  uint64_t Below(uint64_t bound) override;

  // A new command: the draws kept so far are forgotten.
  void NewCommand();
  // The command starts again: its draws come back from the first.
  void Replay();

 private:
  struct Draw {
    uint64_t Bound;
    uint64_t Value;
  };
  RandomSource& source_;
  std::vector<Draw> draws_;
  size_t next_ = 0;  // the next draw to hand back; draws_.size(): draw afresh
};

}  // namespace bix
