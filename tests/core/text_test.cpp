// The text helpers under every printed and sent line: cutting UTF-8 at a
// character boundary, making it valid, escaping what a terminal would obey,
// and Unicode lower-casing; each at the bytes where they go wrong.
#include <gtest/gtest.h>

#include <string>

#include "bix/core/unicode.h"
#include "bix/core/utf8_cut.h"
#include "bix/core/utf8_valid.h"

namespace bix {
namespace {

TEST(TextTest, Utf8CutEndsAtACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E";
  const struct {
    std::string text;
    size_t limit, cut;
  } cases[] = {
      {"abc", 5, 3},
      {"abc", 3, 3},
      {"abc", 2, 2},
      {"abc", 0, 0},
      {"a" + e_acute, 2, 1},  // inside é: before it
      {"a" + e_acute, 3, 3},
      {euro + euro, 4, 3},
      {euro + euro, 5, 3},
      {"a" + clef, 4, 1},  // inside a 4-byte character
      {"a" + clef, 5, 5},
      {std::string(6, '\x80'), 3, 3},  // no lead byte near: any byte is a boundary
      {"\xff\xfe", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8Cut(c.text, c.limit), c.cut) << c.text.size() << " bytes at " << c.limit;
  }
}

TEST(TextTest, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string kFffd = "\xEF\xBF\xBD";
  const struct {
    std::string text, valid;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last
      {"a\xff"
       "b",
       "a" + kFffd + "b"},                                  // a byte that starts nothing
      {"\xC0\xAF", kFffd + kFffd},                          // an overlong "/"
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},              // overlong
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // a surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xE2\x82"
       "x",
       kFffd + "x"},                   // broken off: one replacement
      {"x\xF0\x9D\x84", "x" + kFffd},  // cut at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.text), c.valid) << c.text;
    EXPECT_EQ(IsValidUtf8(c.text), c.text == c.valid) << c.text;
  }
}

TEST(TextTest, EscapeControlsLeavesNothingATerminalWouldObey) {
  const struct {
    std::string text, escaped;
  } cases[] = {
      {"nick \xC3\xA9 42", "nick \xC3\xA9 42"},
      {"a\tb", "a\tb"},  // a tab is kept
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"line\r\nnext", "line\\x0d\\x0anext"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xC2\x85 \xC2\x9B", "c1 \\u0085 \\u009b"},  // NEL and CSI written as UTF-8
      {"\xC2\xA0", "\xC2\xA0"},                        // U+00A0 is no control
      {"bad \xff\xC3", "bad \\xff\\xc3"},
      {std::string("nul\0", 4), "nul\\x00"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.text), c.escaped) << c.escaped;
}

TEST(TextTest, LowerCaseFollowsUnicodeAndKeepsBadBytes) {
  EXPECT_EQ(LowerCase("VuDo[]\\^"), "vudo[]\\^");  // no RFC 1459 folding: that is the server's
  EXPECT_EQ(LowerCase("\xC3\x89MILE"), "\xC3\xA9mile");                          // É
  EXPECT_EQ(LowerCase("\xCE\xA3\xCE\x9F\xCE\xA6"), "\xCF\x83\xCE\xBF\xCF\x86");  // ΣΟΦ
  EXPECT_EQ(LowerCase("A\xff"
                      "B\xC3"),
            "a\xff"
            "b\xC3");
  EXPECT_EQ(LowerCase(""), "");
}

}  // namespace
}  // namespace bix
