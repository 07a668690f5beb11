// The refusal of a file by its location, as ProcessServices::holdExecutable gives it: a failure
// without a platform code, whose one cause is the place it names.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/processes.h"

namespace tavrune::platform {
namespace {

constexpr std::string_view kUntrustedLocationText =
    "the file lies where others than the trusted accounts can change it";

}  // namespace

Error untrustedLocationError(std::string place) {
  return Error{0, std::string(kUntrustedLocationText), {std::move(place)}};
}

std::optional<std::string> untrustedFolderOf(const Error& error) {
  if (error.code != 0 || error.text != kUntrustedLocationText || error.causes.size() != 1) {
    return std::nullopt;
  }
  return error.causes.front();
}

}  // namespace tavrune::platform
