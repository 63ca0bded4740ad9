/*
 * Writes a whole text to descriptor 1 or 2, looping over partial writes and retrying on EINTR. Any
 * other write error drops the rest of the text without reporting it.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/console.hpp"

namespace qv::platform {

namespace {
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void writeStdout(std::string_view text) { writeAll(1, text); }
void writeStderr(std::string_view text) { writeAll(2, text); }

}  // namespace qv::platform
