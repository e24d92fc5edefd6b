/*
 * Works out how many bytes a line may take and shortens a message to fit. Sizes are measured on
 * what FormatIrcLine returns, less CR LF, so cleaning and the last parameter's colon are counted.
 * Tags stay outside that measure and are put back in front at the end.
 */
#include "bix/irc/line_fit.h"

#include <map>
#include <utility>

namespace bix::irc {
size_t LineBudget(size_t nick_len, size_t user_len, size_t host_len) {
  // ":" nick "!" user "@" host " ", then the line, then CR LF.
  const size_t prefix = 4 + nick_len + user_len + host_len;
  const size_t room = kMaxLineBytes - 2;
  // Compared first because the unsigned subtraction would wrap to a huge budget.
  return prefix >= room ? 0 : room - prefix;
}

bool IsRelayed(std::string_view command) {
  auto same = [command](std::string_view word) {
    if (command.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if ((command[i] | 0x20) != (word[i] | 0x20)) return false;
    }
    return true;
  };
  return same("privmsg") || same("notice");
}

bool KeepsText(const IrcMessage& m, size_t budget) {
  IrcMessage head;
  head.Command = m.Command;
  if (!m.Params.empty()) {
    head.Params.assign(m.Params.begin(), m.Params.end() - 1);
    std::string_view last = m.Params.back();
    // The first character: its lead byte and the continuation bytes after it.
    size_t first = last.empty() ? 0 : 1;
    while (first < last.size() && first < 4 &&
           (static_cast<unsigned char>(last[first]) & 0xC0) == 0x80) {
      ++first;
    }
    head.Params.emplace_back(last.substr(0, first));
  }
  return FormatIrcLine(head).size() - 2 <= budget;
}

std::string FitIrcLine(IrcMessage m, size_t budget, TextCut cut) {
  std::map<std::string, std::string> tags = std::move(m.Tags);
  m.Tags.clear();
  std::string line = FormatIrcLine(m);
  auto body = [&line] { return line.size() - 2; };
  while (body() > budget && !m.Params.empty()) {
    std::string& last = m.Params.back();
    // With a body of 520 and a budget of 500 the excess is 20: a 30-byte parameter is cut towards
    // 10 bytes, while a 20-byte one is removed and its predecessor becomes the last.
    const size_t excess = body() - budget;
    if (last.size() > excess) {
      size_t keep = cut(last, last.size() - excess);
      // A cut that keeps everything would make this loop endless, so the plain byte count replaces
      // it.
      if (keep >= last.size()) keep = last.size() - excess;
      last.resize(keep);
    } else {
      m.Params.pop_back();
    }
    line = FormatIrcLine(m);
  }
  // No parameters are left here, so the command itself is cut.
  if (body() > budget) {
    line.resize(Utf8Cut(std::string_view(line).substr(0, body()), budget));
    line.append("\r\n");
  }
  if (!tags.empty()) {
    IrcMessage only_tags;
    only_tags.Tags = std::move(tags);
    only_tags.Command = "X";
    std::string t = FormatIrcLine(only_tags);
    t.resize(t.size() - 3);  // "X\r\n"
    // Tags over their own limit are left out whole.
    if (t.size() <= kMaxClientTagBytes) line.insert(0, t);
  }
  return line;
}

}  // namespace bix::irc
