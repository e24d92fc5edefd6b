/*
 * Drives the capability exchange and the SASL login as a state machine fed one message at a time
 * through Handle. LS lines gather in offered_ until OnList sends one request; the ACK leads
 * through OnAck either to AUTHENTICATE or straight to End. listed_, authenticating_ and ended_
 * record how far it has come, and replies that do not fit the present step are mostly ignored. A
 * failed login is reported through Fail but does not stop the registration, which goes on once End
 * has sent CAP END.
 */
#include "bix/irc/caps.h"

#include <utility>
#include <vector>

#include "bix/core/utf8_valid.h"

namespace bix::irc {
namespace {

// The longest AUTHENTICATE payload line; a longer payload goes in pieces, and
// one that ends exactly at a piece's end is followed by "+".
constexpr size_t kAuthenticateChunk = 400;

// Splits at blanks; runs of them and those at either end give no empty words. The words are views
// into `s`, which must outlive them.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Compares whole items, so "account" is not found in "account-tag". An empty list holds one empty
// item and matches nothing else.
bool ListHas(std::string_view list, std::string_view item, char separator) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(separator, start);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(start, end - start) == item) return true;
    start = end + 1;
  }
  return false;
}

// The numeric's text for the journal: its parameters after the nick, control
// characters escaped.
std::string NumericText(const IrcMessage& m) {
  std::string out = m.Command;
  for (size_t i = 1; i < m.Params.size(); ++i) {
    out += ' ';
    out += EscapeControls(m.Params[i]);
  }
  return out;
}

}  // namespace

// Takes three bytes at a time as one 24-bit number and writes it as four 6-bit digits: "Man" gives
// "TWFu". One or two bytes left over are filled with zero bits and padded: "M" gives "TQ==", "Ma"
// gives "TWE=".
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from turning negative and setting bits
    // that belong to their neighbours.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

CapNegotiation::CapNegotiation(SaslSettings sasl, Send send, Note errors, Note console)
    : sasl_(std::move(sasl)),
      send_(std::move(send)),
      errors_(std::move(errors)),
      console_(std::move(console)) {}

bool CapNegotiation::Handles(std::string_view command) {
  if (command == "CAP" || command == "AUTHENTICATE") return true;
  // The length is checked first, so the three indexes stay inside the string.
  return command.size() == 3 && command[0] == '9' && command[1] == '0' && command[2] >= '0' &&
         command[2] <= '8';
}

// Worked out from the settings on each call. The views point at literals and stay valid. A user
// without a password does not count as PLAIN and falls through to EXTERNAL or none.
std::string_view CapNegotiation::Mechanism() const {
  if (!sasl_.User.empty() && !sasl_.Pass.empty()) return "PLAIN";
  if (sasl_.External) return "EXTERNAL";
  return {};
}

