/*
 * Matches the name exactly, letter case included, against three known mappings; anything else, an
 * empty name too, gives nullopt.
 */
#include "bix/irc/casemap.h"

namespace bix::irc {

std::optional<CaseMapping> ParseCaseMapping(std::string_view name) {
  if (name == "rfc1459") return CaseMapping::Rfc1459;
  if (name == "strict-rfc1459") return CaseMapping::StrictRfc1459;
  if (name == "ascii") return CaseMapping::Ascii;
  return std::nullopt;
}

}  // namespace bix::irc
