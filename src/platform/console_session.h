#pragma once
// The user logged on at the active console session.
//
// `consoleUserSid` gives that user's security identifier in its string form (S-1-5-21-...), or
// nothing when there is no console session, nobody is logged on there, or the user's token or SID
// cannot be read.
//
// Platform differences:
// - Windows: WTSGetActiveConsoleSessionId, WTSQueryUserToken (the caller must run as the system
//   account), GetTokenInformation(TokenUser) and ConvertSidToStringSidW. Every token and system
//   allocation is closed or freed before the call returns.
// - Linux: there is no console session in this sense; the answer is always nothing.
//
// Thread safety: may be called from any thread; nothing is cached between calls, so a change of
// the console user is seen by the next call.

#include <optional>
#include <string>

namespace tavrune::platform {

class ConsoleSession {
 public:
  virtual ~ConsoleSession() = default;
  [[nodiscard]] virtual std::optional<std::string> consoleUserSid() const = 0;
};

}  // namespace tavrune::platform
