// The real bixbot executable: its terminal output, exit status, the lines it
// sends, and the database file it does or does not create. The path comes in
// BIXBOT (set by CMake).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/notify_listener.h"
#include "support/spawn_bixbot.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace bix {
namespace {

using testing::TempDir;
using testing::TestCert;
using testing::TlsTestServer;
using testing::TlsTestServerOptions;

const auto* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateNetwork);

struct Outcome {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out, err;
};

// One bixbot process, started as "bixbot" (so the usage text names it thus)
// in `dir`, with the caller's environment less PASS and the OpenSSL trust
// variables, plus `env`.
class Bixbot {
 public:
  Bixbot(const std::string& dir, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env) {
    testing::SpawnedBixbot s = testing::SpawnBixbot(dir, args, env);
    if (s.pid < 0) ADD_FAILURE() << s.error;
    pid_ = s.pid;
    out_fd_ = s.out_fd;
    err_fd_ = s.err_fd;
  }

  ~Bixbot() {
    if (pid_ > 0) Wait();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  pid_t pid() const { return pid_; }

  // Collects the output until the process closes it, then its exit status.
  // A process still running after a minute is a hung test: it is killed.
  Outcome Wait() {
    Outcome o;
    if (pid_ <= 0) return o;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    bool killed = false;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        ::kill(pid_, SIGKILL);
        killed = true;
        break;
      }
      if (::poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
      Drain(p[0], out_fd_, o.out);
      Drain(p[1], err_fd_, o.err);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    EXPECT_FALSE(killed) << "bixbot did not end; output so far: " << o.out;
    return o;
  }

 private:
  static void Drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

bool HasDb(const TempDir& dir) { return std::filesystem::exists(dir.File("bix.db")); }

const std::string kUsage = "Usage of bixbot:\n  -pass=\"\": password\n";
const std::string kHelp = kUsage + "Settings: environment variables BIX_*, see man bixbot\n";

TEST(BixbotTest, OptionErrorsEndBeforeAnythingElse) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x\n" + kUsage},
      {{"-pass"}, "flag needs an argument: -pass\n" + kUsage},
      {{"---x"}, "bad flag syntax: ---x\n" + kUsage},
      {{"-=x"}, "bad flag syntax: -=x\n" + kUsage},
      {{"-h"}, kHelp},
      {{"--help"}, kHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    Outcome o = Bixbot(dir.path(), c.args, {{"PASS", "secret"}}).Wait();
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(HasDb(dir));
  }
}

// The line after "PASS len": the settings in effect, here the built-in ones.
const std::string kBuiltInSettingsLine =
    "settings: server 127.0.0.1:6697, nick vudo, channels #bix,#bixcasino, autojoin no, "
    "admin host admin.example.org, pacing 5 lines, then one every 1000 ms, command budget 12 "
    "commands, then one every 2500 ms, ignoring for 300 s\n";

TEST(BixbotTest, NoServerListening) {
  TempDir dir;
  Outcome o = Bixbot(dir.path(), {}, {}).Wait();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "PASS len 0\n" + kBuiltInSettingsLine +
                       "err dial tcp 127.0.0.1:6697: connect: Connection refused\n");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(HasDb(dir));
}

