// Named pipes of Windows (see platform/pipes.h).
#include "platform/pipes.h"
#include "platform/no_destructor.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/real_services.h"
#include "platform/win32/last_error.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace tavrune::platform {
namespace {

using win32::UniqueFileHandle;
using win32::UniqueHandle;

// ReadFileEx and WriteFileEx work only on a handle opened with FILE_FLAG_OVERLAPPED.
constexpr DWORD kOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
// Creation fails if the name already has an instance, so a listener cannot join a pipe that
// someone else made. Later instances leave the flag out, because the listener's own earlier one
// still exists.
constexpr DWORD kFirstOpenMode = kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE;
static_assert(kFirstOpenMode == 0x40080003);
// The byte and wait flags are all zero; only PIPE_REJECT_REMOTE_CLIENTS contributes to the value
// 0x8.
constexpr DWORD kPipeMode =
    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
static_assert(kPipeMode == 0x8);
constexpr DWORD kBufferBytes = 512;
// The client lets the server identify it, never act as it.
constexpr DWORD kClientFlags =
    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
static_assert(kClientFlags == 0x40110000);
// One ReadFileEx or WriteFileEx moves at most this much.
constexpr std::size_t kMaxRequest = 1U << 16;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal would otherwise read past a shorter `b`. Only
  // ASCII letters are folded.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
           return lower(x) == lower(y);
         });
}

// Longer than 8 characters, \\{host}\pipe\{name} with a non-empty host and name, no NUL, and
// valid UTF-8.
Result<std::wstring> checkedWideName(std::string_view fullName) {
  const Error invalid = osError(ERROR_INVALID_NAME);
  // The name later goes to Windows as a C string, so an embedded NUL would cut it short and open
  // another pipe than the one checked.
  if (fullName.size() <= 8 || fullName.find('\0') != std::string_view::npos) return invalid;
  if (!startsWith(fullName, "\\\\")) return invalid;
  const std::string_view afterSlashes = fullName.substr(2);
  const auto hostEnd = afterSlashes.find('\\');
  if (hostEnd == 0 || hostEnd == std::string_view::npos) return invalid;
  const std::string_view rest = afterSlashes.substr(hostEnd + 1);
  // For "\\.\pipe\x" the host ends at index 1 and `rest` is "pipe\x", 6 characters long.
  // "\\.\pipe\" leaves 5 and has no name, so it fails.
  if (rest.size() <= 5 || !equalsIgnoringCase(rest.substr(0, 5), "pipe\\")) return invalid;
  return win32::toWide(fullName);
}

// The security of every instance of a listener: a protected DACL with one entry, all access for
// the user of this process's token. Not movable: the attributes point into it.
class InstanceSecurity {
 public:
  // Public for std::make_unique; an object is usable only after build(), which forOwnUser runs.
  InstanceSecurity() = default;
  InstanceSecurity(const InstanceSecurity&) = delete;
  InstanceSecurity& operator=(const InstanceSecurity&) = delete;

  static Result<std::unique_ptr<InstanceSecurity>> forOwnUser() {
    auto security = std::make_unique<InstanceSecurity>();
    TAVRUNE_TRY(security->build());
    return security;
  }

  // Not inherited.
  [[nodiscard]] SECURITY_ATTRIBUTES attributes() const {
    // The result borrows descriptor_, so this object must live until the creating call has
    // returned.
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = const_cast<SECURITY_DESCRIPTOR*>(&descriptor_);
    attributes.bInheritHandle = FALSE;
    return attributes;
  }

