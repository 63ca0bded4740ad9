#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <shared_mutex>

#include "platform/files.hpp"

namespace qv::platform {

namespace {

Error fsError(const char* op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + std::strerror(err)};
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fsError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return fsError("read", path, err);
    }
  }
  ::close(fd);
  return out;
}

namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, 0600) != 0) return fsError("chmod", path, errno);
  if (::fsync(fd) != 0) return fsError("sync", path, errno);
  return {};
}

// Temporary files are named ".qvtmp-PID-RANDOM" beside the file they
// replace: short, whatever the length of the final name, and recognisable, so
// that one left by a process killed between naming and renaming it is
// removed at a later write in the same folder.
constexpr const char* kTempPrefix = ".qvtmp-";

std::string tempPath(const std::string& dir) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char name[64];
  std::snprintf(name, sizeof name, "%s%ld-%016llx", kTempPrefix, static_cast<long>(::getpid()),
                static_cast<unsigned long long>(rng()));
  return dir + "/" + name;
}

// Held shared from naming a temporary file to renaming it; a process about
// to end takes it whole and never gives it back.
std::shared_mutex& namedWindow() {
  static auto* mu = new std::shared_mutex;  // never destroyed: a writer may outlive exit
  return *mu;
}

void removeStaleTemporaries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const std::size_t prefix = std::strlen(kTempPrefix);
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, kTempPrefix, prefix) != 0) continue;
    char* end = nullptr;
    long pid = std::strtol(e->d_name + prefix, &end, 10);
    if (end == e->d_name + prefix || *end != '-' || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// The file a write replaces: for a symbolic link, its target, as a plain
// write through the link would change it.
std::string replacedPath(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out = real;
    std::free(real);
    return out;
  }
  // A link to a file yet to be made: its target, taken from the link's folder.
  char target[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return path;
  std::string t(target, static_cast<std::size_t>(n));
  return t.front() == '/' ? t : parentOf(path) + "/" + t;
}

}  // namespace

Status writeFileAtomic(const std::string& requested, std::string_view data) {
  const std::string path = replacedPath(requested);
  // Renaming over a file needs only the folder's permission: a file the
  // user may not write must stay as it is, as a plain write would leave it.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
    return fsError("open", requested, errno);
  std::string dir = parentOf(path);
  removeStaleTemporaries(dir);
  std::string tmp = tempPath(dir);  // same directory, so rename is atomic

  // The new text is written into a file without a name and only given one
  // right before the rename, so a crash mid-write leaves no stray copy (these
  // files hold private keys). Without that file system support, a named
  // temporary file does the same job.
  // A process about to end waits while a named copy exists (see
  // holdFileReplacements).
  std::shared_lock window(namedWindow(), std::defer_lock);
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  bool unnamed = fd >= 0;
  if (!unnamed) {
    window.lock();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return fsError("open", unnamed ? dir : tmp, errno);

  Status written = writeAll(fd, data, path);
  if (written && unnamed) {
    window.lock();
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0)
      written = fsError("link", tmp, errno);
  }
  if (::close(fd) != 0 && written) written = fsError("close", path, errno);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = fsError("rename", path, errno);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void holdFileReplacements() { namedWindow().lock(); }

Status makeDirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fsError("mkdir", path, ENOTDIR);
  }
  std::string parent = parentOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto st2 = makeDirs(parent); !st2) return st2;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fsError("mkdir", path, errno);
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace qv::platform