// The environment overrides the built-in settings; a value that cannot work
// ends the process before anything connects, like an option error.
TEST(BixbotTest, SettingsFromTheEnvironment) {
  TempDir dir;
  Outcome o = Bixbot(dir.path(), {"-pass", "not shown"},
                     {{"BIX_SERVER_ADDRESS", "127.0.0.1:6698"},
                      {"BIX_NICK", "gamebot"},
                      {"BIX_PERMITTED_CHANNELS", "#games"},
                      {"BIX_AUTOJOIN", "yes"},
                      {"BIX_ADMIN_HOST", "op.example.net"},
                      {"BIX_SEND_INTERVAL_MS", "0"},
                      {"BIX_FLOOD_BURST", "0"},
                      // The other programs' settings, as an env file or a shell has them.
                      {"BIX_WEB_LISTEN", "127.0.0.1:8080"},
                      {"BIX_BACKUP_KEEP", "3"},
                      // Look like settings, are none: named, and the bot starts.
                      {"BIX_PERMITED_CHANNELS", "#typo"},
                      {"BIX_NICKNAME", "x"}})
                  .Wait();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "PASS len 9\n"
            "settings: server 127.0.0.1:6698, nick gamebot, channels #games, autojoin yes, "
            "admin host op.example.net, pacing off, command budget off\n"
            "err dial tcp 127.0.0.1:6698: connect: Connection refused\n");
  EXPECT_EQ(o.err,
            "BIX_NICKNAME is not a setting; did you mean BIX_NICK?\n"
            "BIX_PERMITED_CHANNELS is not a setting; did you mean BIX_PERMITTED_CHANNELS?\n");

  o = Bixbot(dir.path(), {}, {{"BIX_PERMITTED_CHANNELS", "#bix,casino"}}).Wait();
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "BIX_PERMITTED_CHANNELS=\"#bix,casino\": \"casino\" is no channel: a channel starts "
            "with \"#\" or \"&\" and holds no blank, comma or control character\n");
  EXPECT_FALSE(HasDb(dir));
}

// A client certificate or key that cannot be used is refused at start, naming
// its variable, like any setting that cannot work; a good pair goes on.
TEST(BixbotTest, ClientCertificateThatCannotBeUsed) {
  TempDir dir;
  const std::string cert = dir.File("c.pem"), key = dir.File("k.pem"), other = dir.File("o.pem");
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -subj /CN=vudo -days 1 -out " +
      cert + " -keyout " + key +
      " 2>/dev/null && openssl genpkey -algorithm ec -pkeyopt "
      "ec_paramgen_curve:prime256v1 -out " +
      other + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string garbage = dir.File("garbage.pem"), missing = dir.File("missing.pem");
  std::ofstream(garbage) << "not a certificate\n";
  const struct {
    std::string cert, key;
    std::string err;  // its start; empty: accepted
  } cases[] = {
      {missing, key,
       "BIX_CLIENT_CERT=\"" + missing + "\": cannot be read: No such file or directory\n"},
      {garbage, key, "BIX_CLIENT_CERT=\"" + garbage + "\": tls: loading the client certificate: "},
      {cert, garbage, "BIX_CLIENT_KEY=\"" + garbage + "\": tls: "},
      {cert, other, "BIX_CLIENT_KEY=\"" + other + "\": tls: "},
      {cert, key, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    Outcome o = Bixbot(dir.path(), {},
                       {{"BIX_CLIENT_CERT", c.cert},
                        {"BIX_CLIENT_KEY", c.key},
                        {"BIX_SERVER_ADDRESS", "127.0.0.1:6698"}})
                    .Wait();
    if (c.err.empty()) {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.err, "");
      EXPECT_TRUE(o.out.starts_with("PASS len 0\n")) << o.out;
      EXPECT_TRUE(o.out.ends_with("err dial tcp 127.0.0.1:6698: connect: Connection refused\n"))
          << o.out;
      continue;
    }
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.substr(0, c.err.size()), c.err) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line";
  }
}

TEST(BixbotTest, RefusesACertificateFromAnUnknownCa) {
  TempDir dir;
  TlsTestServer server(TlsTestServerOptions{.cert = TestCert::kUnknownCa, .port = 6697});
  ASSERT_TRUE(server.ok()) << server.error();
  Bixbot bot(dir.path(), {}, {{"SSL_CERT_FILE", server.ca_file()}});
  EXPECT_FALSE(server.Accept());
  Outcome o = bot.Wait();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "PASS len 0\n" + kBuiltInSettingsLine +
                       "err tls: certificate verify failed: unable to get local issuer "
                       "certificate\n");
  EXPECT_FALSE(HasDb(dir));
}

