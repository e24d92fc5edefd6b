// Cutting lines to the size the server relays: character boundaries, which
// parameter gives way, and the tags.
#include "bix/irc/line_fit.h"

#include <gtest/gtest.h>

#include <string>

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
