// The text helpers of settings: quoting a refused value, the any-case words,
// lists, numbers, addresses and nicks, each at its edges.
#include "bix/core/setting_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A double quote and a backslash each gain a backslash, and a control byte becomes \x with two
// lowercase hex digits. So the CR LF in "a\r\nb" comes out as \x0d\x0a, and a refusal that repeats
// the value cannot break over two lines.
TEST(SettingTextTest, QuotingKeepsARefusalOneReadableLine) {
  const struct {
    // Held as std::string because the NUL row needs its explicit length of 6; a plain C string
    // would end at "nul".
    std::string value, quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"a\r\nb\x7f", "\"a\\x0d\\x0ab\\x7f\""},
      {std::string("nul\0in", 6), "\"nul\\x00in\""},
      {"\xC3\xA9\xff", "\"\xC3\xA9\xff\""},  // bytes above ASCII as they are
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteSettingValue(c.value), c.quoted) << c.quoted;
  EXPECT_TRUE(HasControl("a\tb"));
  EXPECT_TRUE(HasControl("\x7f"));
  // Where char is signed, 0x80 is a negative number, and a bare comparison with 0x20 would take it
  // for a control character.
  EXPECT_FALSE(HasControl("a b\x80\xff"));
}

TEST(SettingTextTest, AsciiLowerChangesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("WAL Delete qUIET"), "wal delete quiet");
  // Lower-casing adds 0x20, so a range one byte too wide would turn "@" into "`" or "[" into "{".
  EXPECT_EQ(AsciiLower("@[`{AZ}az09"), "@[`{az}az09");              // the bytes beside A-Z and a-z
  EXPECT_EQ(AsciiLower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // "ÉTÉ": É stays
  EXPECT_EQ(AsciiLower(""), "");
}

TEST(SettingTextTest, ListsSplitAtCommasAndSemicolonsWithoutBlanksOrEmptyItems) {
  EXPECT_THAT(SplitSettingList("#games, &local;#casino,"),
              ElementsAre("#games", "&local", "#casino"));
  EXPECT_THAT(SplitSettingList("  a b  ;;c"), ElementsAre("a b", "c"));  // a blank inside stays
  EXPECT_THAT(SplitSettingList("one"), ElementsAre("one"));
  EXPECT_THAT(SplitSettingList(""), IsEmpty());
  // Separators and blanks alone give an empty list and no error at this level; ListSetting is what
  // refuses such a value, with its "names no item" text.
  EXPECT_THAT(SplitSettingList(" , ; "), IsEmpty());
}

TEST(SettingTextTest, NumbersAreDigitsOnlyWithinTheirRange) {
  const struct {
    std::string text;
    int lo, hi;
    // nullopt means refused, which keeps a refusal apart from the valid number 0 of the first row.
    std::optional<int> value;
  } cases[] = {
      {"0", 0, 10, 0},
      {"10", 0, 10, 10},
      {"007", 1, 10, 7},
      {"0", 1, 10, std::nullopt},
      {"11", 0, 10, std::nullopt},
      {"", 0, 10, std::nullopt},
      {"-1", 0, 10, std::nullopt},
      {"+1", 0, 10, std::nullopt},
      {" 1", 0, 10, std::nullopt},
      {"1 ", 0, 10, std::nullopt},
      {"1.5", 0, 10, std::nullopt},
      {"0x10", 0, 100, std::nullopt},
      {"2147483647", 0, 2147483647, 2147483647},
      {"2147483648", 0, 2147483647, std::nullopt},
      {"18446744073709551615", 0, 2147483647, std::nullopt},  // 2^64 - 1
      {"18446744073709551616", 0, 2147483647, std::nullopt},  // past every integer
      {"99999999999999999999999999", 0, 2147483647, std::nullopt},
      {"5", 10, 1, std::nullopt},  // an empty range takes nothing
  };
  // Both ends of a range belong to it. The long rows guard against wrapping: 2^64 kept in 64 bits
  // would become 0, which lies within 0..2147483647 and would pass as a valid setting.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSettingNumber(c.text, c.lo, c.hi), c.value)
        << c.text << " in " << c.lo << ".." << c.hi;
  }
}

TEST(SettingTextTest, AddressesAreHostAndPort) {
  const struct {
    std::string text;
    std::string host;  // empty: refused
    // Refused rows leave the port out; 0 can stand for "none" because port 0 is itself refused.
    uint16_t port = 0;
  } cases[] = {
      {"irc.example.net:6697", "irc.example.net", 6697},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"[::1]:65535", "::1", 65535},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
      {"h:00080", "h", 80},
      {"irc.example.net", ""},
      {"irc.example.net:", ""},
      {":6697", ""},
      {"h:0", ""},
      {"h:65536", ""},
      {"h:+1", ""},
      {"h:-1", ""},
      {"h:ircs", ""},
      {"h:66 ", ""},
      {"::1:6697", ""},  // a v6 address needs its brackets
      {"[::1:6697", ""},
      {"[::1]6697", ""},
      {"[::1]:", ""},
      {"[]:6697", ""},
      {"a b:6697", ""},
      {"a\tb:6697", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The ASSERT below ends the whole test at the first row that goes wrong, so the trace has to
    // say which one it was.
    SCOPED_TRACE(c.text);
    const std::optional<HostPort> parsed = ParseHostPort(c.text);
    ASSERT_EQ(parsed.has_value(), !c.host.empty());
    // A refused row has nothing more to compare, and reading through an empty optional would be
    // undefined.
    if (!parsed) continue;
    // The brackets are stripped from a v6 host while its zone stays: "[fe80::1%eth0]:80" gives
    // "fe80::1%eth0".
    EXPECT_EQ(parsed->Host, c.host);
    EXPECT_EQ(parsed->Port, c.port);
  }
}

TEST(SettingTextTest, NicksFollowTheIrcGrammar) {
  for (const std::string& nick :
       {std::string("vudo"), std::string("[v]u_do-2`^{|}\\"), std::string("_"), std::string("V2"),
        std::string(kMaxNickBytes, 'v')}) {
    EXPECT_TRUE(IsIrcNick(nick)) << nick;
  }
  // "2vudo" and "-vudo" fail only for their first character, since digits and "-" are fine later
  // on. The last row is one byte past the longest nick taken above.
  for (const std::string& nick :
       {std::string(""), std::string("2vudo"), std::string("-vudo"), std::string("vu do"),
        std::string("#chan"), std::string(":x"), std::string("a!b@c"), std::string("vudo,x"),
        std::string("\xC3\xA9mile"), std::string("v\xff"), std::string(kMaxNickBytes + 1, 'v')}) {
    EXPECT_FALSE(IsIrcNick(nick)) << nick;
  }
  // The refusal of BIX_NICK ends in this same sentence, and the settings table's test spells it
  // out again, so new wording or another limit has to change in both places.
  EXPECT_EQ(NickRule(),
            "a nick starts with a letter or one of []\\`_^{|} and goes on with those, digits and "
            "\"-\", at most 32 bytes");
}

}  // namespace
}  // namespace bix
