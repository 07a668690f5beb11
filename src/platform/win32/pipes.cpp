// Named pipes of Windows (see platform/pipes.h).
#include "platform/pipes.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/os_error.h"
#include "platform/win32/last_error.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace tavrune::platform {
namespace {

using win32::UniqueFileHandle;

constexpr DWORD kOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
constexpr DWORD kFirstOpenMode = kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE;
static_assert(kFirstOpenMode == 0x40080003);
constexpr DWORD kPipeMode =
    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
static_assert(kPipeMode == 0x8);
constexpr DWORD kBufferBytes = 512;
// One ReadFileEx or WriteFileEx moves at most this much.
constexpr std::size_t kMaxRequest = 1U << 16;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
           return lower(x) == lower(y);
         });
}

// Longer than 8 characters, \\{host}\pipe\{name} with a non-empty host and name, no NUL, and
// valid UTF-8.
Result<std::wstring> checkedWideName(std::string_view fullName) {
  const Error invalid = osError(ERROR_INVALID_NAME);
  if (fullName.size() <= 8 || fullName.find('\0') != std::string_view::npos) return invalid;
  if (!startsWith(fullName, "\\\\")) return invalid;
  const std::string_view afterSlashes = fullName.substr(2);
  const auto hostEnd = afterSlashes.find('\\');
  if (hostEnd == 0 || hostEnd == std::string_view::npos) return invalid;
  const std::string_view rest = afterSlashes.substr(hostEnd + 1);
  if (rest.size() <= 5 || !equalsIgnoringCase(rest.substr(0, 5), "pipe\\")) return invalid;
  return win32::toWide(fullName);
}

// Default security, not inherited.
SECURITY_ATTRIBUTES defaultSecurity() {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = nullptr;
  attributes.bInheritHandle = FALSE;
  return attributes;
}
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

Result<UniqueFileHandle> createInstance(const std::wstring& name, DWORD openMode, DWORD pipeMode) {
  SECURITY_ATTRIBUTES security = defaultSecurity();
  UniqueFileHandle pipe(::CreateNamedPipeW(name.c_str(), openMode, pipeMode,
                                           PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0,
                                           &security));
  if (!pipe) return lastError();
  return pipe;
}

Status setMode(HANDLE pipe, DWORD mode) {
  if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) return lastError();
  return {};
}

// One ReadFileEx or WriteFileEx, waited for in an alertable sleep until its completion routine
// has run. hEvent is unused by these calls and carries the completion record.
struct Completion {
  OVERLAPPED overlapped{};
  DWORD error = 0;
  DWORD transferred = 0;
  bool done = false;
};

VOID CALLBACK onCompletion(DWORD error, DWORD transferred, LPOVERLAPPED overlapped) {
  auto* completion = reinterpret_cast<Completion*>(overlapped->hEvent);
  completion->error = error;
  completion->transferred = transferred;
  completion->done = true;
}

enum class Direction { Read, Write };

Result<DWORD> transferOnce(HANDLE pipe, Direction direction, void* data, std::size_t size) {
  const auto length = static_cast<DWORD>(std::min(size, kMaxRequest));
  Completion completion;
  completion.overlapped.hEvent = reinterpret_cast<HANDLE>(&completion);
  const BOOL issued =
      direction == Direction::Read
          ? ::ReadFileEx(pipe, data, length, &completion.overlapped, &onCompletion)
          : ::WriteFileEx(pipe, data, length, &completion.overlapped, &onCompletion);
  DWORD error = issued ? 0 : ::GetLastError();
  if (issued) {
    while (!completion.done)
      ::SleepEx(INFINITE, TRUE);
    error = completion.error;
  }
  // The other end has closed: the end of the stream for a read.
  if (direction == Direction::Read && error == ERROR_BROKEN_PIPE) return DWORD{0};
  if (error != 0) return osError(error);
  return completion.transferred;
}

class NamedPipeStream final : public PipeStream {
 public:
  explicit NamedPipeStream(UniqueFileHandle pipe) : pipe_(std::move(pipe)) {}

  Status readExact(std::span<std::byte> buffer) override {
    while (!buffer.empty()) {
      auto got = transferOnce(pipe_.get(), Direction::Read, buffer.data(), buffer.size());
      if (!got) return got.error();
      if (*got == 0) return Error{0, std::string(kShortReadText), {}};
      buffer = buffer.subspan(*got);
    }
    return {};
  }

