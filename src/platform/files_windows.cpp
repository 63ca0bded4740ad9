// Files on Windows: UTF-8 paths as UTF-16, owner-only ACLs instead of modes,
// and rewrites as temporary file + FlushFileBuffers + MoveFileExW.
#include <windows.h>
#include <sddl.h>

#include <random>

#include "platform/files.hpp"
#include "platform/owner_only.hpp"
#include "platform/wide_windows.hpp"

namespace qv::platform {

namespace {

Error fsError(const char* op, const std::string& path, DWORD err) {
  return Error{std::string(op) + " " + path + ": " + systemErrorText(err)};
}

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  BOOL close() {
    BOOL r = TRUE;
    if (ok()) r = CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    return r;
  }
};

// The string SID of the account this process runs as.
std::string processOwnerSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  std::string sid;
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      sid = narrow(text);
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return sid;
}

// Security attributes with the owner-only DACL; freed with the object.
class OwnerOnly {
 public:
  explicit OwnerOnly(OwnerOnlyKind kind) {
    static const std::string owner = processOwnerSid();
    // Without the owner's SID (no token access) "OW", the owner-rights SID,
    // still keeps every other account out.
    std::wstring sddl = widen(ownerOnlySddl(owner.empty() ? "OW" : owner, kind));
    ok_ = ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr);
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
  }
  ~OwnerOnly() { LocalFree(sd_); }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  bool ok() const { return ok_; }
  SECURITY_ATTRIBUTES* get() { return &sa_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
  bool ok_ = false;
};

std::string parentOf(const std::string& path) {
  auto sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return {};
  return path.substr(0, sep);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Handle f(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return fsError("open", path, GetLastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return fsError("read", path, GetLastError());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = path + ".tmp" + std::to_string(rng());  // same folder, so the move is a rename
  std::wstring wtmp = widen(tmp);
  OwnerOnly security(OwnerOnlyKind::File);
  if (!security.ok()) return fsError("open", tmp, GetLastError());
  Handle f(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return fsError("open", tmp, GetLastError());

  Status written;
  for (std::string_view rest = data; written && !rest.empty();) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20));
    if (!WriteFile(f.h, rest.data(), chunk, &n, nullptr)) written = fsError("write", path, GetLastError());
    rest.remove_prefix(n);
  }
  if (written && !FlushFileBuffers(f.h)) written = fsError("sync", path, GetLastError());
  if (!f.close() && written) written = fsError("close", path, GetLastError());
  if (written && !MoveFileExW(wtmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    written = fsError("rename", path, GetLastError());
  if (!written) DeleteFileW(wtmp.c_str());
  return written;
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return {};
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fsError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string parent = parentOf(path);
  // Stop at a drive ("C:") or the root; those exist or cannot be made.
  if (!parent.empty() && parent != path && !(parent.size() == 2 && parent[1] == ':')) {
    if (auto st = makeDirs(parent); !st) return st;
  }
  OwnerOnly security(OwnerOnlyKind::Folder);
  if (!security.ok()) return fsError("mkdir", path, GetLastError());
  if (!CreateDirectoryW(widen(path).c_str(), security.get()) && GetLastError() != ERROR_ALREADY_EXISTS)
    return fsError("mkdir", path, GetLastError());
  return {};
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string getEnv(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

}  // namespace qv::platform
