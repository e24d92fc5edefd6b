// The IRC client's reader on any byte stream, cut into reads of any size: it
// hands the handler exactly the lines that a plain split at LF gives (CR and
// LF removed from the end, a last line without LF not delivered, a line
// longer than kMaxReadLine with its LF skipped), stops at the first line that
// does not parse with that line's error, and every line it writes, its own
// and the handler's, is one line of at most 512 bytes (its tags apart).
// Fuzzer inputs are short, so byte 1 puts a first line in front whose length
// lies around the skip bound (from 128 bytes under it to 127 over).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bix/irc/irc_client.h"
#include "support/memory_transport.h"

namespace {

bool OneLine(const std::string& w) {
  if (w.size() < 2 || w.compare(w.size() - 2, 2, "\r\n") != 0 ||
      w.find_first_of(std::string("\r\n\0", 3)) != w.size() - 2) {
    return false;
  }
  const size_t body = w[0] == '@' ? w.size() - w.find(' ') - 1 : w.size();
  return body <= bix::irc::kMaxLineBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: the most a read returns (1 to 255, or all at once for 0).
  const size_t chunk = data[0] == 0 ? size_t{1} << 20 : data[0];
  const size_t max = bix::irc::IrcClient::kMaxReadLine;
  const std::string head = "PRIVMSG #c :";
  std::string stream = head + std::string(max - 128 + data[1] - head.size() - 2, 'x') + "\r\n";
  stream.append(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<bix::irc::IrcMessage> want;
  std::string want_end = "EOF";
  for (size_t pos = 0;;) {
    const size_t lf = stream.find('\n', pos);
    if (lf == std::string::npos) break;
    if (lf + 1 - pos > max) {  // too long to keep: skipped
      pos = lf + 1;
      continue;
    }
    size_t len = lf - pos;
    while (len > 0 && (stream[pos + len - 1] == '\r' || stream[pos + len - 1] == '\n')) --len;
    bix::irc::IrcMessage m;
    std::string err;
    if (!bix::irc::ParseIrcLine(std::string_view(stream).substr(pos, len), m, err)) {
      want_end = err;
      break;
    }
    want.push_back(std::move(m));
    pos = lf + 1;
  }

  bix::testing::MemoryTransport conn;
  conn.Feed(stream);
  conn.SetReadChunk(chunk);
  std::vector<bix::irc::IrcMessage> got;
  bix::irc::IrcSettings settings{"vudo", "pa\rss", "bix", "bix"};
  settings.SendIntervalMs = 0;  // every reply written, none left waiting
  // The capability and SASL exchange takes whatever the server sends, too.
  settings.NegotiateCaps = true;
  settings.Sasl = {"vudo", "pw", false};
  bix::irc::IrcClient client(conn, settings,
                             [&](bix::irc::IrcClient& c, const bix::irc::IrcMessage& m) {
                               got.push_back(m);
                               if (m.Command == "PRIVMSG" && m.Params.size() >= 2) {
                                 bix::irc::IrcMessage r;
                                 r.Command = "PRIVMSG";
                                 r.Params = {m.Params[0], m.Params[1]};
                                 c.WriteMessage(r);
                               }
                             });
  const std::string end = client.Run();
  if (end != want_end || got != want) std::abort();
  for (const auto& w : conn.writes()) {
    if (!OneLine(w)) std::abort();
  }
  return 0;
}
