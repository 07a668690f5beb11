#include "platform/console_session.h"

#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>
#include <wtsapi32.h>

#include <cstdint>
#include <vector>

#include "platform/no_destructor.h"
#include "platform/real_services.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace tavrune::platform {
namespace {

constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;

class Win32ConsoleSession final : public ConsoleSession {
 public:
  std::optional<std::string> consoleUserSid() const override {
    const DWORD session = ::WTSGetActiveConsoleSessionId();
    if (session == kNoConsoleSession) return std::nullopt;

    HANDLE raw = nullptr;
    // Fails when nobody is logged on to the session, and also when the calling process lacks the
    // privilege to ask for another user's token.
    if (!::WTSQueryUserToken(session, &raw) || !win32::isPresent(raw)) return std::nullopt;
    const win32::UniqueHandle token(raw);

    DWORD length = 0;
    // Learns the size only; this call's own result says nothing.
    (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &length);
    if (length == 0) return std::nullopt;
    // 8-byte units, so that the TOKEN_USER record at its start is aligned.
    std::vector<std::uint64_t> buffer((length + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), length, &length)) {
      return std::nullopt;
    }
    // The SID this record points to lies in `buffer` too, so the buffer must outlive the
    // conversion below.
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    if (user->User.Sid == nullptr) return std::nullopt;

    LPWSTR text = nullptr;
    const BOOL converted = ::ConvertSidToStringSidW(user->User.Sid, &text);
    // Takes ownership before the result is checked, so that the string is released on both return
    // paths.
    const win32::UniqueLocalMemory owner(text);
    if (!converted || text == nullptr) return std::nullopt;
    return win32::toUtf8Lossy(text);
  }
};

}  // namespace

const ConsoleSession& systemConsoleSession() {
  static const NoDestructor<Win32ConsoleSession> session;
  return *session;
}

}  // namespace tavrune::platform
