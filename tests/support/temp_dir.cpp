/*
 * Chooses a base directory, makes a uniquely named one under it and removes that with the object.
 * The fast base is chosen once per process and then reused, while the disk base is looked up each
 * time.
 */
#include "support/temp_dir.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace bix::testing {
namespace {

std::string DiskTempBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// A writable tmpfs with at least this much free: a small one (a container's
// 64 MB /dev/shm) is left to what it is there for.
constexpr unsigned long long kMinFreeBytes = 256ull << 20;

bool RoomyTmpfs(const char* dir) {
  if (dir == nullptr || *dir == '\0' || ::access(dir, W_OK | X_OK) != 0) return false;
  struct statfs fs {};
  if (::statfs(dir, &fs) != 0 || fs.f_type != TMPFS_MAGIC) return false;
  // f_bavail counts what an unprivileged user may take. With 4096-byte blocks, 65536 free ones are
  // just enough.
  return static_cast<unsigned long long>(fs.f_bavail) *
             static_cast<unsigned long long>(fs.f_bsize) >=
         kMinFreeBytes;
}

std::string MakeUnder(const std::string& base) {
  std::string tmpl = base + "/bixtest.XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so `tmpl` holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + base);
  return tmpl;
}

}  // namespace

std::string FastTempBase() {
  static const std::string base = [] {
    const char* const candidates[] = {"/dev/shm", std::getenv("XDG_RUNTIME_DIR")};
    for (const char* dir : candidates) {
      if (RoomyTmpfs(dir)) return std::string(dir);
    }
    return DiskTempBase();
  }();
  return base;
}

TempDir::TempDir(Where where)
    : path_(MakeUnder(where == kFast ? FastTempBase() : DiskTempBase())) {}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own write permission, without which the entries could not be
  // removed. The error_code forms keep file errors from throwing out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace bix::testing
