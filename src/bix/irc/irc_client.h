// The IRC client: registration, the read loop, the client's own handling of
// PING / 433 / 437 / 001 / NICK, and writing one message as one line.
//
// The client borrows its Transport; the owner keeps it alive and closes it.
// Everything runs on the thread that calls Run(), including the handler and
// every WriteMessage() the handler makes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

  // Nothing is sent until Run().
  IrcClient(Transport& conn, IrcSettings settings, Handler handler);
  IrcClient(const IrcClient&) = delete;
  IrcClient& operator=(const IrcClient&) = delete;

  // Writes the registration lines ("PASS :<pass>" when a password is set,
  // "NICK :<nick>", "USER <user> 0.0.0.0 0.0.0.0 :<realname>"), then reads
  // line by line: each line is parsed, gets the client's own handling (PING
  // echoed as PONG, 433/437 nick retry before 001, 001, NICK) and then goes
  // to the handler; the next line is read only after the handler returns.
  // A last line without LF is not delivered.
  //
  // Returns the text of the first failure that ended the conversation: a
  // failed read ("EOF" when the peer ended the stream), a parse error (one of
  // ParseIrcLine's texts) or a failed write. Does not close the transport.
  std::string Run();

  // Formats and writes one line, with one Transport::Write. A failed write
  // becomes the conversation's ending error (if it is the first); Run() stops
  // after the current line, and later writes are not attempted.
  void WriteMessage(const IrcMessage& m);

  // The nick the client currently holds (changes on 433/437 retry, 001, NICK).
  const std::string& CurrentNick() const { return current_nick_; }
  // True once "001" has been received.
  bool Registered() const { return registered_; }

 private:
  bool ReadLine(std::string_view& line, std::string& err);
  void OwnHandling(const IrcMessage& m);
  void WriteRaw(std::string line);

  Transport& conn_;
  IrcSettings settings_;
  Handler handler_;
  std::string current_nick_;
  bool registered_ = false;
  std::string write_error_;
  // Bytes read and not yet handed out: [begin_, end_) of buf_; no LF in
  // [begin_, scan_).
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t scan_ = 0;
  size_t end_ = 0;
};

}  // namespace bix::irc
