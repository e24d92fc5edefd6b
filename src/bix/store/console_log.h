// The store's console log: failed, slow and open-failure events, and plain
// lines such as "Creating user: ...", written to one output stream.
//
// Each event is "\r\n", the local date and time of the clock, a blank, the
// event text and "\n" (ConsoleStyle below: how much, and with colours or not). The stream and the
// clock must outlive the log. Single-threaded, like the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "bix/core/clock.h"
#include "bix/core/source_location.h"
#include "bix/store/console_style.h"
#include "bix/store/sqlite.h"

namespace bix::store {

class ConsoleLog {
 public:
  static constexpr std::chrono::nanoseconds kDefaultSlowThreshold = std::chrono::milliseconds(200);

  ConsoleLog(std::ostream& out, Clock& clock, ConsoleStyle style = ConsoleStyle::Full)
      : out_(out), clock_(clock), style_(style) {}

  // A statement that failed, "record not found" included. `rows` empty
  // writes "-". `statement` is the text as executed, parameters in place.
  void FailedStatement(const SourceLocation& where, std::string_view error, double ms,
                       std::optional<int64_t> rows, std::string_view statement);
  // A statement that took longer than the slow threshold.
  void SlowStatement(const SourceLocation& where, double ms, std::optional<int64_t> rows,
                     std::string_view statement);
  // The database file could not be opened.
  void OpenFailure(const SourceLocation& where, std::string_view error);
  // `text` and a line feed, nothing else.
  void Line(std::string_view text);
  // The same, for what happens in every ordinary hour ("Creating user: ");
  // the quiet log leaves it out.
  void Routine(std::string_view text);

  // Statements that take longer than this are logged as slow.
  std::chrono::nanoseconds slow_threshold() const { return slow_threshold_; }
  void SetSlowThreshold(std::chrono::nanoseconds t) { slow_threshold_ = t; }

  // `sql` with each "?" outside quotes replaced by its parameter: numbers in
  // decimal, text in double quotes (inner double quotes escaped with a
  // backslash; control characters escaped, EscapeControls), a time as
  // LogTimeValue in double quotes, NULL.
  static std::string ExpandStatement(std::string_view sql, std::span<const SqlValue> params);
  // "bix/store/bix_db.cpp:42": the file below the source root, and the line.
  static std::string Location(const SourceLocation& where);

 private:
  void Event(std::string_view text);

  std::ostream& out_;
  Clock& clock_;
  ConsoleStyle style_;
  std::chrono::nanoseconds slow_threshold_ = kDefaultSlowThreshold;
};

}  // namespace bix::store
