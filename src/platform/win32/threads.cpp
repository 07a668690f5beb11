#include "platform/threads.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace tavrune::platform {
namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on (and not in every Wine); looked up once.
SetThreadDescriptionFn findSetThreadDescription() {
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  const FARPROC proc = ::GetProcAddress(kernel32, "SetThreadDescription");
  // Through the generic function pointer type, which GCC accepts between function types.
  return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

void nameCurrentThread(const std::string& name) {
  static const SetThreadDescriptionFn setDescription = findSetThreadDescription();
  if (setDescription == nullptr) return;
  const auto wide = win32::toWide(name);
  if (!wide) return;
  setDescription(::GetCurrentThread(), wide->c_str());
}

}  // namespace tavrune::platform