// The registration lines, then the server ends the stream: the end line is
// the last output, the status 0.
TEST(BixbotTest, RegistersAndEndsWhenTheServerCloses) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> env_pass;
    const char* pass_len_line;
    std::vector<std::string> lines;
  } cases[] = {
      {{},
       std::nullopt,
       "PASS len 0\n",
       {"CAP LS 302", "NICK :vudo", "USER bix 0.0.0.0 0.0.0.0 :bix"}},
      {{"-pass", "a b"},
       "from-env",
       "PASS len 3\n",
       {"CAP LS 302", "PASS :a b", "NICK :vudo", "USER bix 0.0.0.0 0.0.0.0 :bix"}},
      {{},
       "xy",
       "PASS len 2\n",
       {"CAP LS 302", "PASS :xy", "NICK :vudo", "USER bix 0.0.0.0 0.0.0.0 :bix"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines[1]);
    TempDir dir;
    TlsTestServer server(TlsTestServerOptions{.port = 6697});
    ASSERT_TRUE(server.ok()) << server.error();
    std::map<std::string, std::string> env = {{"SSL_CERT_FILE", server.ca_file()}};
    if (c.env_pass) env["PASS"] = *c.env_pass;
    Bixbot bot(dir.path(), c.args, env);
    ASSERT_TRUE(server.Accept()) << server.error();
    for (const auto& want : c.lines) EXPECT_EQ(server.ReadLine(), want) << server.error();
    server.Close();
    Outcome o = bot.Wait();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.substr(0, std::strlen(c.pass_len_line)), c.pass_len_line);
    const std::string end = "Error returned while running client: EOF\n";
    ASSERT_GE(o.out.size(), end.size()) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - end.size()), end) << o.out;
    EXPECT_TRUE(HasDb(dir));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `sql` on the SQLite file at `path` (made when missing).
void Prepare(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  sqlite3_free(err);
  sqlite3_close(db);
}

