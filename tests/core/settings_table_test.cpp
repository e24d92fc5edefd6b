// The table of settings every program reads: which variables are read and in
// what order, what each reader takes and refuses and with which words, and
// the note on a BIX_ variable that is no program's setting.
#include "bix/core/settings_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_env.h"

namespace bix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MapEnvironment;
using testing::NamesAsked;

enum class Colour { Red, Green };

// A program's settings with one field per reader, and its table.
struct Fields {
  // The starting values differ from those EachReaderSetsItsField puts in, so a field that was
  // written can be told from one that was left alone.
  std::string Text = "built-in text";
  std::string Word = "built-in-word";
  int Number = 5;
  std::string Nick = "vudo";
  std::string Address = "127.0.0.1:6697";
  bool Flag = false;
  Colour Shade = Colour::Red;
  std::vector<std::string> Items = {"#built-in"};

  // The refusal, empty when every value was taken.
  std::string Read(const EnvLookup& env) {
    // Built anew on each call, with every reader tied to a field of this object. The order of the
    // rows matters: it is the order in which variables are asked for, and it decides which of
    // several bad values is reported.
    const SettingRow table[] = {
        {"BIX_TEXT", TextSetting(Text)},
        {"BIX_WORD", WordSetting(Word, "a word has no blank, \"@\" or \":\"", "@:")},
        {"BIX_NUMBER", NumberSetting(Number, 1, 100)},
        {"BIX_NICK", NickSetting(Nick)},
        {"BIX_ADDRESS", AddressSetting(Address)},
        {"BIX_FLAG", YesNoSetting(Flag)},
        {"BIX_SHADE",
         ChoiceSetting(Shade, {{"red", Colour::Red}, {"green", Colour::Green}}, "red or green")},
        {"BIX_ITEMS", ListSetting(
                          Items,
                          [](const std::string& item) {
                            // An empty answer accepts the item; anything else is the refusal's
                            // text. "#a" gives "", while b" gives "b\"" is no item, with the item
                            // already quoted so that it can be printed.
                            return item.starts_with('#') ? ""
                                                         : QuoteSettingValue(item) + " is no item";
                          },
                          "names no item")},
    };
    return ReadSettings(table, env);
  }
};

TEST(SettingsTableTest, EveryRowIsAskedForInOrderAndUnsetOrEmptyKeepsTheBuiltInValue) {
  // ElementsAre fixes the count as well as the order, so a name asked for twice or a row passed
  // over fails just as two swapped rows would.
  EXPECT_THAT(NamesAsked([](const EnvLookup& env) { EXPECT_EQ(Fields().Read(env), ""); }),
              ElementsAre("BIX_TEXT", "BIX_WORD", "BIX_NUMBER", "BIX_NICK", "BIX_ADDRESS",
                          "BIX_FLAG", "BIX_SHADE", "BIX_ITEMS"));
  Fields f;
  // Empty has to count as unset before a value is parsed: ParseSettingNumber refuses "", and a
  // list without items is refused too, so a blank line in an env file would otherwise stop the
  // program.
  EXPECT_EQ(f.Read(MapEnvironment({{"BIX_TEXT", ""}, {"BIX_NUMBER", ""}, {"BIX_ITEMS", ""}})), "");
  EXPECT_EQ(f.Text, "built-in text");
  EXPECT_EQ(f.Number, 5);
  EXPECT_THAT(f.Items, ElementsAre("#built-in"));
}

TEST(SettingsTableTest, EachReaderSetsItsField) {
  Fields f;
  // ASSERT, because a refusal ends the reading at its row, and the checks below would then fail
  // for fields that were never reached.
  ASSERT_EQ(f.Read(MapEnvironment({{"BIX_TEXT", "any text, \"quoted\" \xC3\xA9"},
                                   {"BIX_WORD", "a.b-c"},
                                   {"BIX_NUMBER", "100"},
                                   {"BIX_NICK", "[gamebot]"},
                                   {"BIX_ADDRESS", "[::1]:7000"},
                                   {"BIX_FLAG", "TRUE"},
                                   {"BIX_SHADE", "Green"},
                                   {"BIX_ITEMS", "#a; #b,,"}})),
            "");
  EXPECT_EQ(f.Text, "any text, \"quoted\" \xC3\xA9");
  EXPECT_EQ(f.Word, "a.b-c");
  EXPECT_EQ(f.Number, 100);
  EXPECT_EQ(f.Nick, "[gamebot]");
  // The address is checked but stored as the text given, brackets included; whoever uses the field
  // still has to split it into host and port.
  EXPECT_EQ(f.Address, "[::1]:7000");
  EXPECT_TRUE(f.Flag);
  EXPECT_EQ(f.Shade, Colour::Green);
  // The list replaces the built-in one instead of adding to it: "#built-in" is gone, and the empty
  // items after "#b" are dropped.
  EXPECT_THAT(f.Items, ElementsAre("#a", "#b"));
}

