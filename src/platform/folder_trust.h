#pragma once
// Whether a folder the service keeps its own files in is the service's own, as the platform sees
// it through the open folder (FileSystem and SharedFiles report it; the logging decides).
//
// A folder is `Trusted` when its owner is a trusted account and no other account may displace an
// entry of it: others may add names, never remove, rename or replace what is there, nor change
// the folder's access.
// - Windows: owner and DACL read through the held handle and judged as a folder above the core is
//   (win32::securityLetsOthersChange with LocationRole::Ancestor: LocalSystem, Administrators,
//   TrustedInstaller and the service's account are trusted; DELETE, FILE_DELETE_CHILD, WRITE_DAC
//   and WRITE_OWNER for anybody else displace).
// - Linux: owned by root or the service's user (the effective user); a folder that group or
//   others may write must be sticky.
//
// Thread safety: a plain value.

namespace tavrune::platform {

enum class FolderTrust {
  Trusted,
  UntrustedOwner,     // owned by an account that is not trusted
  OthersMayDisplace,  // others may remove, rename or replace its entries, or change its access
};

// Which explicit access a folder the service makes for itself gets
// (FileSystem::createOwnDirectory).
// - `Data`, the data folder. Windows: a protected DACL, SYSTEM and Administrators full control,
//   Users read and execute, and add file / add subfolder on the folder only, CREATOR OWNER full
//   control inherit-only. Linux: mode 1777 (the GUI client writes its marker and its folder of
//   sessions there as an ordinary user; the sticky bit keeps each entry its owner's).
// - `Sessions`, the folder of the users' session folders in it: the same, but Users' read and
//   execute is not inherited, so that what a user makes there is that user's alone (Linux: 1777).
enum class OwnFolderKind { Data, Sessions };

}  // namespace tavrune::platform
