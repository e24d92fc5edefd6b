// The IRC client: registration, the read loop, the client's own handling of
// PING / 433 / 437 / 001 / NICK, and writing one message as one line.
//
// The client borrows its Transport; the owner keeps it alive and closes it.
// Everything runs on the thread that calls Run(), including the handler and
// every WriteMessage() the handler makes.
#pragma once

#include <functional>
#include <string>

#include "bix/irc/irc_message.h"
#include "bix/net/transport.h"

namespace bix::irc {

struct IrcSettings {
  std::string Nick;
  std::string Pass;  // empty: no PASS line
  std::string User;
  std::string Realname;
};

class IrcClient {
 public:
  using Handler = std::function<void(IrcClient&, const IrcMessage&)>;

  IrcClient(Transport& conn, IrcSettings settings, Handler handler);
  IrcClient(const IrcClient&) = delete;
  IrcClient& operator=(const IrcClient&) = delete;

  // Writes the registration lines, then reads and handles lines until the
  // first read, parse or write failure. Returns that failure's text (the end
  // of the stream is "EOF").
  std::string Run();

  // Formats and writes one line. A failed write becomes the conversation's
  // ending error (if it is the first); Run() stops after the current line.
  void WriteMessage(const IrcMessage& m);

  // The nick the client currently holds (changes on 433/437 retry, 001, NICK).
  const std::string& CurrentNick() const { return current_nick_; }
  bool Registered() const { return registered_; }

 private:
  bool ReadLine(std::string& line, std::string& err);
  void OwnHandling(const IrcMessage& m);

  Transport& conn_;
  IrcSettings settings_;
  Handler handler_;
  std::string current_nick_;
  bool registered_ = false;
  std::string write_error_;
  std::string buf_;
  size_t buf_pos_ = 0;
};

}  // namespace bix::irc
