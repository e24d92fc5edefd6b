// Environments for the programs' settings in tests: a map as the
// environment, and the names a program's settings ask the environment for,
// in order (what each program's table reads, to hold it to its list in
// core/settings_table.h).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bix/core/settings_table.h"

namespace bix::testing {

inline EnvLookup MapEnvironment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// `read` over an environment where nothing is set: every name it asked for.
inline std::vector<std::string> NamesAsked(const std::function<void(const EnvLookup&)>& read) {
  std::vector<std::string> names;
  read([&names](const std::string& name) -> std::optional<std::string> {
    names.push_back(name);
    return std::nullopt;
  });
  return names;
}

}  // namespace bix::testing
