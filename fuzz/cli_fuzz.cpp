// The command line: the input split at NUL bytes into arguments.
#include <string>
#include <vector>

#include "check.hpp"
#include "service/cli.hpp"

// Input is split at every NUL byte, and each piece becomes one argument.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  std::string_view text = fuzz::asText(data, size);
  std::vector<std::string> args;
  // The loop runs while start <= size, so a trailing NUL yields a final empty argument: "a\0"
  // gives {"a", ""} and "a\0\0b" gives {"a", "", "b"}.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Empty input would otherwise give one empty argument, since the loop body runs once with start
  // 0 equal to size 0.
  if (size == 0) args.clear();

  const std::string program = "quorvex", defaultConfig = "config.json";
  ParsedArgs parsed = parseArgs(program, args, defaultConfig);
  std::string usage = usageText(program, defaultConfig);
  // With no exit status, parsing went on to a mode and must leave no message. Status 0 is the
  // usage text alone. Any other status must be 2, with a message, a line feed, then the usage.
  if (!parsed.exitStatus) {
    FUZZ_CHECK(parsed.message.empty());
    (void)chooseMode(parsed.options);
  } else if (*parsed.exitStatus == 0) {
    FUZZ_CHECK(parsed.message == usage);
  } else {
    FUZZ_CHECK(*parsed.exitStatus == 2);
    FUZZ_CHECK(parsed.message.size() > usage.size());
    FUZZ_CHECK(parsed.message.ends_with("\n" + usage));
  }
  return 0;
}