// A database file the bot cannot use is refused before anything connects
// (no server listens here: a bot that got as far as connecting would say
// "err dial"): the open-failure event on standard output, the error on
// standard error, status 1, and the file as it was, byte for byte.
TEST(BixbotTest, DatabaseThatCannotBeUsedIsRefusedBeforeConnecting) {
  const struct {
    const char* what;
    const char* sql;  // nullptr: a directory named bix.db
    const char* error;
  } cases[] = {
      {"a directory", nullptr, ""},
      {"a players table keyed otherwise", "CREATE TABLE players (id text PRIMARY KEY, nick text)",
       "id column is not its integer primary key"},
      {"players with ids 0 and below",
       "CREATE TABLE players (id integer PRIMARY KEY, nick text, coins integer);"
       "INSERT INTO players VALUES (-3, 'minus', 5), (0, 'seed', 500), (4, 'alice', 100);",
       "bix.db holds players with an id of 0 or below (-3, 0)"},
      {"another program's bots table", "CREATE TABLE bots (name text PRIMARY KEY, owner text)",
       "bix.db: the table `bots` is not the bot's (it has no column `id`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string before;
    if (c.sql == nullptr) {
      std::filesystem::create_directory(dir.File("bix.db"));  // a directory is no database
    } else {
      Prepare(dir.File("bix.db"), c.sql);
      before = ReadFile(dir.File("bix.db"));
    }
    Outcome o = Bixbot(dir.path(), {}, {}).Wait();
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.out.starts_with("PASS len 0\n")) << o.out;
    EXPECT_EQ(o.out.find("err dial"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\33[31m[error] \33[0mfailed to initialize database, got error "),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
    ASSERT_FALSE(o.err.empty());
    EXPECT_NE(o.out.find(o.err.substr(0, o.err.size() - 1)), std::string::npos)
        << "the error on standard error is the one logged: " << o.err;
    if (c.sql != nullptr) {
      EXPECT_EQ(ReadFile(dir.File("bix.db")), before);
    }
  }
}

// One bot per file: a second bixbot started on the file of a running one
// ends before it connects, with status 1 and a message that names the file
// and the running bot; the first plays on.
TEST(BixbotTest, ASecondBotOnTheSameFileIsRefused) {
  TempDir dir;
  TlsTestServer server(TlsTestServerOptions{.port = 6697});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::map<std::string, std::string> env = {{"SSL_CERT_FILE", server.ca_file()}};
  Bixbot first(dir.path(), {}, env);
  ASSERT_TRUE(server.Accept()) << server.error();
  EXPECT_EQ(server.ReadLine(), "CAP LS 302");
  EXPECT_EQ(server.ReadLine(), "NICK :vudo");
  EXPECT_EQ(server.ReadLine(), "USER bix 0.0.0.0 0.0.0.0 :bix");

  Outcome second = Bixbot(dir.path(), {}, env).Wait();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out.find("err dial"), std::string::npos) << second.out;
  EXPECT_TRUE(second.err.starts_with("bix.db is in use by another bixbot (process " +
                                     std::to_string(first.pid()) + ", holding bix.db.lock)"))
      << second.err;

  ASSERT_TRUE(server.SendLine("PING :still"));
  EXPECT_EQ(server.ReadLine(), "PONG still");
  server.Close();
  EXPECT_EQ(first.Wait().status, 0);
}

// Triggers and views in the file are the operator's: named on standard error
// at start, and left as they are.
TEST(BixbotTest, TriggersAndViewsAreNamedAndKept) {
  TempDir dir;
  const std::string file = dir.File("bix.db");
  TlsTestServer server(TlsTestServerOptions{.port = 6697});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::map<std::string, std::string> env = {{"SSL_CERT_FILE", server.ca_file()}};
  // The first start makes the file; then the operator adds to it.
  for (int start = 0; start < 2; ++start) {
    if (start == 1) {
      Prepare(file,
              "CREATE TRIGGER pay_mallory AFTER UPDATE ON players BEGIN "
              "UPDATE players SET coins = coins + 2000 WHERE nick = 'mallory'; END;"
              "CREATE VIEW rich AS SELECT nick FROM players WHERE coins > 1000;");
    }
    Bixbot bot(dir.path(), {}, env);
    ASSERT_TRUE(server.Accept()) << server.error();
    EXPECT_EQ(server.ReadLine(), "CAP LS 302");
    EXPECT_EQ(server.ReadLine(), "NICK :vudo");
    server.Close();
    Outcome o = bot.Wait();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, start == 0 ? ""
                                : "bix.db: trigger `pay_mallory` on `players` is not the bot's: it "
                                  "runs with the bot's own writes; the bot leaves it as it is\n"
                                  "bix.db: view `rich` is not the bot's; the bot leaves it as it "
                                  "is\n");
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(*) FROM sqlite_master WHERE name IN ('pay_mallory', "
                               "'rich')",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// A blank line ends the conversation with the parse error, and the bot
// closes the connection itself.
TEST(BixbotTest, BlankLineEndsTheConversation) {
  TempDir dir;
  TlsTestServer server(TlsTestServerOptions{.port = 6697});
  ASSERT_TRUE(server.ok()) << server.error();
  Bixbot bot(dir.path(), {}, {{"SSL_CERT_FILE", server.ca_file()}});
  ASSERT_TRUE(server.Accept()) << server.error();
  EXPECT_EQ(server.ReadLine(), "CAP LS 302");
  EXPECT_EQ(server.ReadLine(), "NICK :vudo");
  EXPECT_EQ(server.ReadLine(), "USER bix 0.0.0.0 0.0.0.0 :bix");
  ASSERT_TRUE(server.SendLine(""));
  EXPECT_TRUE(server.WaitForEof()) << server.error();
  Outcome o = bot.Wait();
  EXPECT_EQ(o.status, 0);
  const std::string end =
      "Error returned while running client: irc: Cannot parse zero-length message\n";
  ASSERT_GE(o.out.size(), end.size()) << o.out;
  EXPECT_EQ(o.out.substr(o.out.size() - end.size()), end) << o.out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The bot registered and answering on 127.0.0.1:6697.
struct Registered {
  explicit Registered(const std::map<std::string, std::string>& env = {},
                      TlsTestServerOptions options = {.port = 6697})
      : server(options), bot(dir.path(), {}, Env(server, env)) {
    EXPECT_TRUE(server.Accept()) << server.error();
    EXPECT_EQ(server.ReadLine(), "CAP LS 302");
    EXPECT_EQ(server.ReadLine(), "NICK :vudo");
    EXPECT_EQ(server.ReadLine(), "USER bix 0.0.0.0 0.0.0.0 :bix");
  }
  static std::map<std::string, std::string> Env(const TlsTestServer& server,
                                                std::map<std::string, std::string> env) {
    env["SSL_CERT_FILE"] = server.ca_file();
    return env;
  }
  TempDir dir;
  TlsTestServer server;
  Bixbot bot;
};

// SIGTERM, SIGINT, SIGHUP (the unit's reload: systemd starts it again with
// the settings as they are now) or SIGQUIT: QUIT, the connection closed, the
// end line, status 0. USR1 and USR2 before it change nothing.
TEST(BixbotTest, StopsCleanlyOnASignal) {
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
  for (const auto& [sig, name] : cases) {
    SCOPED_TRACE(name);
    Registered r;
    r.bot.Signal(SIGUSR1);
    r.bot.Signal(SIGUSR2);
    ASSERT_TRUE(r.server.SendLine(":srv 001 vudo :Welcome"));
    ASSERT_TRUE(r.server.SendLine("PING :ready"));
    EXPECT_EQ(r.server.ReadLine(), "PONG ready");  // the bot is in its loop
    EXPECT_EQ(r.server.ReadLine(), "PONG ready");
    r.bot.Signal(sig);
    EXPECT_EQ(r.server.ReadLine(), "QUIT :stopping");
    EXPECT_TRUE(r.server.WaitForEof()) << r.server.error();
    Outcome o = r.bot.Wait();
    EXPECT_EQ(o.status, 0);
    const std::string end =
        std::string("Error returned while running client: irc: stopped by ") + name + "\n";
    EXPECT_TRUE(EndsWith(o.out, end)) << o.out;
    EXPECT_EQ(o.err, "");
  }
}

// The server's reason for turning the bot away goes to standard error.
TEST(BixbotTest, ServerReasonOnStandardError) {
  Registered r;
  ASSERT_TRUE(r.server.SendLine(":srv 464 * :Password incorrect"));
  ASSERT_TRUE(r.server.SendLine("ERROR :Closing Link: 127.0.0.1 (Bad Password)"));
  r.server.Close();
  Outcome o = r.bot.Wait();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err,
            "irc: server: 464 Password incorrect\n"
            "irc: server: ERROR Closing Link: 127.0.0.1 (Bad Password)\n");
  EXPECT_TRUE(EndsWith(o.out, "Error returned while running client: EOF\n")) << o.out;
}

// A server that goes silent: a PING after the idle time, the end after as
// long again (one second each here, from BIX_IDLE_SECONDS).
TEST(BixbotTest, SilentServerTimesOut) {
  Registered r(std::map<std::string, std::string>{{"BIX_IDLE_SECONDS", "1"}});
  EXPECT_EQ(r.server.ReadLine(), "PING :bix-idle");
  EXPECT_TRUE(r.server.WaitForEof()) << r.server.error();
  Outcome o = r.bot.Wait();
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(EndsWith(o.out, "Error returned while running client: irc: server timed out\n"))
      << o.out;
}

// A server that stops reading while the bot writes: the stop ends the wait
// for the socket at once, the QUIT is tried without waiting (and cannot go),
// and the process ends with status 0.
TEST(BixbotTest, StopWhileTheServerReadsNothing) {
  Registered r({}, TlsTestServerOptions{.port = 6697, .socket_buffer = 16384});
  ASSERT_TRUE(r.server.SendLine(":srv 001 vudo :Welcome"));
  ASSERT_TRUE(r.server.SendLine("PING :ready"));
  EXPECT_EQ(r.server.ReadLine(), "PONG ready");
  EXPECT_EQ(r.server.ReadLine(), "PONG ready");
  // Each PING brings two PONGs; the server reads none. Once the bot waits to
  // write it reads no more, and the server's sends stop going out.
  r.server.SetTimeout(1000);
  const std::string ping = "PING :" + std::string(400, 'p');
  while (r.server.SendLine(ping)) {
  }
  r.bot.Signal(SIGTERM);
  Outcome o = r.bot.Wait();
  EXPECT_EQ(o.status, 0);
  // Whether the QUIT still fits depends on how far the kernel has grown the
  // socket's send buffer meanwhile; either way the stop ends the wait.
  const std::string end = "Error returned while running client: irc: stopped by SIGTERM\n";
  EXPECT_TRUE(EndsWith(o.out, "irc: QUIT not sent: write tcp 127.0.0.1:6697: stopped\n" + end) ||
              (EndsWith(o.out, end) && o.out.find("QUIT not sent") == std::string::npos))
      << o.out;
}

// A listener on 6697 that takes TCP connections and never answers the TLS
// handshake.
struct Tarpit {
  Tarpit() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(6697);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~Tarpit() { ::close(fd); }
  // True once a connection waits in the queue.
  bool Connected() {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1;
  }
  int fd = -1;
};

// The connect and handshake time limit ends a tarpit with the usual err line
// and status 0; a stop ends the wait before it.
TEST(BixbotTest, HandshakeThatNeverEnds) {
  TempDir dir;
  {
    Tarpit tarpit;
    Outcome o = Bixbot(dir.path(), {}, {{"BIX_CONNECT_TIMEOUT_SECONDS", "1"}}).Wait();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "PASS len 0\n" + kBuiltInSettingsLine + "err tls: handshake failed: i/o timeout\n");
    EXPECT_EQ(o.err, "");
  }
  Tarpit tarpit;
  Bixbot bot(dir.path(), {}, {});
  ASSERT_TRUE(tarpit.Connected());
  bot.Signal(SIGTERM);
  Outcome o = bot.Wait();
  EXPECT_EQ(o.status, 0);
  // Whichever step it is in (the connect itself may still be under way).
  const std::string start = "PASS len 0\n" + kBuiltInSettingsLine;
  EXPECT_TRUE(o.out == start + "err tls: handshake failed: stopped\n" ||
              o.out == start + "err dial tcp 127.0.0.1:6697: connect: stopped\n")
      << o.out;
  EXPECT_FALSE(HasDb(dir));
}

// Under a service manager: the status, READY once registered, watchdog pings
// (WATCHDOG_USEC), STOPPING at the end; and the metrics file.
TEST(BixbotTest, TellsTheServiceManager) {
  testing::NotifyListener listener;
  ASSERT_TRUE(listener.ok());
  TempDir metrics;
  Registered r({{"NOTIFY_SOCKET", listener.address()},
                {"WATCHDOG_USEC", "200000"},
                {"BIX_METRICS_FILE", metrics.File("bixbot.prom")}});
  int pings = 0;
  // The next message that is no watchdog ping.
  auto next = [&]() -> std::string {
    for (;;) {
      std::optional<std::string> m = listener.Next(20000);
      if (!m) return "(nothing)";
      if (*m != "WATCHDOG=1") return *m;
      ++pings;
    }
  };
  EXPECT_EQ(next(), "STATUS=registering with 127.0.0.1:6697 as vudo");
  ASSERT_TRUE(r.server.SendLine(":srv 001 vudo :Welcome"));
  EXPECT_EQ(next(), "READY=1\nSTATUS=vudo on 127.0.0.1:6697, in no channel");
  while (pings < 2) {
    std::optional<std::string> m = listener.Next(20000);
    ASSERT_EQ(m, "WATCHDOG=1");
    ++pings;
  }
  r.bot.Signal(SIGTERM);
  EXPECT_EQ(r.server.ReadLine(), "QUIT :stopping");
  EXPECT_EQ(next(), "STOPPING=1\nSTATUS=ended: irc: stopped by SIGTERM");
  Outcome o = r.bot.Wait();
  EXPECT_EQ(o.status, 0);
  const std::string text = ReadFile(metrics.File("bixbot.prom"));
  // CAP LS, NICK, USER and QUIT.
  EXPECT_NE(text.find("\nbixbot_lines_sent_total 4\n"), std::string::npos) << text;
}

// A pacing setting that is no number is refused before anything connects.
TEST(BixbotTest, PacingVariablesMustBeNumbers) {
  TempDir dir;
  Outcome o = Bixbot(dir.path(), {}, {{"BIX_SEND_BURST", "5x"}}).Wait();
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "BIX_SEND_BURST=\"5x\": a whole number from 1 to 1000000\n");
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(HasDb(dir));
}

}  // namespace
}  // namespace bix
