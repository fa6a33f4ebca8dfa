#include "ZanvoTransport/host/DescriptorLimit.hpp"

#include <fstream>

namespace zanvo {

rlim_t raiseDescriptorLimit() {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) return 0;
  if (limits.rlim_cur >= limits.rlim_max) return limits.rlim_cur;
  rlimit raised = limits;
  raised.rlim_cur = limits.rlim_max;
  if (raised.rlim_cur == RLIM_INFINITY) {
    // An unlimited hard limit still cannot be taken past the kernel's own
    // ceiling on descriptors per process.
    rlim_t ceiling = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
    if (ceiling == 0) return limits.rlim_cur;
    raised.rlim_cur = ceiling;
  }
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limits.rlim_cur;
  return raised.rlim_cur;
}

}  // namespace zanvo
