#include "platform/win32/inherited_handles.h"

#include <algorithm>
#include <utility>

#include "platform/os_error.h"
#include "platform/win32/last_error.h"

namespace tavrune::platform::win32 {

Result<ChildStandardHandles> ChildStandardHandles::ofThisProcess() {
  ChildStandardHandles out;
  // The service's handle when it is inheritable, else an inheritable duplicate of it.
  const auto forChild = [&out](HANDLE own) -> Result<HANDLE> {
    if (!isPresent(own)) return own;
    DWORD flags = 0;
    if (!::GetHandleInformation(own, &flags)) return lastError();
    if ((flags & HANDLE_FLAG_INHERIT) != 0) return own;
    UniqueHandle duplicate;
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), duplicate.put(), 0,
                           TRUE, DUPLICATE_SAME_ACCESS)) {
      return lastError();
    }
    // Read before the move, which empties `duplicate`; the vector then keeps the handle open.
    const HANDLE value = duplicate.get();
    out.duplicates_.push_back(std::move(duplicate));
    return value;
  };

  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  TAVRUNE_ASSIGN_OR_RETURN(out.input_, forChild(input));
  // One handle used for both needs only one duplicate, so the child also sees the same handle
  // twice and listed() names it once.
  if (output == input) {
    out.output_ = out.input_;
  } else {
    TAVRUNE_ASSIGN_OR_RETURN(out.output_, forChild(output));
  }
  return out;
}

std::vector<HANDLE> ChildStandardHandles::listed() const {
  std::vector<HANDLE> handles;
  for (const HANDLE h : {input_, output_}) {
    if (isPresent(h) && std::find(handles.begin(), handles.end(), h) == handles.end()) {
      handles.push_back(h);
    }
  }
  return handles;
}

Result<ChildAttributeList> ChildAttributeList::create(std::vector<HANDLE> handles,
                                                      std::optional<DWORD64> mitigationPolicy) {
  const DWORD count = mitigationPolicy ? 2 : 1;
  SIZE_T size = 0;
  // The first call only reports the size it needs, failing with ERROR_INSUFFICIENT_BUFFER.
  ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
  if (size == 0) return lastError();

  ChildAttributeList attributes;
  attributes.handles_ = std::move(handles);
  if (mitigationPolicy) attributes.policy_ = std::make_unique<DWORD64>(*mitigationPolicy);
  auto storage = std::make_unique<std::byte[]>(size);
  const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!::InitializeProcThreadAttributeList(list, count, 0, &size)) return lastError();
  // From here on the destructor deletes the list.
  attributes.storage_ = std::move(storage);
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   attributes.handles_.data(),
                                   attributes.handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return lastError();
  }
  if (attributes.policy_ &&
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
                                   attributes.policy_.get(), sizeof(DWORD64), nullptr, nullptr)) {
    return lastError();
  }
  return attributes;
}

ChildAttributeList::~ChildAttributeList() {
  if (storage_) ::DeleteProcThreadAttributeList(get());
}

LPPROC_THREAD_ATTRIBUTE_LIST ChildAttributeList::get() const noexcept {
  return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
}

}  // namespace tavrune::platform::win32
