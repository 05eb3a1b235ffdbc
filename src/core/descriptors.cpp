#include "core/descriptors.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace core {

std::uint64_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

Error RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Errorf("reading the descriptor limit failed: {}", std::strerror(errno));
  }
  if (limit.rlim_cur == limit.rlim_max) return {};
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Errorf("raising the descriptor limit from {} to {} failed: {}", soft, limit.rlim_max, std::strerror(errno));
  }
  return {};
}

}  // namespace core
