/*
 * Turns a received line into an IrcMessage and an IrcMessage back into a line, keeping no state
 * between calls. Parsing peels the tags and then the prefix off the front of a view of the line,
 * then splits the rest into the command and its parameters. Writing appends the same pieces in the
 * same order to one string, through helpers that remove or escape the bytes that would end the
 * line early. Tags and the prefix are cut back off when cleaning leaves no key or name.
 */
#include "bix/irc/irc_message.h"

namespace bix::irc {
namespace {

// The length is given because the literal contains a NUL, at which a view made from the pointer
// alone would stop, leaving CR and LF only.
constexpr std::string_view kLineBreaks("\r\n\0", 3);

// Undoes AppendTagValue in one pass, so a character made by one escape is never read as the start
// of another: the three characters \\s give a backslash and an s, not a space.
void UnescapeTagValue(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == in.size()) break;  // a lone backslash at the end is dropped
    switch (in[i]) {
      case ':':
        out.push_back(';');
        break;
      case 's':
        out.push_back(' ');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      default:  // "\\" gives "\", any other escaped character is itself
        out.push_back(in[i]);
        break;
    }
  }
}

// "key=value;key2;..." into `tags`. Items without a key carry nothing and are
// skipped; of two items with one key the last wins.
void ParseTags(std::string_view part, std::map<std::string, std::string>& tags) {
  while (!part.empty()) {
    size_t semi = part.find(';');
    std::string_view item = part.substr(0, semi);
    part = semi == std::string_view::npos ? std::string_view() : part.substr(semi + 1);
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    if (key.empty()) continue;
    // A repeated key finds its earlier entry here, so both branches below must overwrite it:
    // "a=1;a" leaves a with an empty value, not 1.
    std::string& value = tags[std::string(key)];
    if (eq == std::string_view::npos) {
      value.clear();
    } else {
      UnescapeTagValue(item.substr(eq + 1), value);
    }
  }
}

// Takes the host off first, so a "!" after the first "@" stays in the host. A server name with
// neither mark becomes Name alone. User and Host are not touched when their mark is absent, so `p`
// has to arrive empty.
void ParsePrefix(std::string_view part, IrcPrefix& p) {
  size_t at = part.find('@');
  if (at != std::string_view::npos) {
    p.Host.assign(part.substr(at + 1));
    part = part.substr(0, at);
  }
  size_t bang = part.find('!');
  if (bang != std::string_view::npos) {
    p.User.assign(part.substr(bang + 1));
    part = part.substr(0, bang);
  }
  p.Name.assign(part);
}

void AppendUpper(std::string_view word, std::string& out) {
  out.reserve(word.size());
  for (char c : word) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
}

// Appends `s` without its CR, LF and NUL bytes.
void AppendClean(std::string_view s, std::string& out) {
  size_t bad = s.find_first_of(kLineBreaks);
  if (bad == std::string_view::npos) {
    out.append(s);
    return;
  }
  for (char c : s) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
}

// A key may not carry the bytes that delimit tags or end the line.
void AppendTagKey(std::string_view key, std::string& out) {
  for (char c : key) {
    if (c != '\r' && c != '\n' && c != '\0' && c != ' ' && c != ';' && c != '=') out.push_back(c);
  }
}

void AppendTagValue(std::string_view value, std::string& out) {
  for (char c : value) {
    switch (c) {
      case ';':
        out.append("\\:");
        break;
      case ' ':
        out.append("\\s");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\0':  // no escape exists for NUL
        break;
      default:
        out.push_back(c);
        break;
    }
  }
}

}  // namespace

