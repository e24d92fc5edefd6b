// bix_flood: the bot's memory under a flood from its server. Inside a network
// namespace of its own this program is the IRC server on 127.0.0.1:6697 (a
// test CA made for the run); it starts the real bixbot, lets it register,
// and then sends
//
//   no_lf   768 MB without a line feed, then the line feed;
//   words   one line of 32 MB of one-letter words ("a a a ...");
//
// each followed by a PING whose PONG shows that the conversation goes on.
// Before each flood it resets the bot's peak resident memory
// (/proc/<pid>/clear_refs) and reads it (VmHWM) afterwards.
//
//   bix_flood --bot build/bixbot --work /tmp/flood [--no-lf-mb 768] [--words-mb 32]
//
// Prints "flood idle_hwm_kb=... no_lf_hwm_kb=... words_hwm_kb=... rss_end_kb=...".
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/spawn_bixbot.h"
#include "support/tls_test_server.h"

namespace {

namespace fs = std::filesystem;
using bix::testing::TlsTestServer;

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "bix_flood: %s\n", text.c_str());
  std::exit(1);
}

long Status(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

void ResetPeak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  if (!f.flush()) Die("cannot reset the peak memory of the bot");
}

void Expect(TlsTestServer& server, const std::string& want) {
  std::optional<std::string> line = server.ReadLine();
  if (line != want) Die("expected \"" + want + "\", got \"" + line.value_or(server.error()) + "\"");
}

// A PING and both of its answers: the bot has read everything before it.
void Sync(TlsTestServer& server, const std::string& token) {
  if (!server.SendLine("PING :" + token)) Die("send: " + server.error());
  Expect(server, "PONG " + token);
  Expect(server, "PONG " + token);
}

void SendChunked(TlsTestServer& server, size_t bytes, const std::string& pattern) {
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += pattern;
  chunk.resize(1u << 20);
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
    if (!server.SendRaw(std::string_view(chunk).substr(0, std::min(chunk.size(), bytes - sent)))) {
      Die("send: " + server.error());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> a = {{"--no-lf-mb", "768"}, {"--words-mb", "32"}};
  for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  if (a["--bot"].empty() || a["--work"].empty()) {
    Die("usage: bix_flood --bot <bixbot> --work <dir> [--no-lf-mb N] [--words-mb N]");
  }
  std::string err;
  if (!bix::testing::EnterPrivateNetwork(err)) Die("private network: " + err);
  ::signal(SIGPIPE, SIG_IGN);

  TlsTestServer server(bix::testing::TlsTestServerOptions{.port = 6697, .timeout_ms = 300000});
  if (!server.ok()) Die("test server: " + server.error());
  const std::string dir = fs::absolute(a["--work"]) / "flood-bot";
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::setenv("BIXBOT", fs::absolute(a["--bot"]).c_str(), 1);
  bix::testing::SpawnedBixbot bot = bix::testing::SpawnBixbot(
      dir, {}, {{"SSL_CERT_FILE", server.ca_file()}, {"BIX_IDLE_SECONDS", "0"}});
  if (bot.pid < 0) Die(bot.error);
  if (!server.Accept()) Die("the bot did not connect: " + server.error());
  Expect(server, "CAP LS 302");
  Expect(server, "NICK :vudo");
  Expect(server, "USER bix 0.0.0.0 0.0.0.0 :bix");
  Sync(server, "idle");
  const long idle = Status(bot.pid, "VmHWM");

  ResetPeak(bot.pid);
  SendChunked(server, std::stoul(a["--no-lf-mb"]) << 20, "x");
  if (!server.SendRaw("\r\n")) Die("send: " + server.error());
  Sync(server, "no-lf");
  const long no_lf = Status(bot.pid, "VmHWM");

  ResetPeak(bot.pid);
  if (!server.SendRaw("PRIVMSG #bix :")) Die("send: " + server.error());
  SendChunked(server, std::stoul(a["--words-mb"]) << 20, "a ");
  if (!server.SendRaw("\r\n")) Die("send: " + server.error());
  Sync(server, "words");
  const long words = Status(bot.pid, "VmHWM");
  const long rss_end = Status(bot.pid, "VmRSS");

  server.Close();
  int status = 0;
  if (::waitpid(bot.pid, &status, 0) != bot.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("the bot did not exit with status 0");
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(bot.out_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  std::printf("flood idle_hwm_kb=%ld no_lf_hwm_kb=%ld words_hwm_kb=%ld rss_end_kb=%ld\n", idle,
              no_lf, words, rss_end);
  std::printf("bot output:\n%s", out.c_str());
  return 0;
}