 private:
  Status build() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return lastError();
    const UniqueHandle token(raw);
    DWORD length = 0;
    // Learns the size only; this call's own result says nothing.
    (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &length);
    if (length == 0) return lastError();
    // 8-byte units, so that the TOKEN_USER record at its start is aligned.
    tokenUser_.resize((length + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!::GetTokenInformation(token.get(), TokenUser, tokenUser_.data(), length, &length)) {
      return lastError();
    }
    // The SID lies inside tokenUser_, which must not be resized before the entry has been added to
    // the ACL.
    PSID user = reinterpret_cast<const TOKEN_USER*>(tokenUser_.data())->User.Sid;
    if (user == nullptr || !::IsValidSid(user)) return osError(ERROR_INVALID_SID);

    // The last DWORD of ACCESS_ALLOWED_ACE is already the start of the SID, so it is subtracted. A
    // SID of 28 bytes needs 8 + 12 - 4 + 28 = 44 bytes, which the next line rounds up to 6 units,
    // or 48 bytes.
    const DWORD aclBytes =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(user);
    acl_.resize((aclBytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    // The order matters: the ACL is initialized before its entry is added, and the descriptor
    // before it gets the ACL. The chain stops at the first failure, so lastError() reports that
    // call. The descriptor refers to acl_ and does not copy it.
    if (!::InitializeAcl(acl, aclBytes, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return lastError();
    }
    return {};
  }

  std::vector<std::uint64_t> tokenUser_;  // TOKEN_USER, then the SID it points to
  std::vector<std::uint64_t> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
};
// Holds for 64-bit builds only: two 4-byte fields, each padded to 8, around an 8-byte pointer.
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

Result<UniqueFileHandle> createInstance(const std::wstring& name, DWORD openMode, DWORD pipeMode,
                                        const InstanceSecurity& security) {
  SECURITY_ATTRIBUTES attributes = security.attributes();
  UniqueFileHandle pipe(::CreateNamedPipeW(name.c_str(), openMode, pipeMode,
                                           PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0,
                                           &attributes));
  if (!pipe) return lastError();
  return pipe;
}

using PipeDeadline = std::chrono::steady_clock::time_point;

PipeDeadline pipeDeadlineAfter(std::chrono::nanoseconds timeLimit) {
  // A negative limit counts as zero.
  return std::chrono::steady_clock::now() + std::max(timeLimit, std::chrono::nanoseconds::zero());
}

// Whole milliseconds until `deadline`, rounded up so that a wait never ends before it; never
// INFINITE.
DWORD pipeMillisUntil(PipeDeadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // With 1.2 ms left the result is 2. A limit too long for a DWORD is cut to INFINITE - 1, and
  // callers that loop simply wait again.
  return left.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left.count());
}

Error pipeTimedOut() {
  return plainError(kTimedOutText);
}

Status setMode(HANDLE pipe, DWORD mode) {
  if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) return lastError();
  return {};
}

// One ReadFileEx or WriteFileEx, waited for in an alertable sleep until its completion routine
// has run. hEvent is unused by these calls and carries the completion record.
struct Completion {
  // The system uses this record while the request is pending, so it must neither move nor go away
  // before `done` is set.
  OVERLAPPED overlapped{};
  DWORD error = 0;
  DWORD transferred = 0;
  bool done = false;
};

// Runs on the thread that issued the request, and only while that thread sleeps alertably, so the
// plain fields need no lock.
VOID CALLBACK onCompletion(DWORD error, DWORD transferred, LPOVERLAPPED overlapped) {
  auto* completion = reinterpret_cast<Completion*>(overlapped->hEvent);
  completion->error = error;
  completion->transferred = transferred;
  completion->done = true;
}

enum class Direction { Read, Write };

Result<DWORD> transferOnce(HANDLE pipe, Direction direction, void* data, std::size_t size,
                           PipeDeadline deadline) {
  // A larger buffer is moved by the callers' loops: 100000 bytes go as at most 65536 and then the
  // rest.
  const auto length = static_cast<DWORD>(std::min(size, kMaxRequest));
  Completion completion;
  completion.overlapped.hEvent = reinterpret_cast<HANDLE>(&completion);
  const BOOL issued =
      direction == Direction::Read
          ? ::ReadFileEx(pipe, data, length, &completion.overlapped, &onCompletion)
          : ::WriteFileEx(pipe, data, length, &completion.overlapped, &onCompletion);
  // A request that was not issued never runs its completion routine, so waiting for it would not
  // end.
  DWORD error = issued ? 0 : ::GetLastError();
  if (issued) {
    // SleepEx also returns early for other routines queued to this thread, so `done` is checked
    // and the remaining time computed anew. With no time left, the loop is skipped and the request
    // is cancelled unless it is already done.
    for (DWORD wait = pipeMillisUntil(deadline); !completion.done && wait > 0;
         wait = pipeMillisUntil(deadline)) {
      ::SleepEx(wait, TRUE);
    }
    if (!completion.done) {
      // Out of time: cancel the request; its completion routine still runs, and must have run
      // before `completion` goes.
      (void)::CancelIoEx(pipe, &completion.overlapped);
      while (!completion.done)
        ::SleepEx(INFINITE, TRUE);
      // The request may have finished just before the cancellation. Its own result is then kept,
      // so that bytes already moved are not reported as a timeout.
      if (completion.error == ERROR_OPERATION_ABORTED) return pipeTimedOut();
    }
    error = completion.error;
  }
  // The other end has closed: the end of the stream for a read.
  if (direction == Direction::Read && error == ERROR_BROKEN_PIPE) return DWORD{0};
  // A write to a closed pipe ends here as an error, unlike a read.
  if (error != 0) return osError(error);
  return completion.transferred;
}

class NamedPipeStream final : public PipeStream {
 public:
  enum class End { Client, Server };

