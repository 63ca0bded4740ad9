#pragma once
#include <string_view>

namespace qv {

// The control page: state, device activation and a manual optimisation.
extern const std::string_view controlPage;

}  // namespace qv
