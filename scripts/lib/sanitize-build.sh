# The sanitizer build, shared by scripts/test.sh (the tests under
# AddressSanitizer and UndefinedBehaviorSanitizer) and scripts/fuzz.sh (the
# libFuzzer targets): clang++, -O1, everything instrumented once.
#
#   . scripts/lib/sanitize-build.sh
#   sanitize_build_configure <build dir>
sanitize_build_configure() {
  cmake -S "$(dirname "${BASH_SOURCE[0]}")/../.." -B "$1" -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DBIX_WERROR=ON -DBIX_SANITIZE=ON -DBIX_FUZZ=ON -DBIX_TESTS=ON -DBIX_BENCH=OFF >/dev/null
}
