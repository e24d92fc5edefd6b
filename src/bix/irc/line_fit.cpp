#include "bix/irc/line_fit.h"

#include <map>
#include <utility>

namespace bix::irc {
size_t LineBudget(size_t nick_len, size_t user_len, size_t host_len) {
  // ":" nick "!" user "@" host " ", then the line, then CR LF.
  const size_t prefix = 4 + nick_len + user_len + host_len;
  const size_t room = kMaxLineBytes - 2;
  return prefix >= room ? 0 : room - prefix;
}

std::string FitIrcLine(IrcMessage m, size_t budget, TextCut cut) {
  std::map<std::string, std::string> tags = std::move(m.Tags);
  m.Tags.clear();
  std::string line = FormatIrcLine(m);
  auto body = [&line] { return line.size() - 2; };
  while (body() > budget && !m.Params.empty()) {
    std::string& last = m.Params.back();
    const size_t excess = body() - budget;
    if (last.size() > excess) {
      size_t keep = cut(last, last.size() - excess);
      if (keep >= last.size()) keep = last.size() - excess;
      last.resize(keep);
    } else {
      m.Params.pop_back();
    }
    line = FormatIrcLine(m);
  }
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
    if (t.size() <= kMaxClientTagBytes) line.insert(0, t);
  }
  return line;
}

}  // namespace bix::irc
