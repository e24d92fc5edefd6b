// The IRC client's reader on any byte stream, cut into reads of any size: it
// hands the handler exactly the lines that a plain split at LF gives (CR and
// LF removed from the end, a last line without LF not delivered), stops at
// the first line that does not parse with that line's error, and every line
// it writes, its own and the handler's, is one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bix/irc/irc_client.h"
#include "support/memory_transport.h"

namespace {

bool OneLine(const std::string& w) {
  return w.size() >= 2 && w.compare(w.size() - 2, 2, "\r\n") == 0 &&
         w.find_first_of(std::string("\r\n\0", 3)) == w.size() - 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Byte 0: the most a read returns (1 to 255, or all at once for 0).
  const size_t chunk = data[0] == 0 ? size_t{1} << 20 : data[0];
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<bix::irc::IrcMessage> want;
  std::string want_end = "EOF";
  for (size_t pos = 0;;) {
    const size_t lf = stream.find('\n', pos);
    if (lf == std::string::npos) break;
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
  bix::irc::IrcClient client(conn, {"vudo", "pa\rss", "bix", "bix"},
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
