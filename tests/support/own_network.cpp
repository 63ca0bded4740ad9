// Linked into the test programs whose tests run the service on its fixed
// port: CTest starts one process per test, and each moves into a network
// namespace of its own before its first test, so these tests run side by
// side and never meet a service already running on this machine.
#include <gtest/gtest.h>

#include "support/netns.hpp"

namespace {

class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    auto entered = qv::test::enterOwnNetwork();
    ASSERT_TRUE(entered) << "a network namespace of its own (needs root): " << entered.error().text;
  }
};

[[maybe_unused]] ::testing::Environment* const ownNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

}  // namespace
