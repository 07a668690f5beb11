#include "logging/helper_log.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "logging/data_folder.h"
#include "logging/line_cut.h"

namespace tavrune::logging {
namespace {

constexpr std::string_view kProgramDataVariable = "ProgramData";
constexpr std::string_view kLogName = "helper.log";
constexpr std::string_view kPreviousName = "helper.log.1";
constexpr std::string_view kOldestName = "helper.log.2";
// A file larger than this is rotated before the next line is written.
constexpr std::uint64_t kRotationThreshold = 1'048'575;

constexpr std::uint64_t kTicksPerMilli = 10'000;
constexpr std::uint64_t kMillisPerDay = 86'400'000;

struct CivilDate {
  std::uint64_t year;
  std::uint64_t month;
  std::uint64_t day;
};

// The proleptic Gregorian date `days` days after 1970-01-01 (H. Hinnant's civil_from_days,
// restricted to dates from 1970 on).
CivilDate civilFromDays(std::uint64_t days) {
  const std::uint64_t z = days + 719'468;  // days since 0000-03-01
  const std::uint64_t era = z / 146'097;
  const std::uint64_t doe = z - era * 146'097;                                        // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                  // [0, 365]
  const std::uint64_t mp = (5 * doy + 2) / 153;  // [0, 11], March first
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

void appendPadded(std::string& out, std::uint64_t value, std::size_t width) {
  char digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = n; i < width; ++i)
    out += '0';
  while (n > 0)
    out += digits[--n];
}

std::span<const std::byte> bytesOf(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace

std::optional<std::string> formatTimestamp(platform::SystemTime t) {
  if (t.ticksSince1601 < platform::kUnixEpochAsFileTime) return std::nullopt;
  const std::uint64_t millis = (t.ticksSince1601 - platform::kUnixEpochAsFileTime) / kTicksPerMilli;
  const CivilDate date = civilFromDays(millis / kMillisPerDay);
  const std::uint64_t ofDay = millis % kMillisPerDay;

  std::string out;
  out.reserve(24);
  appendPadded(out, date.year, 4);
  out += '-';
  appendPadded(out, date.month, 2);
  out += '-';
  appendPadded(out, date.day, 2);
  out += 'T';
  appendPadded(out, ofDay / 3'600'000, 2);
  out += ':';
  appendPadded(out, ofDay / 60'000 % 60, 2);
  out += ':';
  appendPadded(out, ofDay / 1000 % 60, 2);
  out += '.';
  appendPadded(out, ofDay % 1000, 3);
  out += 'Z';
  return out;
}

HelperLog::HelperLog(const platform::Clock& clock, platform::FileSystem& fs,
                     const platform::Environment& env, std::string dataDirName)
    : clock_(clock), fs_(fs), env_(env), dataDirName_(std::move(dataDirName)) {}

std::optional<std::string> HelperLog::programData() const {
  std::optional<std::string> value = env_.get(kProgramDataVariable);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> HelperLog::logDirectory() {
  const std::optional<std::string> parent = programData();
  if (!parent) return std::nullopt;
  std::string dir = fs_.join(*parent, dataDirName_);
  // A failure shows up when the file is opened.
  (void)fs_.createOwnDirectory(dir, platform::OwnFolderKind::Data);
  return dir;
}

std::optional<std::string> HelperLog::stampedLine(std::string_view message) const {
  const std::optional<std::string> stamp = formatTimestamp(clock_.systemNow());
  if (!stamp) return std::nullopt;
  std::string line;
  line.reserve(stamp->size() + message.size() + 2);
  line += *stamp;
  line += '\t';
  appendEscaped(line, message);
  line += '\n';
  return line;
}

void HelperLog::append(std::string_view message) {
  // Nothing may escape towards the caller: an exception anywhere below (an allocation, a
  // platform layer that throws) loses this line and leaves the lock free for the next one.
  try {
    const std::optional<std::string> line = stampedLine(message);
    if (!line) return;
    const std::lock_guard lock(mutex_);
    writeLocked(*line);
  } catch (...) {
    // The line is lost, as any other line that cannot be written.
  }
}

void HelperLog::writeLocked(const std::string& line) {
  if (!file_) {
    file_ = openLogFile();
    if (!file_) return;
  }
  Result<platform::AppendFileState> state = file_->state();
  if (state.ok() && state.value().unlinked) {
    // helper.log was deleted under the open handle, alone or with its directory: whatever is
    // written to it is lost for good. Open it afresh instead (making the directory again); the
    // old handle goes first, so that a delete it keeps pending can complete.
    file_.reset();
    file_ = openLogFile();
    if (!file_) return;
    state = file_->state();
  }
  if (state.ok() && state.value().size > kRotationThreshold) {
    rotateLocked();
    if (!file_) return;
  }
  if (file_->writeAll(bytesOf(line)).ok() || !dir_ || !dir_->removed()) return;
  // The folder was moved away under the open file: go on in the folder at the log's path.
  file_.reset();
  file_ = openLogFile();
  if (file_) (void)file_->writeAll(bytesOf(line));
}

void HelperLog::rotateLocked() {
  file_.reset();
  if (platform::HeldDirectory* const dir = heldDirectoryLocked()) {
    // Each step goes on whether the one before it worked; a failed rename of helper.log leaves
    // the same file to be reopened and appended to. What is planted in place of an older
    // generation (a link, a FIFO) is removed as itself: it is never renamed or written through,
    // and it does not keep helper.log from being rotated and so from growing without bound.
    (void)dir->discard(kOldestName);
    if (dir->exists(kPreviousName)) {
      const Status moved = dir->renameReplacing(kPreviousName, kOldestName);
      if (!moved && platform::isNotAPlainFile(moved.error())) (void)dir->discard(kPreviousName);
    }
    if (dir->exists(kLogName)) (void)dir->renameReplacing(kLogName, kPreviousName);
  }
  file_ = openLogFile();
}

platform::HeldDirectory* HelperLog::heldDirectoryLocked() {
  // Renamed away or removed, the held folder is no longer where the administrator looks.
  if (dir_ && dir_->removed()) dir_.reset();
  if (!dir_) {
    const std::optional<std::string> parent = programData();
    if (!parent) return nullptr;
    const platform::SystemTime now = clock_.systemNow();
    Result<OwnFolder> opened =
        openOwnFolder(fs_, now, *parent, dataDirName_, platform::OwnFolderKind::Data);
    if (!opened) return nullptr;
    if (opened->movedAside) pendingLines_.push_back(std::move(*opened->movedAside));
    // The GUI clients add their session folders there; it need not be held.
    Result<OwnFolder> sessions =
        openOwnFolder(fs_, now, fs_.join(*parent, dataDirName_), kSessionsFolderName,
                      platform::OwnFolderKind::Sessions);
    if (sessions && sessions->movedAside) {
      pendingLines_.push_back(std::move(*sessions->movedAside));
    }
    dir_ = std::move(opened->dir);
  }
  return dir_.get();
}

std::unique_ptr<platform::AppendFile> HelperLog::openLogFile() {
  platform::HeldDirectory* const dir = heldDirectoryLocked();
  if (!dir) return nullptr;
  Result<std::unique_ptr<platform::AppendFile>> opened = dir->openAppend(kLogName);
  if (!opened) return nullptr;
  std::unique_ptr<platform::AppendFile> file = std::move(opened).value();
  // What the opening of the folder moved aside is told first, in the fresh log.
  for (const std::string& message : pendingLines_) {
    if (const auto line = stampedLine(message)) (void)file->writeAll(bytesOf(*line));
  }
  pendingLines_.clear();
  return file;
}

}  // namespace tavrune::logging
