#pragma once
// The folders and files of a stock Windows 10/11 system drive as their security descriptors say
// (SDDL), each with its source, and the walk's expected answer for the cores that could lie
// there. Wine rewrites every DACL to the Unix mode, so the location rule is shown over these as
// data: a table answers the walk's reads instead of the file system.
//
// Wine's SDDL parser has no alias for NT SERVICE\TrustedInstaller ("TI"): the fixtures name it by
// its SID (`withTrustedInstallerSid`). Its "AC" is ALL APPLICATION PACKAGES, S-1-15-2-1.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrune::wine_checks {

inline constexpr const wchar_t* kTrustedInstallerSid =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// `sddl` with every "TI" account (owner "O:TI", an ACE's ";;;TI)") spelled as the SID.
inline std::wstring withTrustedInstallerSid(std::wstring sddl) {
  const std::wstring sid = kTrustedInstallerSid;
  for (const auto& [alias, spelled] : {std::pair{std::wstring(L"O:TI"), L"O:" + sid},
                                       std::pair{std::wstring(L";TI)"), L";" + sid + L")"}}) {
    for (std::size_t at = sddl.find(alias); at != std::wstring::npos;
         at = sddl.find(alias, at + spelled.size())) {
      sddl.replace(at, alias.size(), spelled);
    }
  }
  return sddl;
}

struct StockEntry {
  std::wstring path;
  std::wstring sddl;  // with "TI" as written in the sources
  bool directory = true;
  bool reparsePoint = false;
};

// A user of the machine, neither an administrator nor the service.
inline constexpr const wchar_t* kUserSid = L"S-1-5-21-1004336348-1177238915-682003330-1001";

inline std::vector<StockEntry> stockEntries() {
  const std::wstring user = kUserSid;
  // C:\Program Files and C:\Windows (DISA STIG WN10-00-000095 and WN11-00-000095, "Permissions
  // for system files and directories must conform to minimum requirements": TrustedInstaller
  // full control, SYSTEM and Administrators modify and full control of subfolders and files,
  // Users, ALL APPLICATION PACKAGES and ALL RESTRICTED APPLICATION PACKAGES read and execute,
  // CREATOR OWNER full control of subfolders and files only).
  const std::wstring systemFolder =
      L"O:TID:PAI(A;;FA;;;TI)(A;CIIO;GA;;;TI)(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)"
      L"(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)"
      L"(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)(A;;0x1200a9;;;S-1-15-2-2)"
      L"(A;OICIIO;GXGR;;;S-1-15-2-2)";
  // A folder an installer running as an administrator made in C:\Program Files: derived by
  // inheritance from C:\Program Files (above), owner Administrators.
  const std::wstring installFolder =
      L"O:BAD:AI(A;ID;FA;;;TI)(A;CIIOID;GA;;;TI)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)"
      L"(A;OICIIOID;GA;;;BA)(A;ID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)"
      L"(A;ID;0x1200a9;;;AC)(A;OICIIOID;GXGR;;;AC)(A;ID;0x1200a9;;;S-1-15-2-2)"
      L"(A;OICIIOID;GXGR;;;S-1-15-2-2)";
  return {
      // DISA STIG WN10-00-000095 and WN11-00-000095 (the system drive's root: Administrators and
      // SYSTEM full control, Users read and execute, Authenticated Users modify of subfolders and
      // files only and create folders on this folder only), owner TrustedInstaller.
      {L"C:\\",
       L"O:TID:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)"
       L"(A;;LC;;;AU)"},
      {L"C:\\Program Files", systemFolder},
      {L"C:\\Windows", systemFolder},
      {L"C:\\Program Files\\Tavrune Helper", installFolder},
      // A file the installer put there: derived by inheritance from the install folder.
      {L"C:\\Program Files\\Tavrune Helper\\core.exe",
       L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;ID;0x1200a9;;;AC)"
       L"(A;ID;0x1200a9;;;S-1-15-2-2)",
       false},
      // A directory junction in C:\Program Files: the install folder's DACL, and a reparse point.
      {L"C:\\Program Files\\Linked", installFolder, true, true},
      // C:\ProgramData of Windows 10 and 11, owner SYSTEM: SYSTEM and Administrators full control,
      // CREATOR OWNER full control of subfolders and files, Users read and execute, and Users
      // write data and create folders on this folder and its subfolders (as icacls lists it on a
      // stock install).
      {L"C:\\ProgramData",
       L"O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
       L"(A;CI;DCLCRPCR;;;BU)"},
      // A folder an administrator made in C:\ProgramData: derived by inheritance from it.
      {L"C:\\ProgramData\\Tavrune",
       L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)"
       L"(A;CIID;DCLCRPCR;;;BU)"},
      // C:\Users of Windows 10 and 11, owner SYSTEM: SYSTEM and Administrators full control,
      // Users and Everyone read and execute (as icacls lists it on a stock install).
      {L"C:\\Users",
       L"O:SYD:PAI(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;BA)(A;;0x1301bf;;;BA)"
       L"(A;OICIIO;GXGR;;;BU)(A;;0x1200a9;;;BU)(A;CIIO;GXGR;;;WD)(A;;0x1200a9;;;WD)"},
      // A user's profile as Windows creates it: owned by the user, SYSTEM, Administrators and the
      // user full control, protected.
      {L"C:\\Users\\me",
       L"O:" + user + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + L")"},
      // A folder an administrator made directly under C:\ and a file in it: derived by
      // inheritance from C:\ (Authenticated Users' modify applies to both).
      {L"C:\\Tools",
       L"O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)"
       L"(A;OICIIOID;SDGXGWGR;;;AU)"},
      {L"C:\\Tools\\core.exe",
       L"O:BAD:AI(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)", false},
      // A file directly in C:\: derived by inheritance from C:\.
      {L"C:\\core.exe",
       L"O:BAD:AI(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)", false},
      // Made for the rule's sake: a shared folder where Users may delete children (an
      // administrator's "icacls C:\Shared /grant Users:(DC)" on a protected DACL), a folder in it
      // locked to SYSTEM and Administrators, and a file that inherits the lock.
      {L"C:\\Shared",
       L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200e9;;;BU)(A;OICIIO;GXGR;;;BU)"},
      {L"C:\\Shared\\Locked", L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
      {L"C:\\Shared\\Locked\\core.exe", L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)",
       false},
  };
}

// A core's path and the place the walk must refuse it at; nothing where it is admitted.
struct StockCore {
  std::wstring path;
  std::optional<std::wstring> refusedAt;
};

inline std::vector<StockCore> stockCores() {
  return {
      {L"C:\\Program Files\\Tavrune Helper\\core.exe", std::nullopt},
      {L"C:\\core.exe", L"C:\\"},
      {L"C:\\ProgramData\\core.exe", L"C:\\ProgramData"},
      {L"C:\\ProgramData\\Tavrune\\core.exe", L"C:\\ProgramData\\Tavrune"},
      {L"C:\\Users\\me\\core.exe", L"C:\\Users\\me"},
      {L"C:\\Tools\\core.exe", L"C:\\Tools"},
      {L"C:\\Shared\\Locked\\core.exe", L"C:\\Shared"},
      {L"C:\\Program Files\\Linked\\core.exe", L"C:\\Program Files\\Linked"},
  };
}

}  // namespace tavrune::wine_checks
