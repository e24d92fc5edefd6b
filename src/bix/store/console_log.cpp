/*
 * Builds each event or line as one string, then writes it to the stream and flushes. The three
 * event methods format their text with colour codes built in and hand it to Event, which adds the
 * time and strips the codes unless the style is Full. Routine goes through Line, which adds no
 * time and strips nothing. ExpandStatement and Location are static and use no log state. The style
 * is tested in Event, FailedStatement and Routine, so a new style has to be considered in those
 * three.
 */
#include "bix/store/console_log.h"

#include <fmt/format.h>

#include <cctype>

#include "bix/core/utf8_valid.h"
#include "bix/store/time_text.h"

namespace bix::store {
namespace {

std::string RowsText(std::optional<int64_t> rows) {
  return rows ? fmt::format("{}", *rows) : std::string("-");
}

void AppendValue(std::string& out, const SqlValue& v) {
  switch (v.Type) {
    case SqlValue::Kind::Null:
      out += "NULL";
      break;
    case SqlValue::Kind::Int:
      out += fmt::format("{}", v.Signed);
      break;
    case SqlValue::Kind::Uint:
      out += fmt::format("{}", v.Unsigned);
      break;
    case SqlValue::Kind::Text:
      out += '"';
      // Control characters are escaped first and inner quotes after that, so the text say "hi"
      // comes out as "say \"hi\"".
      for (char c : EscapeControls(v.TextValue)) {
        if (c == '"') out += '\\';
        out += c;
      }
      out += '"';
      break;
    case SqlValue::Kind::Time:
      out += '"';
      out += LogTimeValue(*v.TimeValue);
      out += '"';
      break;
  }
}

// `text` without its colour codes (ESC [ digits and semicolons m). Values in
// an event are escaped (EscapeControls), so every ESC left is one of them.
std::string WithoutColours(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\33' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = i + 2;
      while (end < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == ';')) {
        ++end;
      }
      // Only a sequence closed by m is dropped: for ESC[31;1mx, `i` moves to the m and the loop
      // goes on at x. Any other sequence is kept from its ESC on.
      if (end < text.size() && text[end] == 'm') {
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

void ConsoleLog::Event(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 24);
  line += style_ == ConsoleStyle::Full ? "\r\n" : "\n";
  line += LogDateTime(clock_.Now());
  line += ' ';
  line += style_ == ConsoleStyle::Full ? std::string(text) : WithoutColours(text);
  line += '\n';
  out_ << line << std::flush;
}

void ConsoleLog::FailedStatement(const SourceLocation& where, std::string_view error, double ms,
                                 std::optional<int64_t> rows, std::string_view statement) {
  // A miss is what a lookup of a new sender or an unknown target gives.
  if (style_ == ConsoleStyle::Quiet && error == kRecordNotFound) return;
  Event(fmt::format("\33[31;1m{} \33[35;1m{}\n\33[0m\33[33m[{:.3f}ms] \33[34;1m[rows:{}]\33[0m {}",
                    Location(where), error, ms, RowsText(rows), statement));
}

void ConsoleLog::SlowStatement(const SourceLocation& where, double ms, std::optional<int64_t> rows,
                               std::string_view statement) {
  // The cast drops fractions, so a threshold of 1.5 ms prints as 1ms. `ms` is not compared with it
  // here; the caller decides what is slow.
  const auto threshold_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(slow_threshold_).count();
  Event(
      fmt::format("\33[32m{} \33[33mSLOW SQL >= {}ms\n\33[0m\33[31;1m[{:.3f}ms] "
                  "\33[33m[rows:{}]\33[35m {}\33[0m",
                  Location(where), threshold_ms, ms, RowsText(rows), statement));
}

void ConsoleLog::OpenFailure(const SourceLocation& where, std::string_view error) {
  Event(fmt::format(
      "\33[35m{}\n\33[0m\33[31m[error] \33[0mfailed to initialize database, got error {}",
      Location(where), error));
}

void ConsoleLog::Routine(std::string_view text) {
  if (style_ != ConsoleStyle::Quiet) Line(text);
}

void ConsoleLog::Line(std::string_view text) {
  std::string line(text);
  line += '\n';
  out_ << line << std::flush;
}

std::string ConsoleLog::ExpandStatement(std::string_view sql, std::span<const SqlValue> params) {
  std::string out;
  out.reserve(sql.size() + 16 * params.size());
  size_t next = 0;
  char quote = 0;
  // Only `sql` is scanned, not the inserted values, so a ? or a quote inside a text parameter
  // cannot disturb what follows. With the parameter 5, a = ? AND b = '?' gives a = 5 AND b = '?'.
  // A ? beyond the last parameter stays as it is.
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?' && next < params.size()) {
      AppendValue(out, params[next++]);
    } else {
      out += c;
    }
  }
  return out;
}

std::string ConsoleLog::Location(const SourceLocation& where) {
  std::string_view file = where.file_name();
  const size_t src = file.rfind("/src/");
  if (src != std::string_view::npos) {
    file.remove_prefix(src + 5);
  } else if (file.starts_with("src/")) {
    file.remove_prefix(4);
  }
  return fmt::format("{}:{}", file, where.line());
}

}  // namespace bix::store
