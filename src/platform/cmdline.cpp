#include "platform/cmdline.hpp"

namespace qv::platform {

namespace {

bool needsQuotes(const std::string& arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string::npos;
}

// Backslashes are literal except before a quote: there 2n backslashes give n,
// and 2n+1 give n and a literal quote.
void appendQuoted(std::string& out, const std::string& arg) {
  if (!needsQuotes(arg)) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out += '"';
}

}  // namespace

std::string windowsCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    if (i == 0) {
      // The program name is read up to the next space, or between quotes,
      // with no backslash escapes at all (a file name has no quotes).
      bool quote = argv[0].empty() || argv[0].find_first_of(" \t") != std::string::npos;
      out += quote ? '"' + argv[0] + '"' : argv[0];
    } else {
      appendQuoted(out, argv[i]);
    }
  }
  return out;
}

}  // namespace qv::platform
