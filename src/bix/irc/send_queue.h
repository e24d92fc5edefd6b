// The lines that wait for the client's pacing: one queue per owner, served in
// turn.
//
// An owner is a number the writer hands in with each line; the queue gives it
// no meaning beyond telling owners apart (the bot hands in the record id of
// the command whose reply the line is). kConnection owns the lines written
// for the connection itself (the administrator's raw lines, the client's
// own): they go ahead of every other owner's, are never dropped and the
// bound does not count them.
//
// Pop takes the connection's front line while it has one, else the front
// line of the owner whose turn it is and puts that owner at the back of the
// turn, so one owner with many lines waiting delays each other owner by at
// most one line per turn; an owner's own lines keep their order. An owner
// with nothing waiting has no turn and takes no memory.
//
// The bound: when a Push makes more than `limit` lines of owners other than
// kConnection wait, the newest line of the owner with the most lines waiting
// is dropped (the line just pushed when its owner ties for the most), never
// another owner's.
//
// Single-threaded, like the client that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "bix/irc/irc_message.h"
#include "bix/irc/line_fit.h"

namespace bix::irc {

struct QueuedLine {
  IrcMessage Message;
  TextCut Cut = Utf8Cut;
};

class SendQueue {
 public:
  using Owner = uint64_t;
  static constexpr Owner kConnection = 0;

  explicit SendQueue(size_t limit) : limit_(limit) {}

  // Adds `line` at the end of `owner`'s lines. Returns the owner whose newest
  // line the bound dropped, or nothing when none was.
  std::optional<Owner> Push(Owner owner, QueuedLine line);
  // The front line of the owner whose turn it is. The queue must not be empty.
  QueuedLine Pop();
  void clear();

  bool empty() const { return size_ == 0; }
  // Lines waiting, the connection's included.
  size_t size() const { return size_; }
  // Lines waiting that the bound counts (every owner's but the connection's).
  size_t Bounded() const { return size_ - Waiting(kConnection); }
  // Lines waiting of one owner.
  size_t Waiting(Owner owner) const;
  // Lines dropped by the bound since the queue was made.
  uint64_t dropped() const { return dropped_; }

 private:
  void DropNewest(Owner owner);

  size_t limit_;
  std::unordered_map<Owner, std::deque<QueuedLine>> lines_;  // owners with lines waiting
  std::deque<Owner> turn_;  // each owner with lines waiting once, next turn first
  size_t size_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace bix::irc
