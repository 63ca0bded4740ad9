// The selector policy check.
#include "backend/policy.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"

namespace qv {
namespace {

// Each case serves one reply and checks both validatePolicy's status and the Policy it leaves
// behind.
TEST(Policy, Check) {
  // Only id exactly "quorvex-selector-v1", version 1 and locked true are accepted. Key names match
  // regardless of case and extra fields are ignored. A recased or space-padded id, another version
  // or a missing version gives SELECTOR_POLICY_MISMATCH.
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" accepted; "decode" any JSON reader error
    // Expected contents of p after the call, filled even when the check fails; a missing version
    // reads as 0.
    Policy want;
  } cases[] = {
      {200,
       R"({"id":"quorvex-selector-v1","version":1,"locked":true,"extra":[1]})",
       "",
       {"quorvex-selector-v1", 1, true}},
      {200,
       R"({"ID":"quorvex-selector-v1","Version":1,"LOCKED":true})",
       "",
       {"quorvex-selector-v1", 1, true}},
      {200,
       R"({"id":"quorvex-selector-v1","version":1,"locked":false})",
       "SELECTOR_POLICY_MISMATCH",
       {"quorvex-selector-v1", 1, false}},
      {200,
       R"({"id":"Quorvex-Selector-V1","version":1,"locked":true})",
       "SELECTOR_POLICY_MISMATCH",
       {"Quorvex-Selector-V1", 1, true}},
      {200,
       R"({"id":"quorvex-selector-v1 ","version":1,"locked":true})",
       "SELECTOR_POLICY_MISMATCH",
       {"quorvex-selector-v1 ", 1, true}},
      {200,
       R"({"id":"quorvex-selector-v1","version":2,"locked":true})",
       "SELECTOR_POLICY_MISMATCH",
       {"quorvex-selector-v1", 2, true}},
      {200,
       R"({"id":"quorvex-selector-v1","locked":true})",
       "SELECTOR_POLICY_MISMATCH",
       {"quorvex-selector-v1", 0, true}},
      {200, R"({"id":"quorvex-selector-v1","version":1.5,"locked":true})", "decode", {}},
      {200, R"({"id":"quorvex-selector-v1","version":1,"locked":"true"})", "decode", {}},
      {404, R"({"id":"quorvex-selector-v1","version":1,"locked":true})", "HTTP 404", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::HttpServer server(
        [&](const test::SeenRequest&) { return test::answer(c.status, c.body); });
    // p starts with stale values, so the comparisons below show what validatePolicy writes into
    // it, including after an HTTP error.
    Policy p{"stale", 9, true};
    Status st = validatePolicy(Context::background(), server.origin() + "/v1/policy", p);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else if (c.error == "decode") {
      ASSERT_FALSE(st);
      // A non-integer version or a text "locked" must fail as a read error, not be reported as a
      // mismatch.
      EXPECT_NE(st.error().text, "SELECTOR_POLICY_MISMATCH");
      continue;  // whatever part was read before the failure
    } else {
      ASSERT_FALSE(st);
      // The body has no "error" field here, so the text is just "HTTP 404" with no suffix.
      EXPECT_EQ(st.error().text, c.error);
    }
    EXPECT_EQ(p.ID, c.want.ID);
    EXPECT_EQ(p.Version, c.want.Version);
    EXPECT_EQ(p.Locked, c.want.Locked);
  }
}

}  // namespace
}  // namespace qv
