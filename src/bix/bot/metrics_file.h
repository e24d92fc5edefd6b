// The bot's metrics in the Prometheus text format, and the file that holds
// them for a node exporter's textfile collector: written whole to a
// temporary file beside it and renamed over it, so a reader always finds a
// complete file, the last one or the one before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bix {

// Counters run from the start of the process (a restart resets them, which
// Prometheus' rate() takes as such).
struct BotMetrics {
  uint64_t LinesSent = 0;           // lines written to the server
  uint64_t LinesWaiting = 0;        // lines in the send queue now
  uint64_t LinesDropped = 0;        // lines dropped: the send queue was full
  uint64_t Answered = 0;            // commands answered
  uint64_t NotSaved = 0;            // commands rolled back ("that one didn't go through")
  uint64_t Ignored = 0;             // commands not played: the sender's budget was spent
  uint64_t PlayersActive = 0;       // distinct players who sent a command in the last 5 minutes
  uint64_t CommandsWaiting = 0;     // commands waiting for their turn now
  int64_t LongestWaitMs = 0;        // how long the oldest of them has waited
  uint64_t CommandsDropped = 0;     // commands dropped unrun: too many were waiting
  int64_t ConnectionStartUnix = 0;  // when the connection was opened, Unix seconds
};

// The metrics as text: a HELP and a TYPE line for each family, then its
// samples; names begin with "bixbot_".
std::string MetricsText(const BotMetrics& m);

// Replaces `path` with `text` through `path` + ".tmp" (mode 0644: counts
// only, and the collector runs as another user) and a rename. False with
// `err` set when any step fails; the file at `path` is then as it was, and
// no temporary file is left.
bool ReplaceMetricsFile(const std::string& path, std::string_view text, std::string& err);

}  // namespace bix