  Status writeAll(std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      // WriteFileEx takes a non-const buffer but only reads it.
      auto sent = transferOnce(pipe_.get(), Direction::Write, const_cast<std::byte*>(bytes.data()),
                               bytes.size());
      if (!sent) return sent.error();
      if (*sent == 0) return Error{0, std::string(kShortWriteText), {}};
      bytes = bytes.subspan(*sent);
    }
    return {};
  }

 private:
  UniqueFileHandle pipe_;
};

class NamedPipeListener final : public PipeListener {
 public:
  NamedPipeListener(std::wstring name, UniqueFileHandle waiting)
      : name_(std::move(name)), waiting_(std::move(waiting)) {}

  Status setNonBlocking() override {
    const std::lock_guard lock(mutex_);
    if (Status set = setMode(waiting_.get(), PIPE_NOWAIT); !set) return set;
    nonBlocking_ = true;
    return {};
  }

  Result<std::unique_ptr<PipeStream>> tryAccept() override {
    const std::lock_guard lock(mutex_);
    for (;;) {
      const BOOL connected = ::ConnectNamedPipe(waiting_.get(), nullptr);
      const DWORD error = connected ? ERROR_PIPE_CONNECTED : ::GetLastError();
      if (error == ERROR_PIPE_CONNECTED) return takeConnected();
      if (error == ERROR_PIPE_LISTENING) return std::unique_ptr<PipeStream>();
      if (error != ERROR_NO_DATA) return osError(error);
      // A client came and went: free the instance for the next one.
      if (!::DisconnectNamedPipe(waiting_.get()) && ::GetLastError() != ERROR_PIPE_NOT_CONNECTED) {
        return lastError();
      }
    }
  }

 private:
  // With mutex_ held: a new waiting instance takes the connected one's place.
  Result<std::unique_ptr<PipeStream>> takeConnected() {
    auto next =
        createInstance(name_, kOpenMode, nonBlocking_ ? kPipeMode | PIPE_NOWAIT : kPipeMode);
    if (!next) return next.error();
    UniqueFileHandle connection = std::exchange(waiting_, std::move(next).value());
    if (nonBlocking_) {
      if (Status set = setMode(connection.get(), PIPE_WAIT); !set) return set.error();
    }
    return std::unique_ptr<PipeStream>(std::make_unique<NamedPipeStream>(std::move(connection)));
  }

  std::mutex mutex_;
  const std::wstring name_;
  UniqueFileHandle waiting_;  // under mutex_
  bool nonBlocking_ = false;  // under mutex_
};

class NamedPipes final : public PipeServices {
 public:
  std::string fullName(std::string_view name) const override {
    std::string out = "\\\\.\\pipe\\";
    out += name;
    return out;
  }

  Status checkServerName(std::string_view fullName) const override {
    auto wide = checkedWideName(fullName);
    if (!wide) return wide.error();
    return {};
  }

  Status checkClientName(std::string_view fullName) const override {
    return checkServerName(fullName);
  }

  Result<std::unique_ptr<PipeListener>> createListener(std::string_view fullName) override {
    auto wide = checkedWideName(fullName);
    if (!wide) return wide.error();
    auto first = createInstance(*wide, kFirstOpenMode, kPipeMode);
    if (!first) return first.error();
    return std::unique_ptr<PipeListener>(
        std::make_unique<NamedPipeListener>(std::move(wide).value(), std::move(first).value()));
  }

  Result<std::unique_ptr<PipeStream>> openClient(std::string_view fullName) override {
    auto wide = checkedWideName(fullName);
    if (!wide) return wide.error();
    for (;;) {
      UniqueFileHandle pipe(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
      if (pipe)
        return std::unique_ptr<PipeStream>(std::make_unique<NamedPipeStream>(std::move(pipe)));
      if (::GetLastError() != ERROR_PIPE_BUSY) return lastError();
      if (!::WaitNamedPipeW(wide->c_str(), NMPWAIT_WAIT_FOREVER)) return lastError();
    }
  }
};

}  // namespace

PipeServices& systemPipes() {
  static NamedPipes pipes;
  return pipes;
}

}  // namespace tavrune::platform
