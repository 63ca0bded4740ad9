// The control page in a real browser against the running service.
#include <gtest/gtest.h>

#include "support/service_env.hpp"

namespace qv {
namespace {

TEST(ControlPageInBrowser, ShowsStateActivatesAndOptimises) {
  test::ServiceEnv env;
  ASSERT_NE(env.startBackend(), "");
  env.writeConfig(env.configFor());
  // Activation brings tunnel routes; their tools must not touch this machine.
  for (const char* tool : {"ip", "wg-quick", "wg"}) env.fakeTool(tool, "exit 1");
  auto service = env.startService();

  std::string script = std::string(QV_SOURCE_DIR) + "/tests/browser/page_test.mjs";
  test::Exit e = test::runToEnd({"node", script, "http://127.0.0.1:17890/", "CODE-1", "127.0.0.1"}, {},
                                std::chrono::minutes(4));
  EXPECT_EQ(e.status, 0) << e.out << e.err;
  EXPECT_EQ(e.out, "page ok\n") << e.err;
}

}  // namespace
}  // namespace qv
