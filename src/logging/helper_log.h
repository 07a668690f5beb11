#pragma once
// helper.log: the rotating log file in {ProgramData}\{data dir}, and `appendHelperLog`.
//
// `append` writes "{timestamp}\t{message}\n" (UTC, millisecond precision, truncated) to
// helper.log, rotating helper.log -> helper.log.1 -> helper.log.2 first when the file is larger
// than 1,048,575 bytes. A line that cannot be written is lost silently: `append` never reports a
// failure and never throws (an exception from below, such as a failed allocation, loses that line
// only). Without a ProgramData value nothing is written to any file.
//
// Only the service's own files are written. The log directory, the data folder, is opened as the
// service's own (openOwnFolder, data_folder.h: made with its explicit access when missing, a link
// in its place refused, one that is not the service's own renamed aside and made afresh), with
// the folder of sessions in it, and held; helper.log and its rotation are reached only relative
// to it, so that no link in the directory or in its place leads the writer to any other file: a
// link or other file that is not a plain file of one name fails the step it is met in (files.h).
// A line telling what was moved aside is written first into the helper.log opened next. The
// message's control characters are escaped (`\n`, `\r`, `\t`, `\x1b`, ...: line_cut.h) for every
// writer, so the time stamp and the one TAB after it are the only structure of a line: no
// caller's or core's bytes can end a line, forge one with a time stamp of its own, or reach a
// terminal that shows the log.
//
// Writing resumes where the administrator looks. The file is opened once and kept open until a
// rotation, or until the size query finds that the open file was deleted (alone or with the log
// directory): then helper.log is opened afresh. At each rotation, and when a write fails, the held
// directory is checked to be still the folder at the log directory's path
// (HeldDirectory::removed); when it was removed or renamed away, it is found again (made, judged
// and opened as above) and the log goes on there. While the directory cannot be opened, each line
// tries again.
//
// Thread safety: any thread may call `append`; one lock serialises the file work, so lines are
// never interleaved. The time stamp is read before the lock is taken, so lines of different
// threads may appear slightly out of time order.
//
// Misuse: calling `append` where blocking on the file is not allowed (the service manager's path,
// a connection's loop): those writers go through ServiceLogWriter, the outbound mirror or the
// watchdog's writer instead. Handing over an uncut line that may be long (cut it with cutLine).
//
// Example:
//
//   HelperLog log(clock, fs, env, std::string(config::kDataDirName));
//   log.append(cutLine(line));  // "2027-01-03T00:15:00.000Z\t{line}\n", rotated when large

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace tavrune::logging {

class HelperLog {
 public:
  HelperLog(const platform::Clock& clock, platform::FileSystem& fs,
            const platform::Environment& env, std::string dataDirName);

  // Appends "{timestamp}\t{message}\n"; blocks the caller for the file work. The message is
  // written with its control characters escaped (appendEscaped, line_cut.h), never split and not
  // cut: writers cut a line that may be long before they hand it over (cutLine, which escapes
  // too, so that escaping here changes nothing). A clock earlier than 1970 writes nothing.
  void append(std::string_view message);

  // The log directory, created with its parents (itself with its explicit access); nothing when
  // ProgramData is unset or empty.
  [[nodiscard]] std::optional<std::string> logDirectory();

 private:
  const platform::Clock& clock_;
  platform::FileSystem& fs_;
  const platform::Environment& env_;
  const std::string dataDirName_;
  std::mutex mutex_;
  std::unique_ptr<platform::HeldDirectory> dir_;  // under mutex_
  std::unique_ptr<platform::AppendFile> file_;    // under mutex_
  // Lines about the data folder, written once helper.log is open again; under mutex_.
  std::vector<std::string> pendingLines_;

  [[nodiscard]] std::optional<std::string> programData() const;
  // `message` as one helper.log line: the time stamp, a TAB, the escaped message and LF; nothing
  // when the clock is before 1970.
  [[nodiscard]] std::optional<std::string> stampedLine(std::string_view message) const;

  // The steps below run with mutex_ held.
  void writeLocked(const std::string& line);
  void rotateLocked();
  // The held log directory, opened afresh (created first) when there is none or it was removed;
  // nothing when it cannot be opened.
  [[nodiscard]] platform::HeldDirectory* heldDirectoryLocked();
  // helper.log in the log directory (created first), or nothing when it cannot be opened.
  [[nodiscard]] std::unique_ptr<platform::AppendFile> openLogFile();
};

// "{year:04}-{month:02}-{day:02}T{hour:02}:{minute:02}:{second:02}.{millisecond:03}Z", or nothing
// for a time before 1970-01-01T00:00:00Z.
[[nodiscard]] std::optional<std::string> formatTimestamp(platform::SystemTime t);

}  // namespace tavrune::logging
