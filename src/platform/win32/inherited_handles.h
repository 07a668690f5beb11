#pragma once
// The handles a child process inherits, and nothing beyond them.
//
// CreateProcessW with inheritance on hands the child every inheritable handle of the parent
// unless the handles are listed with PROC_THREAD_ATTRIBUTE_HANDLE_LIST. `ChildStandardHandles`
// finds what the child gets as standard input and output: the service's own handles, or an
// inheritable duplicate of one that is not inheritable (the service's handle itself is left as
// it is); a missing handle (null or INVALID_HANDLE_VALUE, as in a service) stays missing and is
// not listed. `ChildAttributeList` is the attribute list of the child's start: the handle list
// naming exactly the handles given (the caller passes the distinct valid handles, each
// inheritable, since the list may hold nothing else) and, when a mitigation policy is given, that
// policy (PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, the first 64-bit word of policy flags).
//
// Thread safety: values; use each from one thread at a time.

#include <windows.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/result.h"
#include "platform/win32/unique_handle.h"

namespace tavrune::platform::win32 {

class ChildStandardHandles {
 public:
  // Reads the service's standard input and output (GetStdHandle).
  [[nodiscard]] static Result<ChildStandardHandles> ofThisProcess();

  // What goes into STARTUPINFO's hStdInput and hStdOutput.
  [[nodiscard]] HANDLE input() const noexcept { return input_; }
  [[nodiscard]] HANDLE output() const noexcept { return output_; }
  // The distinct valid ones among input() and output().
  [[nodiscard]] std::vector<HANDLE> listed() const;

 private:
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  // Inheritable duplicates made for the child; closed once it has been created.
  std::vector<UniqueHandle> duplicates_;
};

class ChildAttributeList {
 public:
  [[nodiscard]] static Result<ChildAttributeList> create(std::vector<HANDLE> handles,
                                                         std::optional<DWORD64> mitigationPolicy);

  ChildAttributeList(ChildAttributeList&&) noexcept = default;
  ChildAttributeList& operator=(ChildAttributeList&&) = delete;
  ChildAttributeList(const ChildAttributeList&) = delete;
  ChildAttributeList& operator=(const ChildAttributeList&) = delete;
  ~ChildAttributeList();

  // For STARTUPINFOEXW::lpAttributeList; valid as long as this object lives.
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept;

 private:
  ChildAttributeList() = default;

  // The list refers to the handle array and to the policy; all live on the heap, so moves keep
  // them in place.
  std::unique_ptr<std::byte[]> storage_;
  std::vector<HANDLE> handles_;
  std::unique_ptr<DWORD64> policy_;
};

}  // namespace tavrune::platform::win32
