// The text of a setting: the checks and splits every program that takes
// BIX_* variables (the bot, bixbot-web, bixbot-backup) makes of a value, and
// the quoting of a refused one, so their settings take and refuse values
// alike. Pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bix {

// A C0 control byte or DEL.
bool IsControlByte(char c);
bool HasControl(std::string_view s);

// The value in double quotes with quotes and backslashes escaped and control
// bytes as \xNN, so a refusal stays one readable line.
std::string QuoteSettingValue(std::string_view s);

// ASCII letters in lower case, every other byte as it is: for the words a
// setting takes in any case.
std::string AsciiLower(std::string_view s);

// Items separated by "," or ";", blanks around each removed, empty ones
// dropped: "#a, ;#b," is {"#a", "#b"}.
std::vector<std::string> SplitSettingList(std::string_view value);

// A decimal number of digits only (no sign, no blank) within [lo, hi];
// nothing otherwise, also for a number past any integer. `lo` is at least 0.
std::optional<int> ParseSettingNumber(std::string_view s, int lo, int hi);

// "host:port" or "[v6addr]:port" with a host that is not empty and holds no
// blank or control byte, and a port from 1 to 65535; nothing for any other
// shape (no colon, a bare v6 address, a bracket not followed by ":").
struct HostPort {
  std::string_view Host;  // without the brackets of a v6 address
  uint16_t Port = 0;
};
std::optional<HostPort> ParseHostPort(std::string_view address);
inline constexpr std::string_view kAddressRule =
    "an address is host:port, or [v6addr]:port, with a port from 1 to 65535";

// The nick grammar of IRC: a letter or one of []\`_^{|} first, then those,
// digits and "-"; longer than any common server's NICKLEN is refused too.
inline constexpr size_t kMaxNickBytes = 32;
bool IsIrcNick(std::string_view nick);
// The rule IsIrcNick holds a value to, as a refusal says it.
std::string NickRule();

}  // namespace bix
