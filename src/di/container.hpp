#pragma once
// A lazily-resolving container: constructors are registered by type and run
// on first resolution; every component is built at most once per process.
// Resolution is serialised, so two tasks resolving at once never build twice.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <typeindex>

#include "core/abort.hpp"
#include "core/result.hpp"

namespace di {

class Container {
 public:
  template <typename T>
  using Constructor = std::function<core::Result<std::shared_ptr<T>>(Container&)>;

  // Registering a type twice is a defect of the composition.
  template <typename T>
  core::Error Provide(Constructor<T> build) {
    std::lock_guard lock(mu_);
    const std::type_index type(typeid(T));
    if (entries_.count(type)) return core::Errorf("di: a constructor for {} is already registered", type.name());
    entries_[type].build = [build = std::move(build)](Container& c) -> core::Result<std::shared_ptr<void>> {
      auto built = build(c);
      if (!built) return built.error();
      return std::shared_ptr<void>(std::move(*built));
    };
    return {};
  }

  // The one T of the process, built with its dependencies on first use. A
  // missing constructor or a failed build aborts the calling task.
  template <typename T>
  std::shared_ptr<T> Get() {
    return std::static_pointer_cast<T>(Resolve(std::type_index(typeid(T))));
  }

 private:
  struct Entry {
    std::function<core::Result<std::shared_ptr<void>>(Container&)> build;
    std::shared_ptr<void> instance;
  };

  std::shared_ptr<void> Resolve(std::type_index type);

  std::recursive_mutex mu_;
  std::map<std::type_index, Entry> entries_;
  std::set<std::type_index> building_;
};

template <typename T>
std::shared_ptr<T> GetFromDI(Container& container) {
  return container.Get<T>();
}

}  // namespace di
