// One IRC message, as received and as written.
//
//   @aaa=bbb;ccc :nick!user@host PRIVMSG #chan :hello world\r\n
//   \_________/  \____________/ \_____/ \___________________/
//      Tags         Prefix      Command   Params (#chan, "hello world")
//
// Parsing and writing are pure functions with no state; any thread may call
// them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bix::irc {

struct IrcPrefix {
  std::string Name;  // nick or server name
  std::string User;
  std::string Host;
  bool operator==(const IrcPrefix&) const = default;
};

struct IrcMessage {
  std::map<std::string, std::string> Tags;  // IRCv3 tags, unescaped
  std::optional<IrcPrefix> Prefix;          // always set on received messages
  std::string Command;                      // upper-cased on receipt
  std::vector<std::string> Params;          // trailing parameter last
  bool operator==(const IrcMessage&) const = default;
};

// Parses one line whose CR and LF ending has been removed. On failure returns
// false and sets `err` to one of the client's four error texts; `out` is then
// unspecified.
bool ParseIrcLine(std::string_view line, IrcMessage& out, std::string& err);

// Writes the message as one line, CR LF included. CR, LF and NUL bytes never
// appear inside the line: they are dropped from every tag, the prefix, the
// command and every parameter.
std::string FormatIrcLine(const IrcMessage& m);

}  // namespace bix::irc
