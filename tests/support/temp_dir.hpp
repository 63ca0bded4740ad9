#pragma once
// A temporary folder removed with its contents at the end of a test.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/paths.hpp"

namespace qv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // A path inside the folder, joined by the platform's rules ("a/b" too).
  std::string file(const std::string& name) const { return platform::joinPath({path_, name}); }
  void write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The permission bits of a file or folder (on Windows: 0700/0600 for an
// owner-only ACL, else 0777/0666).
unsigned modeOf(const std::string& path);
// Whether modeOf can see what the program set: not under Wine, which keeps no
// ACLs (the owner-only ACL itself is tested in platform_tests).
bool modesVisible();
// The file system's own text for a missing file.
std::string fileNotFoundText();
// Whether PATH alone decides where a bare program name is found (on Windows
// the system folders are searched whatever PATH says).
bool searchFollowsPathOnly();
// Whether the Windows build runs under Wine, whose system tools (ping) are
// its own and not the ones a player's Windows has.
bool underWine();

}  // namespace qv::test
