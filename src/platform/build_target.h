#pragma once

#include <string_view>

namespace reelvane::platform {

// The processor this program was built for, as the kernel names it ("x86_64", "aarch64").
std::string_view build_processor();

// Debian's multiarch name of the build's processor and system ("x86_64-linux-gnu"): the
// folder below /usr/lib and /lib that holds the libraries this program can load.
std::string_view build_multiarch();

}  // namespace reelvane::platform
