# The sanitizer build, shared by scripts/test.sh (the tests under
# AddressSanitizer and UndefinedBehaviorSanitizer) and scripts/fuzz.sh (the
# libFuzzer targets): clang++, -O1, everything instrumented once. Line tables
# only: the sanitizers' reports name files and lines (inlined frames too).
#
#   . scripts/lib/sanitize-build.sh
#   sanitize_build_configure <build dir>
sanitize_build_configure() {
  local dir=$1
  # A directory configured with another compiler (build-asan was once a g++
  # build) starts afresh: CMake cannot switch compilers in place.
  if [ -f "$dir/CMakeCache.txt" ] &&
    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\?clang++$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S "$(dirname "${BASH_SOURCE[0]}")/../.." -B "$dir" -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
    -DBIX_WERROR=ON -DBIX_SANITIZE=ON -DBIX_FUZZ=ON -DBIX_TESTS=ON -DBIX_BENCH=OFF >/dev/null
}
