#include "di/container.hpp"

#include <fmt/format.h>

namespace di {

std::shared_ptr<void> Container::Resolve(std::type_index type) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(type);
  if (it == entries_.end()) throw core::Abort(fmt::format("di: no constructor registered for {}", type.name()));
  if (it->second.instance) return it->second.instance;
  if (!building_.insert(type).second) throw core::Abort(fmt::format("di: dependency cycle through {}", type.name()));
  struct Unmark {
    std::set<std::type_index>& building;
    std::type_index type;
    ~Unmark() { building.erase(type); }
  } unmark{building_, type};
  auto built = it->second.build(*this);
  if (!built) throw core::Abort(fmt::format("di: building {} failed: {}", type.name(), built.error().Text()));
  it->second.instance = std::move(*built);
  return it->second.instance;
}

}  // namespace di
