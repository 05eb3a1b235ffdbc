#pragma once
// The composition root: every long-lived component of the process, built
// lazily and once by the container.

#include <memory>

#include "di/container.hpp"

namespace cmd {

std::unique_ptr<di::Container> MakeInjector(int cpus);

}  // namespace cmd
