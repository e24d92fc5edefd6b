#include "bix/irc/irc_client.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace bix::irc {
namespace {

// Reads ask for at least this much room (one TLS record is at most 16 KiB).
constexpr size_t kMinRead = 16 * 1024;

void AppendClean(std::string_view s, std::string& out) {
  for (char c : s) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
}

}  // namespace

IrcClient::IrcClient(Transport& conn, IrcSettings settings, Handler handler)
    : conn_(conn),
      settings_(std::move(settings)),
      handler_(std::move(handler)),
      current_nick_(settings_.Nick) {}

std::string IrcClient::Run() {
  std::string line;
  if (!settings_.Pass.empty()) {
    line = "PASS :";
    AppendClean(settings_.Pass, line);
    WriteRaw(std::move(line));
  }
  line = "NICK :";
  AppendClean(current_nick_, line);
  WriteRaw(std::move(line));
  line = "USER ";
  AppendClean(settings_.User, line);
  line += " 0.0.0.0 0.0.0.0 :";
  AppendClean(settings_.Realname, line);
  WriteRaw(std::move(line));
  if (!write_error_.empty()) return write_error_;

  IrcMessage m;
  std::string err;
  std::string_view raw;
  for (;;) {
    if (!ReadLine(raw, err)) return err;
    if (!ParseIrcLine(raw, m, err)) return err;
    OwnHandling(m);
    if (handler_) handler_(*this, m);
    if (!write_error_.empty()) return write_error_;
  }
}

void IrcClient::WriteMessage(const IrcMessage& m) {
  if (!write_error_.empty()) return;
  std::string err;
  if (!conn_.Write(FormatIrcLine(m), err)) write_error_ = err.empty() ? "write failed" : err;
}

void IrcClient::WriteRaw(std::string line) {
  if (!write_error_.empty()) return;
  line.append("\r\n");
  std::string err;
  if (!conn_.Write(line, err)) write_error_ = err.empty() ? "write failed" : err;
}

void IrcClient::OwnHandling(const IrcMessage& m) {
  const std::string& cmd = m.Command;
  if (cmd == "PING") {
    IrcMessage pong = m;
    pong.Command = "PONG";
    WriteMessage(pong);
  } else if (cmd == "433" || cmd == "437") {
    if (!registered_) {
      current_nick_.push_back('_');
      std::string line = "NICK :";
      AppendClean(current_nick_, line);
      WriteRaw(std::move(line));
    }
  } else if (cmd == "001") {
    if (!m.Params.empty()) current_nick_ = m.Params.front();
    registered_ = true;
  } else if (cmd == "NICK") {
    if (m.Prefix && m.Prefix->Name == current_nick_ && !m.Params.empty()) {
      current_nick_ = m.Params.front();
    }
  }
  // PONG and CAP: nothing (no keep-alive, no capability asked for).
}

bool IrcClient::ReadLine(std::string_view& line, std::string& err) {
  for (;;) {
    if (scan_ < end_) {
      const char* base = buf_.data();
      const void* lf = std::memchr(base + scan_, '\n', end_ - scan_);
      if (lf != nullptr) {
        size_t nl = static_cast<size_t>(static_cast<const char*>(lf) - base);
        size_t len = nl - begin_;
        while (len > 0 && (base[begin_ + len - 1] == '\r' || base[begin_ + len - 1] == '\n')) --len;
        line = std::string_view(base + begin_, len);
        begin_ = scan_ = nl + 1;
        return true;
      }
      scan_ = end_;
    }
    // No complete line buffered: make room and read more.
    if (begin_ == end_) {
      begin_ = scan_ = end_ = 0;
    } else if (begin_ > 0 && buf_.size() - end_ < kMinRead) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scan_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - end_ < kMinRead) buf_.resize(std::max(buf_.size() * 2, end_ + kMinRead));
    err.clear();
    long n = conn_.Read(buf_.data() + end_, buf_.size() - end_, err);
    if (n == 0) {
      err = "EOF";
      return false;
    }
    if (n < 0) {
      if (err.empty()) err = "read failed";
      return false;
    }
    end_ += static_cast<size_t>(n);
  }
}

}  // namespace bix::irc
