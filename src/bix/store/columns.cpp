/*
 * Joins column names into the backquoted, comma-separated list that SelectPlayerSql puts after
 * SELECT.
 */
#include "bix/store/columns.h"

namespace bix::store {

std::string QuotedNames(std::span<const ColumnDecl> columns) {
  std::string out;
  for (const ColumnDecl& c : columns) {
    if (!out.empty()) out += ',';
    out += '`';
    out += c.Name;
    out += '`';
  }
  return out;
}

}  // namespace bix::store
