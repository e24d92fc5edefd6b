// The columns of the `players` and `actions` tables as the bot declares
// them, in the order every player statement lists them. The migration
// declares the tables from these lists (migration.h); the statements and the
// row reader (boards.h) and the read-only store's checks (read_only.h) name
// the same columns from them. Constants and one text function; no statement.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace bix::store {

// One column of a table declaration, as declared.
struct ColumnDecl {
  std::string_view Name;
  std::string_view Type;
};

inline constexpr ColumnDecl kActionColumns[] = {
    {"player_id", "integer"}, {"type", "integer"}, {"performed", "integer"}};

inline constexpr ColumnDecl kPlayerColumns[] = {
    {"id", "integer"},          {"created_at", "datetime"},
    {"updated_at", "datetime"}, {"deleted_at", "datetime"},
    {"nick", "text"},           {"host", "text"},
    {"bixting", "integer"},     {"anarchy", "integer"},
    {"trickery", "integer"},    {"coins", "integer DEFAULT 100"},
    {"health", "integer"},      {"last_mined", "integer"},
    {"last_rested", "integer"}, {"coins_lost", "integer"},
    {"bankrupcy", "integer"},   {"ledger_head", "integer"},
};

// The position of the column `name` in kPlayerColumns (compile time; a name
// that is no column does not compile where a constant is needed).
consteval int PlayerColumn(std::string_view name) {
  for (size_t i = 0; i < std::size(kPlayerColumns); ++i) {
    if (kPlayerColumns[i].Name == name) return static_cast<int>(i);
  }
  throw "no such column";
}
inline constexpr int kPlayerColumnCount = static_cast<int>(std::size(kPlayerColumns));

// The number after "DEFAULT " in the declaration of column `name`.
consteval uint64_t PlayerColumnDefault(std::string_view name) {
  const std::string_view type = kPlayerColumns[PlayerColumn(name)].Type;
  const size_t at = type.find("DEFAULT ");
  if (at == std::string_view::npos) throw "no default";
  uint64_t v = 0;
  for (char c : type.substr(at + 8)) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// "`a`,`b`": the names of `columns` in backquotes, joined by commas.
std::string QuotedNames(std::span<const ColumnDecl> columns);

}  // namespace bix::store