bool ParseIrcLine(std::string_view line, IrcMessage& out, std::string& err) {
  out.Tags.clear();
  // A caller may reuse `out`, so emplace() replaces an earlier prefix with an empty one, which
  // ParsePrefix needs.
  out.Prefix.emplace();
  out.Command.clear();
  out.Params.clear();
  if (line.empty()) {
    err = "irc: Cannot parse zero-length message";
    return false;
  }
  if (line.front() == '@') {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) {
      err = "irc: No message data after tags";
      return false;
    }
    // The first byte is "@", so sp is at least 1 and sp - 1 cannot wrap.
    ParseTags(line.substr(1, sp - 1), out.Tags);
    line.remove_prefix(sp + 1);
  }
  if (!line.empty() && line.front() == ':') {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) {
      err = "irc: No message data after prefix";
      return false;
    }
    ParsePrefix(line.substr(1, sp - 1), *out.Prefix);
    line.remove_prefix(sp + 1);
  }
  // The text is cut off before the split so that its spaces survive: "PRIVMSG #c :a  b" gives the
  // parameters "#c" and "a  b". A colon inside a word, as in "a:b", has no space before it and
  // starts no text.
  size_t trailing = line.find(" :");
  std::string_view words = line.substr(0, trailing);
  bool have_command = false;
  size_t i = 0;
  while (i < words.size()) {
    if (words[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = words.find(' ', i);
    if (end == std::string_view::npos) end = words.size();
    std::string_view word = words.substr(i, end - i);
    if (have_command) {
      out.Params.emplace_back(word);
    } else {
      AppendUpper(word, out.Command);
      have_command = true;
    }
    i = end;
  }
  if (!have_command) {
    err = "irc: Missing message command";
    return false;
  }
  // Empty text still counts as a parameter: "TOPIC #c :" gives two, the second empty.
  if (trailing != std::string_view::npos) out.Params.emplace_back(line.substr(trailing + 2));
  return true;
}

std::string FormatIrcLine(const IrcMessage& m) {
  std::string out;
  size_t estimate = m.Command.size() + 8;
  for (const auto& p : m.Params) estimate += p.size() + 2;
  out.reserve(estimate);

  if (!m.Tags.empty()) {
    out.push_back('@');
    bool first = true;
    for (const auto& [key, value] : m.Tags) {
      // `mark` lies before the ";" and `key_start` after it, so dropping a tag also removes its
      // separator.
      size_t mark = out.size();
      if (!first) out.push_back(';');
      size_t key_start = out.size();
      AppendTagKey(key, out);
      if (out.size() == key_start) {  // nothing left of the key: no tag
        out.resize(mark);
        continue;
      }
      first = false;
      if (!value.empty()) {
        out.push_back('=');
        AppendTagValue(value, out);
      }
    }
    if (first) {
      out.clear();
    } else {
      out.push_back(' ');
    }
  }

  if (m.Prefix && !m.Prefix->Name.empty()) {
    size_t mark = out.size();
    out.push_back(':');
    AppendClean(m.Prefix->Name, out);
    // Only the colon was added, so the name was all line breaks or NULs; user and host are dropped
    // with it.
    if (out.size() == mark + 1) {
      out.resize(mark);
    } else {
      if (!m.Prefix->User.empty()) {
        out.push_back('!');
        AppendClean(m.Prefix->User, out);
      }
      if (!m.Prefix->Host.empty()) {
        out.push_back('@');
        AppendClean(m.Prefix->Host, out);
      }
      out.push_back(' ');
    }
  }

  AppendClean(m.Command, out);

  for (size_t i = 0; i < m.Params.size(); ++i) {
    out.push_back(' ');
    if (i + 1 < m.Params.size()) {
      AppendClean(m.Params[i], out);
      continue;
    }
    size_t start = out.size();
    AppendClean(m.Params[i], out);
    // Tested after cleaning, which can change the answer: a CR before ":x" hides the colon until
    // it is removed. `last` points into `out`, so it must not be used after the insert.
    std::string_view last(out.data() + start, out.size() - start);
    if (last.empty() || last.front() == ':' || last.find(' ') != std::string_view::npos) {
      out.insert(start, 1, ':');
    }
  }
  out.append("\r\n");
  return out;
}

}  // namespace bix::irc