void CapNegotiation::Handle(const IrcMessage& m) {
  const std::vector<std::string>& p = m.Params;
  if (m.Command == "CAP") {
    if (p.size() < 3) return;
    const std::string& sub = p[1];
    // "CAP <nick> <sub> * :<caps>": more lines of the same reply follow.
    const bool more = p.size() >= 4 && p[2] == "*";
    if (sub == "LS") {
      // Lines that still arrive after the list was closed, at its end or at the limit, must not
      // start a second request.
      if (listed_) return;
      if (!offered_.empty()) offered_ += ' ';
      offered_ += p.back();
      ++ls_lines_;
      // The limits matter only while more lines are announced: the 100th line closes the list
      // early if it is marked "*", and otherwise closes it in the normal way.
      if (more && (ls_lines_ >= kMaxLsLines || offered_.size() >= kMaxLsBytes)) {
        // A list that never ends: negotiate with what came so far.
        console_("irc: the server's capability list goes past " + std::to_string(kMaxLsLines) +
                 " lines or " + std::to_string(kMaxLsBytes / 1024) +
                 " KiB; negotiating with what it listed so far");
        OnList();
        return;
      }
      if (!more) OnList();
    } else if (sub == "NEW") {
      // cap-notify (implied by CAP LS 302): a capability offered again is
      // asked for again.
      if (!listed_) return;
      std::string request;
      for (std::string_view item : Words(p.back())) {
        const std::string_view name = item.substr(0, item.find('='));
        // sasl is left out because the login is made during registration only; names already
        // acknowledged or already in this request are not asked for twice.
        if (name == "sasl" || Acked(name) || ListHas(request, name, ' ')) continue;
        for (std::string_view cap : kWantedCaps) {
          if (cap != name) continue;
          if (!request.empty()) request += ' ';
          request += name;
        }
      }
      if (!request.empty()) send_("CAP REQ :" + request);
    } else if (sub == "ACK") {
      // The pieces are joined before OnAck sees them. Taken one by one, a first piece without sasl
      // would send CAP END before the piece that names it.
      if (!ack_so_far_.empty()) ack_so_far_ += ' ';
      ack_so_far_ += p.back();
      if (!more) {
        OnAck(ack_so_far_);
        ack_so_far_.clear();
      }
    } else if (sub == "NAK") {
      // After CAP END a refusal can only concern a later request, which has nothing left to end.
      if (ended_) return;
      if (!Mechanism().empty() && ListHas(p.back(), "sasl", ' ')) {
        Fail("the server refused the capabilities " + EscapeControls(p.back()));
      }
      End();
    } else if (sub == "DEL") {
      // With the name gone from acked_, a later NEW for it passes the Acked check and is requested
      // again.
      for (std::string_view cap : Words(p.back())) acked_.erase(std::string(cap));
    }
    return;
  }
  if (m.Command == "AUTHENTICATE") {
    // Credentials go out only after the bot's own AUTHENTICATE and only on the server's "+".
    if (!authenticating_ || p.empty() || p[0] != "+") return;
    if (Mechanism() == "EXTERNAL") {
      send_("AUTHENTICATE +");
      return;
    }
    std::string credentials = sasl_.User;
    // Added as a single char, since a "\0" literal would append as an empty string and lose the
    // separator.
    credentials += '\0';
    credentials += sasl_.User;
    credentials += '\0';
    credentials += sasl_.Pass;
    const std::string payload = Base64(credentials);
    for (size_t at = 0; at < payload.size(); at += kAuthenticateChunk) {
      send_("AUTHENTICATE " + payload.substr(at, kAuthenticateChunk));
    }
    // A payload of 400 characters goes as one full piece and then "+"; one of 450 goes as 400 and
    // 50, and the short piece itself marks the end.
    if (payload.size() % kAuthenticateChunk == 0) send_("AUTHENTICATE +");
    return;
  }
  // The SASL numerics.
  if (m.Command == "900") {
    if (p.size() >= 3) console_("irc: logged in as " + EscapeControls(p[2]));
  } else if (m.Command == "903" || m.Command == "907") {
    // Only the answer to the bot's own AUTHENTICATE ends the negotiation: one
    // out of order (before the LS reply, say) would end it before SASL.
    if (!authenticating_) return;
    // Cleared before End, so a repeated numeric stops at the check above.
    authenticating_ = false;
    End();
  } else if (m.Command == "902" || m.Command == "904" || m.Command == "905" || m.Command == "906") {
    if (!authenticating_) return;
    authenticating_ = false;
    Fail(NumericText(m));
    End();
  }
}

// Builds one request from the wanted capabilities among those offered, each named once and without
// its "=value". With nothing to ask for it ends the negotiation itself, since no ACK would come to
// do so.
void CapNegotiation::OnList() {
  listed_ = true;
  const std::string_view mechanism = Mechanism();
  std::string request;
  bool sasl_offered = false;
  for (std::string_view item : Words(offered_)) {
    const size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    bool wanted = false;
    for (std::string_view cap : kWantedCaps) wanted = wanted || cap == name;
    if (!wanted || ListHas(request, name, ' ')) continue;
    if (name == "sasl") {
      if (mechanism.empty()) continue;
      // Set before the mechanisms are compared, so a mismatch is reported once, as that, and not
      // again below as no SASL offered.
      sasl_offered = true;
      // "sasl=PLAIN,EXTERNAL" names the mechanisms; a bare "sasl" does not.
      if (eq != std::string_view::npos && !ListHas(item.substr(eq + 1), mechanism, ',')) {
        Fail("the server offers SASL " + EscapeControls(item.substr(eq + 1)) + ", not " +
             std::string(mechanism));
        continue;
      }
    }
    if (!request.empty()) request += ' ';
    request += name;
  }
  if (!mechanism.empty() && !sasl_offered) Fail("the server offers no SASL");
  if (request.empty()) {
    End();
    return;
  }
  send_("CAP REQ :" + request);
}

void CapNegotiation::OnAck(const std::string& caps) {
  for (std::string_view cap : Words(caps)) {
    if (!cap.starts_with('-')) acked_.insert(std::string(cap));
  }
  // An ACK that answers a request made after CAP END, or one that comes during the login, only
  // updates the set; it must not start a second login.
  if (ended_ || authenticating_) return;
  if (Acked("sasl") && !Mechanism().empty()) {
    authenticating_ = true;
    send_("AUTHENTICATE " + std::string(Mechanism()));
    return;
  }
  End();
}

// Only reports. The callers go on with the other capabilities or call End themselves.
void CapNegotiation::Fail(std::string why) {
  errors_("irc: SASL login failed: " + why + "; going on without an account");
}

void CapNegotiation::End() {
  // Several paths lead here, and CAP END must go out once.
  if (ended_) return;
  ended_ = true;
  send_("CAP END");
}

}  // namespace bix::irc