  NamedPipeStream(UniqueFileHandle pipe, End end) : pipe_(std::move(pipe)), end_(end) {}

  Status readExact(std::span<std::byte> buffer, std::chrono::nanoseconds timeLimit) override {
    const PipeDeadline deadline = pipeDeadlineAfter(timeLimit);
    while (!buffer.empty()) {
      TAVRUNE_ASSIGN_OR_RETURN(
          const DWORD got,
          transferOnce(pipe_.get(), Direction::Read, buffer.data(), buffer.size(), deadline));
      if (got == 0) return plainError(kShortReadText);
      buffer = buffer.subspan(got);
    }
    return {};
  }

  Status writeAll(std::span<const std::byte> bytes, std::chrono::nanoseconds timeLimit) override {
    const PipeDeadline deadline = pipeDeadlineAfter(timeLimit);
    while (!bytes.empty()) {
      // WriteFileEx takes a non-const buffer but only reads it.
      TAVRUNE_ASSIGN_OR_RETURN(const DWORD sent, transferOnce(pipe_.get(), Direction::Write,
                                                              const_cast<std::byte*>(bytes.data()),
                                                              bytes.size(), deadline));
      if (sent == 0) return plainError(kShortWriteText);
      bytes = bytes.subspan(sent);
    }
    return {};
  }

  Result<std::uint32_t> peerProcessId() const override {
    ULONG pid = 0;
    // Each end asks for the process at the opposite one.
    const BOOL known = end_ == End::Server ? ::GetNamedPipeClientProcessId(pipe_.get(), &pid)
                                           : ::GetNamedPipeServerProcessId(pipe_.get(), &pid);
    if (!known) return lastError();
    return static_cast<std::uint32_t>(pid);
  }

 private:
  UniqueFileHandle pipe_;
  End end_;
};

class NamedPipeListener final : public PipeListener {
 public:
  NamedPipeListener(std::wstring name, std::unique_ptr<const InstanceSecurity> security,
                    UniqueFileHandle waiting)
      : name_(std::move(name)), security_(std::move(security)), waiting_(std::move(waiting)) {}

  Status setNonBlocking() override {
    const std::lock_guard lock(mutex_);
    // The flag is set only after the mode has changed, so a failure leaves both as they were and
    // takeConnected still creates matching instances.
    TAVRUNE_TRY(setMode(waiting_.get(), PIPE_NOWAIT));
    nonBlocking_ = true;
    return {};
  }

