/*
 * Removes the folder and everything in it on destruction, ignoring errors; reads and writes whole
 * files in binary mode.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <sstream>

namespace qv::test {

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
  // Parent folders are created first, so names such as "a/b" work.
  std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
  std::ofstream(file(name), std::ios::binary) << text;
}

std::string TempDir::read(const std::string& name) const {
  // A missing file reads back as an empty string.
  std::ifstream in(file(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qv::test
