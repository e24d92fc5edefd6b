#include "bix/irc/send_queue.h"

#include <algorithm>
#include <utility>

namespace bix::irc {

std::optional<SendQueue::Owner> SendQueue::Push(Owner owner, QueuedLine line) {
  std::deque<QueuedLine>& mine = lines_[owner];
  // Tested before the line goes in: an owner already waiting has its turn, and a second entry
  // would serve it twice a round.
  if (mine.empty()) turn_.push_back(owner);
  mine.push_back(std::move(line));
  ++size_;
  if (owner == kConnection || Bounded() <= limit_) return std::nullopt;

  // The longest queue loses its newest line; the one just pushed to wins a
  // tie, then the owner whose turn comes first.
  Owner longest = owner;
  size_t most = mine.size();
  for (Owner o : turn_) {
    if (o == kConnection) continue;
    const size_t n = lines_[o].size();
    if (n > most) {
      longest = o;
      most = n;
    }
  }
  // When the pusher's only line goes, its map entry goes too, so `mine` must not be used after
  // this.
  DropNewest(longest);
  return longest;
}

void SendQueue::DropNewest(Owner owner) {
  auto it = lines_.find(owner);
  it->second.pop_back();
  --size_;
  ++dropped_;
  if (it->second.empty()) {
    lines_.erase(it);
    turn_.erase(std::find(turn_.begin(), turn_.end(), owner));
  }
}

QueuedLine SendQueue::Pop() {
  // The connection's lines go ahead of every turn.
  auto it = lines_.find(kConnection);
  const bool first = it != lines_.end();
  if (!first) {
    it = lines_.find(turn_.front());
    turn_.pop_front();
  }
  QueuedLine line = std::move(it->second.front());
  it->second.pop_front();
  --size_;
  if (it->second.empty()) {
    lines_.erase(it);
    if (first) turn_.erase(std::find(turn_.begin(), turn_.end(), kConnection));
  } else if (!first) {
    turn_.push_back(it->first);
  }
  return line;
}

void SendQueue::clear() {
  lines_.clear();
  turn_.clear();
  size_ = 0;
}

size_t SendQueue::Waiting(Owner owner) const {
  auto it = lines_.find(owner);
  return it == lines_.end() ? 0 : it->second.size();
}

}  // namespace bix::irc
