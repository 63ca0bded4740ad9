#pragma once
// The one bounded wait for a condition that sends no event (another
// process's state, a file appearing).
#include <chrono>
#include <functional>

namespace qv::test {

// Polls `check` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace qv::test
