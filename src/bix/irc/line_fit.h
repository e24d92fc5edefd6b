// Lines that fit: IRC allows 512 bytes per line, CR LF included. A server that
// relays a PRIVMSG or NOTICE to others puts ":nick!user@host " in front of
// it, so the bot keeps those short enough for the relayed copy to fit as well;
// every other line (PONG, JOIN, QUIT, registration) only has to fit itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bix/core/utf8_cut.h"
#include "bix/irc/irc_message.h"

namespace bix::irc {

// The limit of one line, CR LF included.
inline constexpr size_t kMaxLineBytes = 512;
// Until the bot has seen its own prefix (its JOIN echo or numeric 396) it
// assumes the longest the server may show: its user name as sent with a "~"
// in front (no ident) but at least this many bytes (an ident answer, or a
// server's USERLEN), and a host of this many bytes (HOSTLEN of the common
// servers is 63 or 64).
inline constexpr size_t kUserBound = 16;
inline constexpr size_t kHostBound = 64;
// The most tag data a client may send ("@", the tags and their blank).
inline constexpr size_t kMaxClientTagBytes = 4096;

// The most bytes a line that is never relayed may have before its CR LF.
inline constexpr size_t kUnrelayedBudget = kMaxLineBytes - 2;

// The most bytes a line may have before its CR LF when the server relays it
// with the prefix ":nick!user@host ".
size_t LineBudget(size_t nick_len, size_t user_len, size_t host_len);

// True for the commands a server relays to others with the sender's prefix:
// PRIVMSG and NOTICE, in any case.
bool IsRelayed(std::string_view command);

// True when the message, cut to `budget`, still carries its last parameter
// with at least its first character (a message without parameters: when the
// command fits). Tags are not counted.
bool KeepsText(const IrcMessage& m, size_t budget);

// Where a text that must be cut ends: a length <= limit. Utf8Cut by default.
using TextCut = size_t (*)(std::string_view text, size_t limit);

// The message as one line (CR LF included) whose part after the tags is at
// most `budget` bytes before CR LF: the last parameter is cut (at the place
// `cut` chooses); when that is not enough, parameters are dropped from the
// end, and a line still too long is cut at a character boundary. Tags go
// along only when they fit kMaxClientTagBytes.
std::string FitIrcLine(IrcMessage m, size_t budget, TextCut cut = Utf8Cut);

}  // namespace bix::irc
