// The file and line of a call site, for log lines that name the operation
// that issued them. Like std::source_location (same accessors), but built on
// __builtin_FILE / __builtin_LINE, which both g++ and clang++ 14 provide (the
// fuzz build uses clang, whose libstdc++ std::source_location is unusable).
#pragma once

namespace bix {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr int line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, int line) : file_(file), line_(line) {}
  const char* file_;
  int line_;
};

}  // namespace bix
