// The POSIX form of the temporary folder helpers.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace qv::test {

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX with unique characters and creates the folder with mode 0700.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The previous value is remembered, so the destructor can restore it, or unset the variable when
  // there was none.
  if (const char* v = std::getenv(name)) old_ = v;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

unsigned modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask keeps the permission bits plus setuid, setgid and sticky, and drops the file type; a
  // stat failure gives 0.
  return st.st_mode & 07777;
}

bool modesVisible() { return true; }

std::string fileNotFoundText() { return std::strerror(ENOENT); }

bool searchFollowsPathOnly() { return true; }

bool underWine() { return false; }

}  // namespace qv::test