TEST(SettingsTableTest, YesAndNoInAnyCase) {
  for (const char* on : {"yes", "YES", "Yes", "1", "true", "True"}) {
    // A fresh object for each word, so that a flag turned on by an earlier word cannot hide one
    // that is not understood.
    Fields f;
    EXPECT_EQ(f.Read(MapEnvironment({{"BIX_FLAG", on}})), "");
    EXPECT_TRUE(f.Flag) << on;
  }
  for (const char* off : {"no", "NO", "0", "false", "FALSE"}) {
    Fields f;
    // The built-in value is already false; without this line a reader that ignored the word would
    // pass.
    f.Flag = true;
    EXPECT_EQ(f.Read(MapEnvironment({{"BIX_FLAG", off}})), "");
    EXPECT_FALSE(f.Flag) << off;
  }
}

// Each refusal names the variable and its value quoted, then the rule; a
// refused value leaves its field as it was.
TEST(SettingsTableTest, RefusalsNameTheVariableTheValueAndTheRule) {
  const std::string kAddress =
      ": an address is host:port, or [v6addr]:port, with a port from 1 to 65535";
  const std::string kNick =
      ": a nick starts with a letter or one of []\\`_^{|} and goes on with those, digits and "
      "\"-\", at most 32 bytes";
  const std::string kYesNo = ": yes, 1 or true turns it on; no, 0 or false off";
  const std::string kControl = ": a control character is not allowed";
  // The literal with é is split after \xA9 because a hex escape takes in every hex digit that
  // follows, and the "e" of "en" is one.
  const struct {
    std::string name, value, refused;
  } cases[] = {
      {"BIX_TEXT", "line\nbreak", "BIX_TEXT=\"line\\x0abreak\"" + kControl},
      {"BIX_TEXT", "tab\there", "BIX_TEXT=\"tab\\x09here\"" + kControl},
      {"BIX_WORD", "two words", "BIX_WORD=\"two words\": a word has no blank, \"@\" or \":\""},
      {"BIX_WORD", "a@b", "BIX_WORD=\"a@b\": a word has no blank, \"@\" or \":\""},
      {"BIX_WORD", "a:b", "BIX_WORD=\"a:b\": a word has no blank, \"@\" or \":\""},
      {"BIX_NUMBER", "0", "BIX_NUMBER=\"0\": a whole number from 1 to 100"},
      {"BIX_NUMBER", "101", "BIX_NUMBER=\"101\": a whole number from 1 to 100"},
      {"BIX_NUMBER", "-5", "BIX_NUMBER=\"-5\": a whole number from 1 to 100"},
      {"BIX_NICK", "1abc", "BIX_NICK=\"1abc\"" + kNick},
      {"BIX_ADDRESS", "nowhere", "BIX_ADDRESS=\"nowhere\"" + kAddress},
      {"BIX_FLAG", "on", "BIX_FLAG=\"on\"" + kYesNo},
      {"BIX_FLAG", "yes ", "BIX_FLAG=\"yes \"" + kYesNo},
      {"BIX_SHADE", "blue", "BIX_SHADE=\"blue\": red or green"},
      {"BIX_SHADE",
       "gr\xC3\xA9"
       "en",
       "BIX_SHADE=\"gr\xC3\xA9"
       "en\": red or green"},
      {"BIX_ITEMS", ", ;", "BIX_ITEMS=\", ;\": names no item"},
      {"BIX_ITEMS", "#a,b\"", "BIX_ITEMS=\"#a,b\\\"\": \"b\\\"\" is no item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Fields f;
    // Only one variable is set per row, so the refusal can come from no other. The "yes " row
    // shows that a flag's value is not trimmed before it is compared.
    EXPECT_EQ(f.Read(MapEnvironment({{c.name, c.value}})), c.refused);
    // All eight fields are compared, not just the refused one. In "#a,b\"" the first item is good
    // and the second bad, so a reader that stored items as it went would leave "#a" behind and
    // fail here.
    const Fields built_in;
    EXPECT_EQ(f.Text, built_in.Text);
    EXPECT_EQ(f.Word, built_in.Word);
    EXPECT_EQ(f.Number, built_in.Number);
    EXPECT_EQ(f.Nick, built_in.Nick);
    EXPECT_EQ(f.Address, built_in.Address);
    EXPECT_EQ(f.Flag, built_in.Flag);
    EXPECT_EQ(f.Shade, built_in.Shade);
    EXPECT_EQ(f.Items, built_in.Items);
  }
}

// The first refused row in the table's order is named, whatever the
// environment's order; the rows after it are neither asked for nor read.
TEST(SettingsTableTest, TheFirstRefusalEndsTheReading) {
  std::vector<std::string> asked;
  // Two values are bad here, BIX_ITEMS and BIX_NUMBER. BIX_ITEMS comes first in this list but last
  // in the table, so the refusal must name BIX_NUMBER.
  const EnvLookup env = MapEnvironment(
      {{"BIX_ITEMS", "bad"}, {"BIX_NUMBER", "x"}, {"BIX_TEXT", "read"}, {"BIX_SHADE", "green"}});
  Fields f;
  // The wrapper notes each name before passing the question on, so `asked` holds exactly what was
  // looked up, including names that have no value.
  EXPECT_EQ(f.Read([&](const std::string& name) {
    asked.push_back(name);
    return env(name);
  }),
            "BIX_NUMBER=\"x\": a whole number from 1 to 100");
  EXPECT_THAT(asked, ElementsAre("BIX_TEXT", "BIX_WORD", "BIX_NUMBER"));
  // Reading is not all or nothing: rows before the refused one have already written their fields.
  // After a refusal the object is a mix of read and built-in values.
  EXPECT_EQ(f.Text, "read");
  // "green" would have been accepted, but its row comes after the refused one, so the field keeps
  // Red.
  EXPECT_EQ(f.Shade, Colour::Red);
}

// A BIX_ name of any program is known to every program; one that is none is
// named with the nearest of them all.
TEST(SettingsTableTest, UnknownVariablesAreNamedWithTheNearestOfEveryProgramsSettings) {
  // Names without the BIX_ prefix draw no note, however close they are: the prefix is matched by
  // case and only at the start, which lets "bix_nick" and "XBIX_NICK" pass unremarked.
  EXPECT_THAT(UnknownSettingNotes({"BIX_NICK", "BIX_WEB_LISTEN", "BIX_BACKUP_DIR",
                                   "BIX_BACKUP_KEEP", "BIX_JOURNAL_MODE", "SASL_PASS", "PASS",
                                   "HOME", "bix_nick", "XBIX_NICK"}),
              IsEmpty());
  // Each unknown name gets one note, in the order given. Even the bare "BIX_" gets a suggestion. A
  // name comes from the environment and is printed, so its control bytes are escaped; sent raw,
  // the last one would change a terminal's title.
  EXPECT_THAT(UnknownSettingNotes({"BIX_WEB_LISTN", "BIX_BACKUP_KEPE", "BIX_BACKUPDIR",
                                   "BIX_NICKNAME", "BIX_", "BIX_\x1b]0;x\x07"}),
              ElementsAre("BIX_WEB_LISTN is not a setting; did you mean BIX_WEB_LISTEN?",
                          "BIX_BACKUP_KEPE is not a setting; did you mean BIX_BACKUP_KEEP?",
                          "BIX_BACKUPDIR is not a setting; did you mean BIX_BACKUP_DIR?",
                          "BIX_NICKNAME is not a setting; did you mean BIX_NICK?",
                          "BIX_ is not a setting; did you mean BIX_NICK?",
                          "BIX_\\x1b]0;x\\x07 is not a setting; did you mean BIX_NICK?"));
}

}  // namespace
}  // namespace bix
