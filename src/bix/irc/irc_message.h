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

// Parses one line whose CR and LF ending has been removed. Words are split at
// runs of spaces (a tab is part of a word); the text after the first " :" is
// the last parameter, unchanged. Tag values are unescaped; tag items without a
// key are skipped; of two tags with one key the last wins. `Prefix` is always
// set, with empty fields when the line has none.
//
// On failure returns false and sets `err` to one of the four texts
//   "irc: Cannot parse zero-length message"
//   "irc: No message data after tags"
//   "irc: No message data after prefix"
//   "irc: Missing message command"   (also for "@tags " with nothing after)
// `out` is then unspecified.
bool ParseIrcLine(std::string_view line, IrcMessage& out, std::string& err);

// Writes the message as one line, CR LF included: "@tags " when there are
// tags (sorted by key; a key alone when the value is empty), ":name!user@host "
// when the prefix has a name, the command unchanged, the parameters; the last
// parameter goes after " :" when it is empty, contains a space or begins with
// ":".
//
// CR, LF and NUL never appear inside the line: tag values escape CR and LF as
// IRCv3 says and drop NUL; the prefix, the command and every parameter drop
// all three. Tag keys also drop space, ";" and "=" (and a key left empty
// drops its tag), since those would change the line's structure.
std::string FormatIrcLine(const IrcMessage& m);

}  // namespace bix::irc
