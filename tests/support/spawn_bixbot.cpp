/*
 * Starts the executable with posix_spawn on a built argument list and environment, its output and
 * error going into two pipes whose read ends the caller receives. Each failure returns with
 * `error` set, pid still -1 and the pipe ends opened so far closed.
 */
#include "support/spawn_bixbot.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace bix::testing {

SpawnedBixbot SpawnBixbot(const std::string& dir, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
  SpawnedBixbot s;
  const char* path = std::getenv("BIXBOT");
  if (path == nullptr || !std::filesystem::exists(path)) {
    s.error = "BIXBOT does not name the bixbot executable";
    return s;
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // Keys given in `env` are left out here, or they would stand in the environment twice.
    if (key != "PASS" && key != "SSL_CERT_FILE" && key != "SSL_CERT_DIR" &&
        !key.starts_with("BIX_") && !env.count(key)) {
      envs.push_back(kv);
    }
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<std::string> argv = {"bixbot"};
  argv.insert(argv.end(), args.begin(), args.end());
  // These arrays point into the strings of argv and envs, so both vectors must be complete by now:
  // growing them later could move the strings.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child; the copies dup2 makes on 1 and 2 do not
  // carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    s.error = std::string("pipe: ") + std::strerror(errno);
    return s;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    s.error = std::string("pipe: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return s;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path, &fa, nullptr, cargv.data(), cenv.data());
  // The parent's write ends are closed next; while they stayed open, a reader would not see the
  // end of the pipe when the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    s.error = std::string("posix_spawn: ") + std::strerror(rc);
    ::close(out[0]);
    ::close(err[0]);
    return s;
  }
  s.pid = pid;
  s.out_fd = out[0];
  s.err_fd = err[0];
  return s;
}

}  // namespace bix::testing
