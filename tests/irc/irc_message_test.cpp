// The IRC line: the public parser vectors (parser_vectors.inc), our own rules
// where the vectors say nothing, and a seeded fuzz-style round trip.
#include "bix/irc/irc_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bix::irc {
namespace {

using namespace std::string_literals;

struct SplitVector {
  const char* input;
  std::vector<std::pair<std::string, std::string>> tags;
  bool has_source;
  std::string name, user, host;
  std::string verb;
  std::vector<std::string> params;
};

struct JoinVector {
  const char* desc;
  std::vector<std::pair<std::string, std::string>> tags;
  bool has_source;
  std::string name, user, host;
  std::string verb;
  std::vector<std::string> params;
  std::vector<std::string> matches;
};

#include "parser_vectors.inc"

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

IrcMessage Parse(std::string_view line) {
  IrcMessage m;
  std::string err;
  EXPECT_TRUE(ParseIrcLine(line, m, err)) << "line: " << line << " error: " << err;
  return m;
}

// Where our rules differ from the vectors:
// - The vectors keep the verb's case; our Command is upper-cased on receipt,
//   so "foo" is expected as "FOO".
// - The vectors give the source as one string; we split it into Name, User
//   and Host (the host after the first "@", then the user after the first
//   "!"), and a line without a source still has a Prefix, with empty fields.
TEST(IrcParseTest, PublicSplitVectors) {
  for (const SplitVector& v : kSplitVectors) {
    SCOPED_TRACE(v.input);
    IrcMessage m = Parse(v.input);
    std::map<std::string, std::string> tags(v.tags.begin(), v.tags.end());
    EXPECT_EQ(m.Tags, tags);
    ASSERT_TRUE(m.Prefix.has_value());
    EXPECT_EQ(*m.Prefix, (IrcPrefix{v.name, v.user, v.host}));
    EXPECT_EQ(m.Command, Upper(v.verb));
    EXPECT_EQ(m.Params, v.params);
  }
}

// Every vector is met as it stands. Where a vector allows either missing or
// empty tag values, we always write the missing form ("@asd"), since a tag
// map cannot tell them apart; tags come out sorted by key.
TEST(IrcFormatTest, PublicJoinVectors) {
  for (const JoinVector& v : kJoinVectors) {
    SCOPED_TRACE(v.desc);
    IrcMessage m;
    m.Tags.insert(v.tags.begin(), v.tags.end());
    if (v.has_source) m.Prefix = IrcPrefix{v.name, v.user, v.host};
    m.Command = v.verb;
    m.Params = v.params;
    std::string line = FormatIrcLine(m);
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    line.resize(line.size() - 2);
    EXPECT_NE(std::find(v.matches.begin(), v.matches.end(), line), v.matches.end()) << line;
  }
}

TEST(IrcParseTest, ErrorTexts) {
  const struct {
    const char* line;
    const char* err;
  } cases[] = {
      {"", "irc: Cannot parse zero-length message"},
      {"@a=b", "irc: No message data after tags"},
      {"@", "irc: No message data after tags"},
      {":nick!u@h", "irc: No message data after prefix"},
      {"@a=b :srv", "irc: No message data after prefix"},
      {"   ", "irc: Missing message command"},
      {":srv   ", "irc: Missing message command"},
      {" :text", "irc: Missing message command"},
      // A tag part followed by a blank and nothing else.
      {"@a=b ", "irc: Missing message command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    IrcMessage m;
    std::string err;
    EXPECT_FALSE(ParseIrcLine(c.line, m, err));
    EXPECT_EQ(err, c.err);
  }
}

TEST(IrcParseTest, OurRules) {
  const struct {
    const char* line;
    IrcPrefix prefix;
    const char* command;
    std::vector<std::string> params;
  } cases[] = {
      {":nick!user@host PRIVMSG #c :hello world",
       {"nick", "user", "host"},
       "PRIVMSG",
       {"#c", "hello world"}},
      {"PRIVMSG #c :hello world", {}, "PRIVMSG", {"#c", "hello world"}},
      // "@" is looked for first, so the "!" stays in the host.
      {":a@b!c NOTICE x", {"a", "", "b!c"}, "NOTICE", {"x"}},
      {":a!b!c@h@i X", {"a", "b!c", "h@i"}, "X", {}},
      {"privmsg #c :hi", {}, "PRIVMSG", {"#c", "hi"}},
      {"pRiVmSg\xc3\xa9 x", {}, "PRIVMSG\xc3\xa9", {"x"}},
      // Runs of spaces separate words; a tab does not; the trailing text is kept.
      {"  CMD   a\tb   c  :  x  y ", {}, "CMD", {"a\tb", "c", "  x  y "}},
      {"CMD a :", {}, "CMD", {"a", ""}},
      {"PING", {}, "PING", {}},
      {": CMD x", {}, "CMD", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    IrcMessage m = Parse(c.line);
    EXPECT_EQ(*m.Prefix, c.prefix);
    EXPECT_EQ(m.Command, c.command);
    EXPECT_EQ(m.Params, c.params);
  }
}

TEST(IrcParseTest, TagValuesAreUnescapedCharByChar) {
  const struct {
    const char* line;
    std::map<std::string, std::string> tags;
  } cases[] = {
      {"@k=a\\:b\\sc\\\\d\\re\\nf X", {{"k", "a;b c\\d\re\nf"}}},
      {"@k=end\\ X", {{"k", "end"}}},           // a trailing lone backslash is dropped
      {"@k=\\x\\1 X", {{"k", "x1"}}},           // an unknown escape is the character
      {"@k=a=b X", {{"k", "a=b"}}},             // only the first "=" separates
      {"@k;k=2;j X", {{"k", "2"}, {"j", ""}}},  // the last of one key wins
      {"@;;=v;k X", {{"k", ""}}},               // items without a key are skipped
      {"@ X", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Parse(c.line).Tags, c.tags);
  }
}

IrcMessage Msg(std::string command, std::vector<std::string> params) {
  IrcMessage m;
  m.Command = std::move(command);
  m.Params = std::move(params);
  return m;
}

TEST(IrcFormatTest, LastParameterForm) {
  const struct {
    IrcMessage m;
    const char* line;
  } cases[] = {
      {Msg("PRIVMSG", {"#c", "hi"}), "PRIVMSG #c hi\r\n"},
      {Msg("PRIVMSG", {"#c", "hi there"}), "PRIVMSG #c :hi there\r\n"},
      {Msg("PRIVMSG", {"#c", ":)"}), "PRIVMSG #c ::)\r\n"},
      {Msg("TOPIC", {"#c", ""}), "TOPIC #c :\r\n"},
      // Middle parameters are written as they are, each after one blank.
      {Msg("PRIVMSG", {"#c", ":hi", "there"}), "PRIVMSG #c :hi there\r\n"},
      {Msg("join", {"#c"}), "join #c\r\n"},
      {Msg("QUIT", {}), "QUIT\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIrcLine(c.m), c.line);
}

TEST(IrcFormatTest, PrefixIsWrittenOnlyWithAName) {
  IrcMessage m = Msg("PONG", {"x"});
  m.Prefix = IrcPrefix{};
  EXPECT_EQ(FormatIrcLine(m), "PONG x\r\n");
  m.Prefix = IrcPrefix{"", "u", "h"};
  EXPECT_EQ(FormatIrcLine(m), "PONG x\r\n");
  m.Prefix = IrcPrefix{"srv", "", ""};
  EXPECT_EQ(FormatIrcLine(m), ":srv PONG x\r\n");
  m.Prefix = IrcPrefix{"n", "u", "h"};
  EXPECT_EQ(FormatIrcLine(m), ":n!u@h PONG x\r\n");
}

// Regression: a CR or LF inside a received parameter (or one typed by the
// administrator) must not split the written line and smuggle in a second
// command.
TEST(IrcFormatTest, NoLineBreakOrNulInsideTheLine) {
  IrcMessage m = Msg("PRIV\rMSG", {"#c\n", "hi\r\nQUIT :bye\0"s});
  m.Prefix = IrcPrefix{"n\r", "u\n", "h\0"s};
  m.Tags = {{"k\r\n", "v\r\n\0"s}, {"a b;c=d", "1"}, {"\r", "gone"}};
  EXPECT_EQ(FormatIrcLine(m), "@abcd=1;k=v\\r\\n :n!u@h PRIVMSG #c :hiQUIT :bye\r\n");

  // A last parameter made empty by the dropped bytes still goes after " :".
  EXPECT_EQ(FormatIrcLine(Msg("TOPIC", {"#c", "\r\n"})), "TOPIC #c :\r\n");
}

bool HasBreakInside(const std::string& line) {
  return line.find_first_of(std::string_view("\r\n\0", 3)) != line.size() - 2;
}

std::string Mutate(std::mt19937& rng, std::string s) {
  static const char kBytes[] = {' ', ':',  '@',  '!',  ';',  '=',    '\\', 'a',
                                'Z', '\t', '\r', '\n', '\0', '\xff', 's',  'n'};
  int edits = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int e = 0; e < edits; ++e) {
    size_t pos = s.empty() ? 0 : std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng);
    char b = kBytes[std::uniform_int_distribution<size_t>(0, sizeof(kBytes) - 1)(rng)];
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
      case 0:
        s.insert(pos, 1, b);
        break;
      case 1:
        if (!s.empty()) s.erase(pos, 1);
        break;
      default:
        if (!s.empty()) s[pos] = b;
        break;
    }
  }
  return s;
}

std::string RandomLine(std::mt19937& rng) {
  static const char* const kTokens[] = {
      "@",   ":", " ",  " ",    "  ",      " :", "!",  ";",  "=",  "\\",       "\\s",
      "\\:", "a", "bc", "PING", "privmsg", "#c", "\t", "\r", "\n", "\xc3\xa9", "\x01"};
  std::string s;
  int n = std::uniform_int_distribution<int>(0, 24)(rng);
  for (int i = 0; i < n; ++i) {
    s += kTokens[std::uniform_int_distribution<size_t>(0, std::size(kTokens) - 1)(rng)];
  }
  return s;
}

bool Clean(const std::string& s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos;
}

bool CleanMessage(const IrcMessage& m) {
  for (const auto& [k, v] : m.Tags) {
    if (!Clean(k) || v.find('\0') != v.npos) return false;
  }
  bool ok =
      Clean(m.Prefix->Name) && Clean(m.Prefix->User) && Clean(m.Prefix->Host) && Clean(m.Command);
  for (const auto& p : m.Params) ok = ok && Clean(p);
  return ok;
}

// Every line parses or fails without harm, a parsed message is written without
// a break inside the line, and writing then parsing again gives the message
// back. Exceptions, by design: CR, LF and NUL are dropped when writing (only
// messages without them are compared), and a prefix without a name is not
// written (it comes back empty; with a command that begins with ":" or "@"
// such a message has no line form at all).
TEST(IrcRoundTripTest, RandomAndMutatedLines) {
  std::mt19937 rng(20240611);
  std::vector<std::string> seeds;
  for (const SplitVector& v : kSplitVectors) seeds.push_back(v.input);
  int compared = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string line =
        i % 2 ? RandomLine(rng) : Mutate(rng, seeds[static_cast<size_t>(i / 2) % seeds.size()]);
    IrcMessage m;
    std::string err;
    if (!ParseIrcLine(line, m, err)) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    std::string out = FormatIrcLine(m);
    ASSERT_FALSE(HasBreakInside(out)) << "line: " << line;
    if (!CleanMessage(m)) continue;
    IrcMessage expected = m;
    if (expected.Prefix->Name.empty()) {
      if (expected.Command[0] == ':' || expected.Command[0] == '@') continue;
      expected.Prefix = IrcPrefix{};
    }
    IrcMessage again;
    ASSERT_TRUE(ParseIrcLine(std::string_view(out).substr(0, out.size() - 2), again, err))
        << "line: " << line << " written: " << out << " error: " << err;
    ASSERT_EQ(again, expected) << "line: " << line << " written: " << out;
    ++compared;
  }
  EXPECT_GT(compared, 10000);  // the generator reaches the round trip often
}

}  // namespace
}  // namespace bix::irc
