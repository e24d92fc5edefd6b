// bixbot-admin's work: the operator's commands on the coin ledger (ledger.h),
// on the file whether or not the bot runs. Each command that changes
// anything is one transaction that takes the write lock (BEGIN IMMEDIATE,
// waiting up to 5 s for the bot's command to end), reads what it checks and
// writes the records and the ledger's rows together; nothing is changed or
// deleted in place in the ledger, a correction is a command of its own.
//
//   history NICK [--limit N]          the player's rows, newest first
//   give NICK AMOUNT --reason TEXT    coins from nothing, an operator's command
//   take NICK AMOUNT --reason TEXT    coins to nothing, never below 0
//   revert COMMAND_ID --reason TEXT   the opposite rows of a command, as a new one
//   check                             every record's rows against its coins
//   forget NICK --reason TEXT         the record's nick and host replaced, its page gone
//
// Every command takes --file PATH (default bix.db) and each option also as
// --name=VALUE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bix/core/clock.h"
#include "bix/core/result.h"
#include "bix/core/settings_table.h"

namespace bix::admin {

// What a forgotten record's nick and host become: text no IRC nick or host
// can be (it holds a blank), so no player is ever found by it.
inline constexpr std::string_view kForgottenName = "(forgotten player)";

struct AdminSettings {
  std::string BotNick;   // BIX_NICK: the bot's own record is never forgotten
  std::string Operator;  // SUDO_USER when set, else the user running it
};

// The table of kAdminSettingNames: BIX_NICK under the bot's rule; then
// SUDO_USER, or else `user` (the name of the user running the program).
Result<AdminSettings> MakeAdminSettings(const EnvLookup& env, const std::string& user);

struct Invocation {
  std::string Verb;  // history, give, take, revert, check, forget
  std::string File = "bix.db";
  std::string Nick;
  uint64_t Amount = 0;
  int64_t CommandId = 0;
  int Limit = 50;
  std::optional<std::string> Reason;
};

// The arguments after the program's name. An error is a usage error (exit
// status 2), its text the line to print before the usage.
Result<Invocation> ParseArguments(const std::vector<std::string>& args);
std::string UsageText(std::string_view name);

struct Outcome {
  int Status = 0;   // 0 done, 1 refused or failed
  std::string Out;  // for standard output
  std::string Err;  // for standard error: why it was refused or failed
};

// Runs one command on the file. `clock` stamps the rows.
Outcome Run(const Invocation& what, const AdminSettings& settings, Clock& clock);

}  // namespace bix::admin
