// The metrics text, exactly, and the file replaced whole by rename.
#include "bix/bot/metrics_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace bix {
namespace {

// Binary mode keeps the bytes as stored, and the empty braces become the end-of-stream iterator,
// so the read runs to the end of the file. A file that cannot be opened gives an empty string,
// which then fails the caller's comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MetricsFileTest, TextFormat) {
  // LinesSent is 2^64 - 1, the largest unsigned 64-bit value: going through a signed type or a
  // double would change its digits. Ignored is 0 to show that a zero count still gets its line.
  const BotMetrics m{.LinesSent = 18446744073709551615u,
                     .LinesWaiting = 7,
                     .LinesDropped = 3,
                     .Answered = 120,
                     .NotSaved = 2,
                     .Ignored = 0,
                     .PlayersActive = 41,
                     .CommandsWaiting = 9,
                     .LongestWaitMs = 12'045,
                     .CommandsDropped = 4,
                     .ConnectionStartUnix = 1800000000};
  // One string holds the whole text, so the order of the metrics, their HELP and TYPE lines and
  // the last newline are all pinned. The three outcomes are samples of one metric and share one
  // header. The wait is held in milliseconds and printed in seconds: 12045 becomes 12.045.
  EXPECT_EQ(MetricsText(m),
            "# HELP bixbot_lines_sent_total Lines written to the IRC server.\n"
            "# TYPE bixbot_lines_sent_total counter\n"
            "bixbot_lines_sent_total 18446744073709551615\n"
            "# HELP bixbot_lines_waiting Lines waiting in the send queue.\n"
            "# TYPE bixbot_lines_waiting gauge\n"
            "bixbot_lines_waiting 7\n"
            "# HELP bixbot_lines_dropped_total Lines dropped because the send queue was full.\n"
            "# TYPE bixbot_lines_dropped_total counter\n"
            "bixbot_lines_dropped_total 3\n"
            "# HELP bixbot_commands_total Commands handled, by outcome.\n"
            "# TYPE bixbot_commands_total counter\n"
            "bixbot_commands_total{outcome=\"answered\"} 120\n"
            "bixbot_commands_total{outcome=\"not_saved\"} 2\n"
            "bixbot_commands_total{outcome=\"ignored\"} 0\n"
            "# HELP bixbot_players_active Distinct players who sent a command in the last 5 "
            "minutes.\n"
            "# TYPE bixbot_players_active gauge\n"
            "bixbot_players_active 41\n"
            "# HELP bixbot_commands_waiting Commands waiting for their turn to run.\n"
            "# TYPE bixbot_commands_waiting gauge\n"
            "bixbot_commands_waiting 9\n"
            "# HELP bixbot_command_wait_longest_seconds How long the oldest command waiting for "
            "its turn has waited.\n"
            "# TYPE bixbot_command_wait_longest_seconds gauge\n"
            "bixbot_command_wait_longest_seconds 12.045\n"
            "# HELP bixbot_commands_dropped_total Commands dropped before they ran because too "
            "many were waiting.\n"
            "# TYPE bixbot_commands_dropped_total counter\n"
            "bixbot_commands_dropped_total 4\n"
            "# HELP bixbot_connection_start_time_seconds When the connection to the IRC server "
            "was opened, in Unix time.\n"
            "# TYPE bixbot_connection_start_time_seconds gauge\n"
            "bixbot_connection_start_time_seconds 1800000000\n");
}

// Each write is a new file renamed over the old one: a reader that holds the
// old file keeps reading it whole; the mode is 0644 whatever the umask.
TEST(MetricsFileTest, ReplacedWholeByRename) {
  testing::TempDir dir;
  const std::string path = dir.File("bixbot.prom");
  std::string err;
  // Under this mask a file created with 0644 would end up 0600 (0644 & ~077), so the mode check
  // below passes only if the mode does not depend on the mask.
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(ReplaceMetricsFile(path, "first 1\n", err)) << err;
  // Opened between the two writes and read only after the second. While it is open the first
  // file's inode stays in use, so the new file cannot be given the same number.
  std::ifstream reader(path, std::ios::binary);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(ReplaceMetricsFile(path, "second 22\n", err)) << err;
  ::umask(old_umask);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Writing into the existing file would keep its inode number.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  // Had the old file been truncated and rewritten in place, this would read the second text.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "first 1\n");
  EXPECT_EQ(ReadFile(path), "second 22\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// A directory that cannot take the file: the error names the file and the
// reason; a file already there stays as it was, and no temporary is left.
TEST(MetricsFileTest, FailureLeavesTheOldFile) {
  testing::TempDir dir;
  std::string err;
  // The directory "none" does not exist, so the temporary, which goes beside the target, cannot be
  // opened.
  EXPECT_FALSE(ReplaceMetricsFile(dir.File("none/bixbot.prom"), "x 1\n", err));
  EXPECT_EQ(err, "metrics file " + dir.File("none/bixbot.prom") + ": open " +
                     dir.File("none/bixbot.prom.tmp") + ": No such file or directory");

  // The target is a directory: the rename fails after the write.
  const std::string path = dir.File("taken");
  std::filesystem::create_directory(path);
  // The temporary taken.tmp can be created here, so this failure comes later than the one above
  // and leaves something to remove. Comparing err whole also shows that the earlier message was
  // replaced, not added to.
  EXPECT_FALSE(ReplaceMetricsFile(path, "x 1\n", err));
  EXPECT_EQ(err, "metrics file " + path + ": write: Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace bix
