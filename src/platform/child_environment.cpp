#include "platform/child_environment.h"

#include <algorithm>
#include <cstddef>

namespace tavrune::platform {
namespace {

template <typename Char>
constexpr Char upper(Char c) {
  return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

// The name of an entry: the text before the first '=' after its first character.
template <typename Char>
std::basic_string_view<Char> nameOf(std::basic_string_view<Char> entry) {
  const std::size_t equals = entry.find(Char('='), 1);
  return entry.substr(0, equals);
}

// -1, 0 or 1 as `a` sorts before, with or after `b`.
template <typename Char>
int compareNames(std::basic_string_view<Char> a, std::basic_string_view<Char> b, NameCase names) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const Char x = names == NameCase::Ignored ? upper(a[i]) : a[i];
    const Char y = names == NameCase::Ignored ? upper(b[i]) : b[i];
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

template <typename Char>
std::vector<std::basic_string<Char>> replacePath(
    std::span<const std::basic_string_view<Char>> entries, std::basic_string_view<Char> path,
    NameCase names) {
  static constexpr Char kName[] = {Char('P'), Char('A'), Char('T'), Char('H')};
  const std::basic_string_view<Char> pathName(kName, 4);
  std::basic_string<Char> replacement(pathName);
  replacement += Char('=');
  replacement += path;

  const auto isPath = [&](std::basic_string_view<Char> entry) {
    return compareNames(nameOf(entry), pathName, names) == 0;
  };
  const bool hasPath = std::any_of(entries.begin(), entries.end(), isPath);
  std::vector<std::basic_string<Char>> out;
  out.reserve(entries.size() + 1);
  bool placed = false;
  for (const auto entry : entries) {
    const bool here = hasPath ? isPath(entry) : compareNames(nameOf(entry), pathName, names) > 0;
    if (here && !placed) out.push_back(replacement);
    placed = placed || here;
    if (!hasPath || !isPath(entry)) out.emplace_back(entry);
  }
  if (!placed) out.push_back(std::move(replacement));
  return out;
}

}  // namespace

std::vector<std::u16string> withPathReplaced(std::span<const std::u16string_view> entries,
                                             std::u16string_view path, NameCase names) {
  return replacePath(entries, path, names);
}

std::vector<std::string> withPathReplaced(std::span<const std::string_view> entries,
                                          std::string_view path, NameCase names) {
  return replacePath(entries, path, names);
}

std::vector<std::u16string_view> environmentBlockEntries(std::u16string_view block) {
  std::vector<std::u16string_view> entries;
  while (!block.empty()) {
    const std::size_t end = block.find(u'\0');
    const std::u16string_view entry = block.substr(0, end);
    if (entry.empty()) break;
    entries.push_back(entry);
    if (end == std::u16string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return entries;
}

std::u16string environmentBlock(std::span<const std::u16string> entries) {
  std::u16string block;
  for (const auto& entry : entries) {
    block += entry;
    block += u'\0';
  }
  // An empty block still ends with two NULs.
  if (entries.empty()) block += u'\0';
  block += u'\0';
  return block;
}

Result<std::u16string> windowsCorePath(std::u16string_view windowsFolder,
                                       std::u16string_view coreFolder) {
  if (windowsFolder.find(u';') != std::u16string_view::npos ||
      coreFolder.find(u';') != std::u16string_view::npos) {
    return plainError(kSeparatorInFolderText);
  }
  std::u16string path(windowsFolder);
  path += u"\\System32;";
  path += windowsFolder;
  path += u';';
  path += windowsFolder;
  path += u"\\System32\\Wbem;";
  path += coreFolder;
  return path;
}

Result<std::u16string> windowsFolderOf(std::u16string_view finalPath) {
  constexpr std::u16string_view kPrefix = u"\\\\?\\";
  const auto isLetter = [](char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  };
  if (!finalPath.starts_with(kPrefix)) return plainError(kNotOnADriveText);
  const std::u16string_view path = finalPath.substr(kPrefix.size());
  if (path.size() < 4 || !isLetter(path[0]) || path[1] != u':' || path[2] != u'\\') {
    return plainError(kNotOnADriveText);
  }
  const std::size_t last = path.find_last_of(u'\\');
  // The root keeps its backslash: "X:" alone names the drive's current folder.
  return std::u16string(path.substr(0, last == 2 ? 3 : last));
}

Result<std::string> posixCorePath(const std::optional<std::string>& coreFolder) {
  std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
  if (!coreFolder) return path;
  if (coreFolder->find(':') != std::string::npos) {
    return plainError(kSeparatorInFolderText);
  }
  return path + ":" + *coreFolder;
}

}  // namespace tavrune::platform
