#pragma once
// Standard output and error: each line goes out as one write of its text and
// a line feed.
#include <string_view>

namespace qv::platform {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace qv::platform
