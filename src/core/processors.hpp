#pragma once
// How many processors this process may run on (its affinity mask), at least 1.

#include <sched.h>

#include <algorithm>

namespace core {

inline int UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

}  // namespace core
