// Files on Windows: UTF-8 paths as UTF-16, owner-only ACLs instead of modes,
// and rewrites as temporary file + FlushFileBuffers + MoveFileExW.
#include <windows.h>
#include <sddl.h>

#include <cstdlib>
#include <string>

#include <cstdio>
#include <random>
#include <shared_mutex>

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

// As on Linux: temporaries are named ".qvtmp-PID-RANDOM" beside the file
// they replace, short whatever the final name, so that those of a process
// that died before its rename are removed at a later write in the folder.
constexpr const char* kTempPrefix = ".qvtmp-";

std::string tempPath(const std::string& dir) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char name[64];
  std::snprintf(name, sizeof name, "%s%lu-%016llx", kTempPrefix, static_cast<unsigned long>(GetCurrentProcessId()),
                static_cast<unsigned long long>(rng()));
  return dir.empty() ? name : dir + "\\" + name;
}

bool processRuns(unsigned long pid) {
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!p) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
  bool running = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
  CloseHandle(p);
  return running;
}

void removeStaleTemporaries(const std::string& dir) {
  WIN32_FIND_DATAW found;
  std::string pattern = (dir.empty() ? std::string() : dir + "\\") + kTempPrefix + "*";
  HANDLE h = FindFirstFileW(widen(pattern).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    std::string name = narrow(found.cFileName);
    unsigned long pid = std::strtoul(name.c_str() + std::char_traits<char>::length(kTempPrefix), nullptr, 10);
    if (pid != 0 && pid != GetCurrentProcessId() && !processRuns(pid))
      DeleteFileW(widen((dir.empty() ? std::string() : dir + "\\") + name).c_str());
  } while (FindNextFileW(h, &found));
  FindClose(h);
}

// Held shared while a temporary copy exists; a process about to end takes
// it whole and never gives it back.
std::shared_mutex& namedWindow() {
  static auto* mu = new std::shared_mutex;  // never destroyed: a writer may outlive exit
  return *mu;
}

}  // namespace

void holdFileReplacements() { namedWindow().lock(); }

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
  // A file the user may not write stays as it is, as with a plain write.
  {
    Handle existing(CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!existing.ok() && GetLastError() == ERROR_ACCESS_DENIED) return fsError("open", path, ERROR_ACCESS_DENIED);
  }
  const std::string dir = parentOf(path);
  removeStaleTemporaries(dir);
  std::string tmp = tempPath(dir);  // same folder, so the move is a rename
  std::wstring wtmp = widen(tmp);
  OwnerOnly security(OwnerOnlyKind::File);
  if (!security.ok()) return fsError("open", tmp, GetLastError());
  std::shared_lock window(namedWindow());  // see holdFileReplacements
  Handle f(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return fsError("open", path, GetLastError());  // the file the player knows, not our temporary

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
