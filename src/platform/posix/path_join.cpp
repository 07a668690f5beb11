/*
 * Joins with "/", adding none after an empty directory or trailing slash.
 */
#include "platform/path_join.h"

namespace tavrune::platform {

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace tavrune::platform
