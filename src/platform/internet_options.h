#pragma once
// Notifications to the system's internet settings (WinINet) after a user's proxy values changed.
//
// `setOption(option)` is InternetSetOptionW(NULL, option, NULL, 0); its result is not looked at
// (under Wine INTERNET_OPTION_REFRESH fails, which changes nothing for the caller). On Linux it
// does nothing.
//
// Thread safety: may be called from any thread.

#include <cstdint>

namespace tavrune::platform {

inline constexpr std::uint32_t kInternetOptionRefresh = 37;
inline constexpr std::uint32_t kInternetOptionSettingsChanged = 39;

class InternetOptions {
 public:
  virtual ~InternetOptions() = default;
  virtual void setOption(std::uint32_t option) = 0;
};

}  // namespace tavrune::platform
