// Cutting lines to the size the server relays: character boundaries, which
// parameter gives way, and the tags.
#include "bix/irc/line_fit.h"

#include <gtest/gtest.h>

#include <string>

#include "bix/core/utf8_valid.h"

namespace bix::irc {
namespace {

TEST(LineFitTest, Utf8CutNeverSplitsACharacter) {
  const std::string e = "\xC3\xA9";             // é, two bytes
  const std::string euro = "\xE2\x82\xAC";      // €, three bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // 𝄞, four bytes
  const struct {
    std::string text;
    size_t limit, want;
  } cases[] = {
      {"abc", 5, 3},
      {"abc", 2, 2},
      {"a" + e, 2, 1},
      {"a" + e, 3, 3},
      {"a" + euro, 2, 1},
      {"a" + euro, 3, 1},
      {"a" + clef, 4, 1},
      {"a" + clef + "b", 5, 5},
      {"\x80\x80\x80\x80\x80", 3, 3},  // no lead byte: bytes are the units
      {"\xC3(", 1, 1},                 // a stray lead byte is one character
      {e, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Utf8Cut(c.text, c.limit), c.want);
  }
}

// Ill-formed parts become one U+FFFD each: a stray byte, the start of a
// character that breaks off, overlong forms, surrogates, values past U+10FFFF.
TEST(LineFitTest, ValidUtf8ReplacesIllFormedParts) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {"\xff\xfe", r + r},
      {"a\xE2\x82", "a" + r},               // broken off at the end: one
      {"\xE2\x82z", r + "z"},               // broken off before a letter: one
      {"\xC0\xAF", r + r},                  // overlong "/"
      {"\xE0\x80\xAF", r + r + r},          // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF0\x9D\x84", r},                  // a four-byte start, three bytes of it
      {"\x80", r},
      {std::string("\0\x1b", 2), std::string("\0\x1b", 2)},  // controls are valid UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ValidUtf8(c.in), c.out);
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out);
  }
}

// Only PRIVMSG and NOTICE are relayed; a text keeps at least its first
// character within the budget or counts as gone.
TEST(LineFitTest, RelayedLinesAndTheirText) {
  for (const char* c : {"PRIVMSG", "privmsg", "Notice", "NOTICE"}) EXPECT_TRUE(IsRelayed(c)) << c;
  for (const char* c : {"PONG", "JOIN", "QUIT", "NICK", "PRIVMS", "PRIVMSGS", ""}) {
    EXPECT_FALSE(IsRelayed(c)) << c;
  }
  const IrcMessage m{{}, {}, "PRIVMSG", {"#c", "\xC3\xA9 long text"}};
  // "PRIVMSG #c é" (13 bytes): the first character alone needs no colon.
  EXPECT_TRUE(KeepsText(m, 13));
  EXPECT_FALSE(KeepsText(m, 12));  // half a character is no text
  EXPECT_FALSE(KeepsText(m, 0));
}

TEST(LineFitTest, Budget) {
  EXPECT_EQ(LineBudget(4, 4, 9), 510u - 21u);  // ":vudo!~bix@localhost "
  EXPECT_EQ(LineBudget(500, 10, 10), 0u);
}

IrcMessage Msg(std::string cmd, std::vector<std::string> params) {
  return IrcMessage{{}, {}, std::move(cmd), std::move(params)};
}

TEST(LineFitTest, FitIrcLine) {
  const std::string e = "\xC3\xA9";
  const struct {
    IrcMessage m;
    size_t budget;
    std::string want;
  } cases[] = {
      {Msg("PRIVMSG", {"#c", "hi there"}), 22, "PRIVMSG #c :hi there"},
      {Msg("PRIVMSG", {"#c", "hi there"}), 19, "PRIVMSG #c :hi ther"},
      {Msg("PRIVMSG", {"#c", "ab" + e + e}), 16, "PRIVMSG #c ab" + e},
      {Msg("PRIVMSG", {"#c", "ab" + e + e}), 14, "PRIVMSG #c ab"},
      {Msg("PRIVMSG", {"#c", "x " + e + e}), 17, "PRIVMSG #c :x " + e},
      // The cut counts the colon, so a text left without a blank may end up
      // a byte shorter than the budget allows.
      {Msg("PRIVMSG", {"#c", "abc d"}), 14, "PRIVMSG #c ab"},
      // Parameters that cannot give enough are dropped from the end.
      {Msg("MODE", {"#c", "+ooo", "a", "b"}), 12, "MODE #c +ooo"},
      {Msg("MODE", {"#c", "+ooo", "a", "b"}), 10, "MODE #c +o"},
      {Msg("VERYLONGCOMMAND", {"x"}), 8, "VERYLONG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string line = FitIrcLine(c.m, c.budget);
    ASSERT_TRUE(line.ends_with("\r\n"));
    EXPECT_EQ(line.substr(0, line.size() - 2), c.want);
    EXPECT_LE(line.size() - 2, c.budget);
  }
}

TEST(LineFitTest, CutChoiceAndTags) {
  // The cut may end earlier than the limit.
  auto at_blank = [](std::string_view text, size_t limit) {
    size_t b = text.rfind(' ', limit);
    return b == std::string_view::npos ? limit : b;
  };
  EXPECT_EQ(FitIrcLine(Msg("PRIVMSG", {"#c", "one two three"}), 22, at_blank),
            "PRIVMSG #c :one two\r\n");

  IrcMessage tagged = Msg("PONG", {"x"});
  tagged.Tags = {{"a", "b"}};
  EXPECT_EQ(FitIrcLine(tagged, 6), "@a=b PONG x\r\n");  // tags are not in the budget
  tagged.Tags = {{"a", std::string(5000, 'v')}};
  EXPECT_EQ(FitIrcLine(tagged, 6), "PONG x\r\n");  // too much tag data: none
}

}  // namespace
}  // namespace bix::irc