  Result<std::unique_ptr<PipeStream>> tryAccept() override {
    const std::lock_guard lock(mutex_);
    for (;;) {
      const BOOL connected = ::ConnectNamedPipe(waiting_.get(), nullptr);
      const DWORD error = connected ? ERROR_PIPE_CONNECTED : ::GetLastError();
      // A client that connected before this call makes it fail with ERROR_PIPE_CONNECTED, which is
      // success here.
      if (error == ERROR_PIPE_CONNECTED) return takeConnected();
      // A null stream, not an error, says that no client has come yet.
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
    // The successor is created before the connected instance is given away. If that fails,
    // waiting_ still holds the client for the next tryAccept, and the name is never left without
    // an instance.
    TAVRUNE_ASSIGN_OR_RETURN(
        auto next, createInstance(name_, kOpenMode,
                                  nonBlocking_ ? kPipeMode | PIPE_NOWAIT : kPipeMode, *security_));
    UniqueFileHandle connection = std::exchange(waiting_, std::move(next));
    // The accepted pipe inherited the listener's non-waiting mode, in which a read with no data
    // would fail at once; the stream expects requests to stay pending until data arrives.
    if (nonBlocking_) TAVRUNE_TRY(setMode(connection.get(), PIPE_WAIT));
    return std::unique_ptr<PipeStream>(
        std::make_unique<NamedPipeStream>(std::move(connection), NamedPipeStream::End::Server));
  }

  std::mutex mutex_;
  const std::wstring name_;
  // Kept for the listener's whole life, since each later instance is created with it.
  const std::unique_ptr<const InstanceSecurity> security_;
  UniqueFileHandle waiting_;  // under mutex_
  bool nonBlocking_ = false;  // under mutex_
};

class NamedPipes final : public PipeServices {
 public:
  std::string fullName(std::string_view name) const override {
    // "x" becomes "\\.\pipe\x". The name is not checked here; createListener and openClient do
    // that.
    std::string out = "\\\\.\\pipe\\";
    out += name;
    return out;
  }

  Status checkServerName(std::string_view fullName) const override {
    // The converted name is dropped; only whether the check succeeds matters.
    TAVRUNE_TRY(checkedWideName(fullName));
    return {};
  }

  Status checkClientName(std::string_view fullName) const override {
    return checkServerName(fullName);
  }

  Result<std::unique_ptr<PipeListener>> createListener(std::string_view fullName) override {
    TAVRUNE_ASSIGN_OR_RETURN(auto wide, checkedWideName(fullName));
    TAVRUNE_ASSIGN_OR_RETURN(auto security, InstanceSecurity::forOwnUser());
    TAVRUNE_ASSIGN_OR_RETURN(auto first,
                             createInstance(wide, kFirstOpenMode, kPipeMode, *security));
    // `wide` is moved only now, after createInstance has used it for the first instance.
    return std::unique_ptr<PipeListener>(std::make_unique<NamedPipeListener>(
        std::move(wide), std::move(security), std::move(first)));
  }

  Result<std::unique_ptr<PipeStream>> openClient(std::string_view fullName,
                                                 std::chrono::nanoseconds timeLimit) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto wide, checkedWideName(fullName));
    const PipeDeadline deadline = pipeDeadlineAfter(timeLimit);
    for (;;) {
      UniqueFileHandle pipe(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, kClientFlags, nullptr));
      if (pipe) {
        return std::unique_ptr<PipeStream>(
            std::make_unique<NamedPipeStream>(std::move(pipe), NamedPipeStream::End::Client));
      }
      // Only a pipe whose instances are all taken is worth waiting for; a missing pipe or denied
      // access is reported at once.
      if (::GetLastError() != ERROR_PIPE_BUSY) return lastError();
      const DWORD wait = pipeMillisUntil(deadline);
      // Zero must not reach WaitNamedPipeW, where it means the server's default timeout and not
      // "do not wait".
      if (wait == 0) return pipeTimedOut();
      // Success reserves nothing: another client may take the free instance first, so the loop
      // opens again and waits for whatever time is left.
      if (!::WaitNamedPipeW(wide.c_str(), wait)) {
        if (::GetLastError() == ERROR_SEM_TIMEOUT) return pipeTimedOut();
        return lastError();
      }
    }
  }
};

}  // namespace

PipeServices& systemPipes() {
  static NoDestructor<NamedPipes> pipes;
  return *pipes;
}

}  // namespace tavrune::platform
