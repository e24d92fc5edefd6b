/*
 * Renders the bot's counters in the Prometheus text format and puts such text in place of a file
 * in one step. The text is written to a temporary file beside the target and renamed over it, so a
 * reader finds either the old contents or the complete new ones.
 */
#include "bix/bot/metrics_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bix {

std::string MetricsText(const BotMetrics& m) {
  std::string out;
  // Called before the samples of each metric, since the format wants HELP and TYPE ahead of them.
  auto family = [&out](std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  family("bixbot_lines_sent_total", "counter", "Lines written to the IRC server.");
  out += fmt::format("bixbot_lines_sent_total {}\n", m.LinesSent);
  family("bixbot_lines_waiting", "gauge", "Lines waiting in the send queue.");
  out += fmt::format("bixbot_lines_waiting {}\n", m.LinesWaiting);
  family("bixbot_lines_dropped_total", "counter", "Lines dropped because the send queue was full.");
  out += fmt::format("bixbot_lines_dropped_total {}\n", m.LinesDropped);
  family("bixbot_commands_total", "counter", "Commands handled, by outcome.");
  // Doubled braces are fmt's escape for a literal one: the line comes out as
  // bixbot_commands_total{outcome="answered"} 7.
  out += fmt::format(
      "bixbot_commands_total{{outcome=\"answered\"}} {}\n"
      "bixbot_commands_total{{outcome=\"not_saved\"}} {}\n"
      "bixbot_commands_total{{outcome=\"ignored\"}} {}\n",
      m.Answered, m.NotSaved, m.Ignored);
  family("bixbot_players_active", "gauge",
         "Distinct players who sent a command in the last 5 minutes.");
  out += fmt::format("bixbot_players_active {}\n", m.PlayersActive);
  family("bixbot_commands_waiting", "gauge", "Commands waiting for their turn to run.");
  out += fmt::format("bixbot_commands_waiting {}\n", m.CommandsWaiting);
  family("bixbot_command_wait_longest_seconds", "gauge",
         "How long the oldest command waiting for its turn has waited.");
  // Milliseconds become seconds without floating point: 12045 gives 12.045, and the padding keeps
  // 5 from reading as 0.5 instead of 0.005.
  out += fmt::format("bixbot_command_wait_longest_seconds {}.{:03}\n", m.LongestWaitMs / 1000,
                     m.LongestWaitMs % 1000);
  family("bixbot_commands_dropped_total", "counter",
         "Commands dropped before they ran because too many were waiting.");
  out += fmt::format("bixbot_commands_dropped_total {}\n", m.CommandsDropped);
  family("bixbot_connection_start_time_seconds", "gauge",
         "When the connection to the IRC server was opened, in Unix time.");
  out += fmt::format("bixbot_connection_start_time_seconds {}\n", m.ConnectionStartUnix);
  return out;
}

bool ReplaceMetricsFile(const std::string& path, std::string_view text, std::string& err) {
  const std::string tmp = path + ".tmp";
  auto fail = [&](const std::string& step, int e) {
    err = fmt::format("metrics file {}: {}: {}", path, step, std::strerror(e));
    return false;
  };
  // O_TRUNC empties a temporary file left from an earlier run; O_NOFOLLOW makes the open fail if
  // that name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("open " + tmp, errno);
  int e = 0;
  if (::fchmod(fd, 0644) != 0) e = errno;  // the umask does not narrow it
  const char* p = text.data();
  size_t left = text.size();
  // write may take only part of the text, so the loop goes on from where it stopped; a call
  // interrupted by a signal is repeated.
  while (e == 0 && left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Closed even after a failure, and the first error is the one kept. A close that fails also
  // stops the rename.
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    // Errors from fchmod, close and rename are reported under this step too; the target keeps its
    // old contents.
    return fail("write", e);
  }
  return true;
}

}  // namespace bix
