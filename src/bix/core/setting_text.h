// Reading and quoting the text of a setting, shared by every program that
// takes BIX_* variables (the bot, bixbot-web, bixbot-backup), so their
// refusals read alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bix {

// A C0 control byte or DEL.
bool IsControlByte(char c);
bool HasControl(std::string_view s);

// The value in double quotes with quotes and backslashes escaped and control
// bytes as \xNN, so a refusal stays one readable line.
std::string QuoteSettingValue(std::string_view s);

// "host:port" or "[v6addr]:port" taken apart; nothing when the shape is wrong
// (no colon, a bare v6 address, a bracket not followed by ":"). Neither part
// is checked beyond that.
struct HostPort {
  std::string_view Host;
  std::string_view Port;
};
std::optional<HostPort> SplitHostPort(std::string_view address);

}  // namespace bix
