// IRCv3 capability negotiation at registration, and the bot's own SASL login
// inside it.
//
//   client: CAP LS 302, NICK, USER            (at once, without waiting)
//   server: CAP * LS * :account-tag sasl=PLAIN,EXTERNAL ...   ("*": more follow)
//           CAP * LS :extended-join account-notify
//   client: CAP REQ :account-notify account-tag extended-join sasl
//   server: CAP vudo ACK :account-notify account-tag extended-join sasl
//   client: AUTHENTICATE PLAIN    server: AUTHENTICATE +
//   client: AUTHENTICATE <base64 of user NUL user NUL password>
//   server: 900, 903 (or 904 / 905 / 906: not logged in)
//   client: CAP END
//
// A server without CAP answers nothing to CAP LS and registers as before; a
// server that lists nothing wanted gets CAP END at once. The LS reply is read
// up to 100 lines or 64 KiB; past that the bot negotiates with what it has.
// Afterwards CAP DEL and CAP NEW (cap-notify, implied by LS 302) are followed:
// a capability taken back is no longer relied on, one offered again is asked
// for again. CapNegotiation
// holds the state of one connection; the IRC client owns it and feeds it
// the messages it names (Handles), on the client's thread.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "bix/irc/irc_message.h"

namespace bix::irc {

// The bot's own login. PLAIN when both User and Pass are set; else EXTERNAL
// (the TLS client certificate is the credential) when External is set; else
// none.
struct SaslSettings {
  std::string User;
  std::string Pass;  // never written anywhere but the AUTHENTICATE line
  bool External = false;
};

// The capabilities asked for when offered (sasl only with a login to make).
inline constexpr std::string_view kWantedCaps[] = {"account-notify", "account-tag", "extended-join",
                                                   "sasl"};

// Standard base64 with padding.
std::string Base64(std::string_view bytes);

class CapNegotiation {
 public:
  using Send = std::function<void(std::string line)>;  // one line without CR LF
  using Note = std::function<void(std::string text)>;  // one line for the journal

  CapNegotiation(SaslSettings sasl, Send send, Note errors, Note console);

  // True for the commands it takes: CAP, AUTHENTICATE and the SASL numerics
  // 900 to 908.
  static bool Handles(std::string_view command);
  void Handle(const IrcMessage& m);

  // The capabilities the server acknowledged (and has not withdrawn).
  bool Acked(std::string_view cap) const { return acked_.count(std::string(cap)) != 0; }
  // CAP END has been sent.
  bool Ended() const { return ended_; }
  // "PLAIN", "EXTERNAL" or empty: the mechanism the settings choose.
  std::string_view Mechanism() const;

 private:
  void OnList();
  void OnAck(const std::string& caps);
  void Fail(std::string why);
  void End();

  SaslSettings sasl_;
  Send send_;
  Note errors_, console_;
  // The LS reply is read up to this many lines or bytes.
  static constexpr size_t kMaxLsLines = 100;
  static constexpr size_t kMaxLsBytes = 64 * 1024;

  std::string offered_;  // the LS lists so far, joined by blanks
  size_t ls_lines_ = 0;
  std::string ack_so_far_;  // a multi-line ACK so far
  std::set<std::string> acked_;
  bool listed_ = false;  // the whole LS list has arrived
  bool authenticating_ = false;
  bool ended_ = false;
};

}  // namespace bix::irc
