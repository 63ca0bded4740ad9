// The Windows form of the temporary folder helpers. "Modes" are read from the
// DACL: 0700 or 0600 when only the owner, SYSTEM and Administrators have
// access and nothing is inherited, otherwise 0777 or 0666.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <random>
#include <stdexcept>

#include "platform/wide_windows.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

TempDir::TempDir() {
  std::random_device rd;
  // Up to 100 random names are tried; create_directory returns false for an existing one, so a
  // collision just moves on to the next attempt.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("qvtest-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  std::wstring wname = platform::widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // Asked with no buffer, the call returns the size needed including the terminating null.
  if (n > 0) {
    std::wstring v(n, L'\0');
    // With a buffer, the call returns the length without the null, so the resize trims it off.
    v.resize(GetEnvironmentVariableW(wname.c_str(), v.data(), n));
    old_ = platform::narrow(v);
  }
  SetEnvironmentVariableW(wname.c_str(), platform::widen(value).c_str());
}

ScopedEnv::~ScopedEnv() {
  std::wstring wname = platform::widen(name_);
  // A nullptr value deletes the variable when it had no value before.
  SetEnvironmentVariableW(wname.c_str(), old_ ? platform::widen(*old_).c_str() : nullptr);
}

unsigned modeOf(const std::string& path) {
  std::wstring wpath = platform::widen(path);
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return 0;
  bool folder = attrs & FILE_ATTRIBUTE_DIRECTORY;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return 0;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  // Only a present DACL marked protected, and therefore inheriting nothing, can count as
  // owner-only; a null DACL gives the open modes.
  bool ownerOnly = dacl && (control & SE_DACL_PROTECTED);
  if (ownerOnly) {
    // Every entry allows someone of the three; nobody else is named.
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    char userBuf[256];
    DWORD size = 0;
    // The token's user SID is read into a fixed 256-byte buffer and compared with every allow
    // entry.
    GetTokenInformation(token, TokenUser, userBuf, sizeof userBuf, &size);
    CloseHandle(token);
    PSID user = reinterpret_cast<TOKEN_USER*>(userBuf)->User.Sid;
    PSID system = nullptr, admins = nullptr;
    ConvertStringSidToSidW(L"SY", &system);
    ConvertStringSidToSidW(L"BA", &admins);
    for (DWORD i = 0; ownerOnly && i < dacl->AceCount; ++i) {
      ACE_HEADER* ace = nullptr;
      GetAce(dacl, i, reinterpret_cast<void**>(&ace));
      // Entries other than access-allowed ones are skipped, so deny entries never change the
      // result.
      if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      PSID who = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      // The loop ends at the first allow entry naming anyone other than the user, SYSTEM or
      // Administrators.
      ownerOnly = EqualSid(who, user) || EqualSid(who, system) || EqualSid(who, admins);
    }
    LocalFree(system);
    LocalFree(admins);
  }
  LocalFree(sd);
  // For example, a protected folder that only those three may use gives 0700, while a file with an
  // entry for some other group gives 0666.
  if (ownerOnly) return folder ? 0700u : 0600u;
  return folder ? 0777u : 0666u;
}

bool modesVisible() { return !underWine(); }

std::string fileNotFoundText() { return platform::systemErrorText(ERROR_FILE_NOT_FOUND); }

bool searchFollowsPathOnly() { return false; }

// The check looks for wine_get_version among ntdll's exports.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace qv::test
