#pragma once

#include <string_view>

namespace reelvane {

// The error of work stopped by a cancel: every step of a job that a cancel ends returns it,
// and the job tells a cancel from a failure by it.
inline constexpr std::string_view kCancelled = "cancelado";

}  // namespace reelvane
