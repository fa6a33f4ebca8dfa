#pragma once

#include <sys/resource.h>

namespace zanvo {

/// Raises this process's soft limit on open descriptors (RLIMIT_NOFILE) to
/// its hard limit and returns the soft limit in force afterwards. The
/// listener calls it whenever it opens a port: the default soft limit (often
/// 1024) is far below what the hard limit allows, and every viewer, every
/// connection in admission and every capture stream holds descriptors.
/// Nothing in the process may use `select()`, which cannot see descriptors
/// above 1023. Never fails: a limit that cannot be raised stays as it was.
rlim_t raiseDescriptorLimit();

}  // namespace zanvo
