/*
 * Checks the configuration reader and writer by writing text into a temporary directory, loading
 * it with loadConfig and comparing the parsed fields or the error text. Short intervals, empty
 * route lists and differently cased keys are all accepted and normalised. Malformed numbers, wrong
 * types and trailing text are refused with a reader error, never with the incomplete-configuration
 * message. dataDir and defaultConfigPath read ProgramData again on every call.
 */
#include "store/config.hpp"

#include <gtest/gtest.h>

#include "store/datadir.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using test::TempDir;

// These three fields must be present and non-empty. Each case splices its extra keys after them
// inside one object.
const char* kRequired = R"("api_origin": "https://api.example", "policy_url": "https://api.example/p", "probe_target": "1.1.1.1")";

// Each call writes into a fresh temporary directory, so no case can see another case's file.
Result<Config> loadText(const std::string& text) {
  TempDir dir;
  dir.write("config.json", text);
  return loadConfig(dir.file("config.json"));
}

TEST(LoadConfig, DefaultsForIntervalAndRoutes) {
  struct Case {
    std::string extra;
    std::int64_t interval;
    std::vector<std::string> routes;
  } cases[] = {
      {"", 2, {"DIRECT"}},
      {R"(, "interval_seconds": -5)", 2, {"DIRECT"}},
      {R"(, "interval_seconds": 1)", 2, {"DIRECT"}},
      {R"(, "interval_seconds": 3600)", 3600, {"DIRECT"}},
      {R"(, "routes": [])", 2, {"DIRECT"}},
      {R"(, "routes": null)", 2, {"DIRECT"}},
      {R"(, "routes": [{"name": "FRA", "config_path": "/t/fra.conf"}])", 2, {"FRA"}},
      {R"(, "routes": [{"name": "A"}, {"name": "A"}])", 2, {"A", "A"}},
      {R"(, "unknown": {"x": 1}, "ROUTES": [{"NAME": "B"}])", 2, {"B"}},
  };
  // For example, -5 and 1 both come back as 2 while 3600 is kept. Empty or null routes become
  // DIRECT alone, and duplicate route names are kept in order.
  for (const auto& c : cases) {
    auto cfg = loadText("{" + std::string(kRequired) + c.extra + "}");
    ASSERT_TRUE(cfg) << c.extra << ": " << cfg.error().text;
    EXPECT_EQ(cfg->IntervalSec, c.interval) << c.extra;
    std::vector<std::string> names;
    for (const auto& r : cfg->Routes) names.push_back(r.Name);
    EXPECT_EQ(names, c.routes) << c.extra;
  }
}

TEST(LoadConfig, CaseInsensitiveKeysFillFields) {
  auto cfg = loadText(R"({"API_ORIGIN": "a", "policy_url": "p", "probe_target": " "})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->APIOrigin, "a");
  EXPECT_EQ(cfg->ProbeTarget, " ");  // white space counts as content
}

TEST(LoadConfig, Errors) {
  struct Case {
    std::string text;
    std::string error;  // empty: any reader error
  } cases[] = {
      {R"({"api_origin": "", "policy_url": "p", "probe_target": "t"})", "configuração incompleta"},
      {R"({"policy_url": "p", "probe_target": "t"})", "configuração incompleta"},
      {"{" + std::string(kRequired) + R"(, "interval_seconds": 2.5})", ""},
      {"{" + std::string(kRequired) + R"(, "interval_seconds": "5"})", ""},
      {"{" + std::string(kRequired) + R"(, "routes": {}})", ""},
      {"{" + std::string(kRequired) + "} trailing", ""},
      {"{" + std::string(kRequired), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto cfg = loadText(c.text);
    ASSERT_FALSE(cfg) << c.text;
    // A reader error is only required to differ from the incomplete-configuration text, so a
    // malformed file is never reported as merely incomplete.
    if (!c.error.empty()) EXPECT_EQ(cfg.error().text, c.error);
    else EXPECT_NE(cfg.error().text, "configuração incompleta");
  }
}

TEST(LoadConfig, MissingFileIsTheFileSystemsError) {
  TempDir dir;
  auto cfg = loadConfig(dir.file("config.json"));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text, "open " + dir.file("config.json") + ": " + test::fileNotFoundText());
}

TEST(DataDir, FollowsProgramDataAtEveryCall) {
  {
    test::ScopedEnv env("ProgramData", "/srv/pd");
    EXPECT_EQ(dataDir(), platform::joinPath({"/srv/pd", "Quorvex"}));
    EXPECT_EQ(defaultConfigPath(), platform::joinPath({"/srv/pd", "Quorvex", "config.json"}));
  }
  // An empty ProgramData gives the relative directory Quorvex rather than a path under the root.
  test::ScopedEnv env("ProgramData", "");
  EXPECT_EQ(dataDir(), "Quorvex");
  EXPECT_EQ(defaultConfigPath(), platform::joinPath({"Quorvex", "config.json"}));
}

TEST(ConfigText, DirectRouteHasOnlyItsNameAndFileEndsWithLineFeed) {
  Config c{"a", "p", "t", 2, {directRoute()}};
  std::string text = configText(c);
  // The DIRECT route is written with its name alone, with no config_path key, at the indentation
  // of an entry inside the routes array.
  EXPECT_NE(text.find("{\n      \"name\": \"DIRECT\"\n    }"), std::string::npos);
  // The text ends with exactly one line feed, not a blank line.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
}

}  // namespace
}  // namespace qv
