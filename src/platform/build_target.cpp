#include "platform/build_target.h"

#if !defined(REELVANE_PROCESSOR) || !defined(REELVANE_MULTIARCH)
#error "REELVANE_PROCESSOR and REELVANE_MULTIARCH must name the build's processor"
#endif

namespace reelvane::platform {

std::string_view build_processor() { return REELVANE_PROCESSOR; }

std::string_view build_multiarch() { return REELVANE_MULTIARCH; }

}  // namespace reelvane::platform
