// Int on any word: a value is accepted exactly when the word is all digits and
// fits 64 bits, and then it prints back to the same number.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bix/game/bix_game.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string word(reinterpret_cast<const char*>(data), size);
  bix::game::IntResult r = bix::game::BixGame::Int(word);
  bool digits = !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
  if (r.Ok) {
    if (!digits) std::abort();
    size_t nz = word.find_first_not_of('0');
    std::string canon = nz == std::string::npos ? "0" : word.substr(nz);
    if (std::to_string(r.Value) != canon) std::abort();
  } else {
    if (r.Err.Original != word) std::abort();
    if (r.Value != 0 && r.Value != UINT64_MAX) std::abort();
  }
  return 0;
}
