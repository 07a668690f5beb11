#include "platform/os_error.h"

#include <cstring>

namespace tavrune::platform {

std::string systemMessage(std::int64_t code) {
  char buffer[256] = {};
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* text = ::strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string("Unknown error");
}

std::string renderOsError(std::int64_t code) {
  return systemMessage(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tavrune::platform
