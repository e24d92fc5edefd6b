// Parse, write, parse again: the same message; no written line carries CR,
// LF or NUL before its final CR LF.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bix/irc/irc_message.h"

namespace {

bool Clean(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// True when no part holds a byte the writer drops, so writing loses nothing.
bool Writable(const bix::irc::IrcMessage& m) {
  for (const auto& [k, v] : m.Tags) {
    if (!Clean(k) || !Clean(v)) return false;
  }
  if (m.Prefix && (!Clean(m.Prefix->Name) || !Clean(m.Prefix->User) || !Clean(m.Prefix->Host)))
    return false;
  if (!Clean(m.Command)) return false;
  for (const auto& p : m.Params) {
    if (!Clean(p)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  bix::irc::IrcMessage m;
  std::string err;
  if (!bix::irc::ParseIrcLine(line, m, err)) return 0;
  std::string out = bix::irc::FormatIrcLine(m);
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) std::abort();
  std::string body = out.substr(0, out.size() - 2);
  if (!Clean(body)) std::abort();
  if (!Writable(m)) return 0;
  // A prefix without a name is not written, so it reads back empty.
  if (m.Prefix && m.Prefix->Name.empty()) m.Prefix = bix::irc::IrcPrefix{};
  // A command that begins with ":" right after a prefix that is not written,
  // or with "@" at the start of the line, reads back as a prefix or tags: the
  // writer keeps the command unchanged, so such a message has no line of its
  // own (the parser gives one only for odd input like "@t :@host :x").
  if (m.Prefix->Name.empty() && !m.Command.empty() && m.Command.front() == ':') return 0;
  if (m.Tags.empty() && !m.Command.empty() && m.Command.front() == '@') return 0;
  bix::irc::IrcMessage again;
  if (!bix::irc::ParseIrcLine(body, again, err)) std::abort();
  if (!(again == m)) std::abort();
  return 0;
}
