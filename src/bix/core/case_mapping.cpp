#include "bix/core/case_mapping.h"

namespace bix {

std::string CaseFold(CaseMapping mapping, std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (mapping != CaseMapping::Ascii && (c == '[' || c == ']' || c == '\\')) {
      c = static_cast<char>(c + 32);  // { } |
    } else if (mapping == CaseMapping::Rfc1459 && c == '^') {
      c = '~';  // one of a pair the mapping holds equal; either stands for both
    }
  }
  return out;
}

}  // namespace bix
