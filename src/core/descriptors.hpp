#pragma once
// The process's limit on open descriptors (RLIMIT_NOFILE): every socket, file
// and pipe takes one, and a process at its limit can open nothing, not even
// the pipe a sanitizer's runtime opens to check a pointer.

#include <cstdint>

#include "core/error.hpp"

namespace core {

// The soft limit in force: how many descriptors the process may have open.
std::uint64_t DescriptorLimit();

// Raises the soft limit to the hard one, as Go's runtime does at start: the
// usual soft limit of 1,024 suits programs that use select(), and a server
// with many clients needs more. An error when the system refuses.
Error RaiseDescriptorLimit();

}  // namespace core
