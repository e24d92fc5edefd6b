/*
 * Turns environment variables into typed settings fields and words the refusals and the notes on
 * unknown names. Each reader factory returns a closure over a reference to one field; ReadSettings
 * walks a table of them, fetches each value through the lookup it is given and stops at the first
 * rule a reader hands back. An empty text means success. UnknownSettingNotes needs no table and
 * works from the shared name lists.
 */
#include "bix/core/settings_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "bix/core/utf8_valid.h"

extern char** environ;

namespace bix {

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later setenv or putenv may change or free the storage getenv
    // points into.
    return std::string(v);
  };
}

std::vector<std::string> ProcessEnvironmentNames() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv = *e;
    // The name ends before the first "="; in an entry without one, find gives npos and substr
    // keeps it whole.
    names.emplace_back(kv.substr(0, kv.find('=')));
  }
  return names;
}

std::string SettingRefusal(std::string_view name, std::string_view value, std::string_view rule) {
  return fmt::format("{}={}: {}", name, QuoteSettingValue(value), rule);
}

// Readers write as the loop goes, so after a refusal the fields of earlier rows already hold their
// new values. A variable set to an empty text is passed over like an unset one, which leaves its
// field alone.
std::string ReadSettings(std::span<const SettingRow> rows, const EnvLookup& env) {
  for (const SettingRow& row : rows) {
    const std::optional<std::string> value = env(std::string(row.Name));
    if (!value || value->empty()) continue;
    if (HasControl(*value)) {
      return SettingRefusal(row.Name, *value, "a control character is not allowed");
    }
    if (std::string rule = row.Read(*value); !rule.empty()) {
      return SettingRefusal(row.Name, *value, rule);
    }
  }
  return "";
}

SettingReader TextSetting(std::string& field) {
  return [&field](const std::string& v) -> std::string {
    field = v;
    return "";
  };
}

SettingReader WordSetting(std::string& field, std::string_view rule,
                          std::string_view also_refused) {
  // The closure keeps its own strings, since the views passed in may be gone when it runs. The
  // blank put in front is refused even when also_refused is empty.
  return [&field, rule = std::string(rule),
          refused = " " + std::string(also_refused)](const std::string& v) -> std::string {
    if (v.find_first_of(refused) != std::string::npos) return rule;
    field = v;
    return "";
  };
}

SettingReader NumberSetting(int& field, int lo, int hi) {
  return [&field, lo, hi](const std::string& v) -> std::string {
    const std::optional<int> number = ParseSettingNumber(v, lo, hi);
    if (!number) return fmt::format("a whole number from {} to {}", lo, hi);
    field = *number;
    return "";
  };
}

SettingReader NickSetting(std::string& field) {
  return [&field](const std::string& v) -> std::string {
    if (!IsIrcNick(v)) return NickRule();
    field = v;
    return "";
  };
}

SettingReader AddressSetting(std::string& field) {
  return [&field](const std::string& v) -> std::string {
    if (!ParseHostPort(v)) return std::string(kAddressRule);
    field = v;
    return "";
  };
}

SettingReader YesNoSetting(bool& field) {
  return ChoiceSetting<bool>(
      field,
      {{"yes", true}, {"1", true}, {"true", true}, {"no", false}, {"0", false}, {"false", false}},
      "yes, 1 or true turns it on; no, 0 or false off");
}

SettingReader ListSetting(std::vector<std::string>& field,
                          std::function<std::string(const std::string& item)> item_rule,
                          std::string_view none) {
  return [&field, item_rule = std::move(item_rule),
          none = std::string(none)](const std::string& v) -> std::string {
    std::vector<std::string> items = SplitSettingList(v);
    // A value such as "," has no items; when `none` is empty it is accepted and empties the field.
    if (items.empty() && !none.empty()) return none;
    for (const std::string& item : items) {
      if (std::string rule = item_rule(item); !rule.empty()) return rule;
    }
    // Assigned only after the last item passed, so a refused list leaves the field untouched.
    field = std::move(items);
    return "";
  };
}

namespace {

// The edits (insert, delete, change, swap of neighbours) from a to b.
size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the distance table suffice: `row` for the first i bytes of a, `prev` for i-1,
  // and `before` for i-2, which only the swap case reads.
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + change});
      // Two exchanged neighbours cost one edit, not two: NIKC against NICK reaches before[2] + 1 =
      // 1. The i > 1 test also keeps `before` from being read until it holds a finished row.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    before.swap(prev);
    prev.swap(row);
  }
  return prev[b.size()];
}

// Every program's variables: the bot's first, so a tie names the bot's.
std::vector<std::string_view> EveryProgramsSettings() {
  std::vector<std::string_view> known;
  for (std::span<const std::string_view> names :
       {std::span<const std::string_view>(kBotSettingNames),
        std::span<const std::string_view>(kWebSettingNames),
        std::span<const std::string_view>(kBackupSettingNames),
        std::span<const std::string_view>(kAdminSettingNames)}) {
    for (std::string_view name : names) {
      if (std::find(known.begin(), known.end(), name) == known.end()) known.push_back(name);
    }
  }
  return known;
}

}  // namespace

std::vector<std::string> UnknownSettingNotes(const std::vector<std::string>& names) {
  const std::vector<std::string_view> known = EveryProgramsSettings();
  std::vector<std::string> notes;
  for (const std::string& name : names) {
    if (!name.starts_with("BIX_")) continue;
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::string_view nearest = known.front();
    size_t best = SIZE_MAX;
    for (std::string_view k : known) {
      const size_t d = EditDistance(name, k);
      // Strictly less, so among equally near names the first in the list stays.
      if (d < best) {
        best = d;
        nearest = k;
      }
    }
    notes.push_back(
        fmt::format("{} is not a setting; did you mean {}?", EscapeControls(name), nearest));
  }
  return notes;
}

}  // namespace bix
