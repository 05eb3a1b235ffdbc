#include "cmd/composition.hpp"

#include <cstdio>
#include <cstdlib>

#include "config/service_config.hpp"
#include "oracle/plugin_use_case.hpp"

namespace cmd {
namespace {

// A constructor that cannot be registered is a defect of the composition.
void MustProvide(core::Error err) {
  if (!err) return;
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  std::exit(1);
}

}  // namespace

std::unique_ptr<di::Container> MakeInjector(int /*cpus*/) {
  auto container = std::make_unique<di::Container>();
  // use case
  MustProvide(container->Provide<oracle::pluginService>([](di::Container&) {
    return std::make_shared<oracle::pluginService>(config::Service().database.odbc_connection);
  }));
  MustProvide(container->Provide<usecase::Interface>([](di::Container& c) -> core::Result<std::shared_ptr<usecase::Interface>> {
    return std::static_pointer_cast<usecase::Interface>(
        std::make_shared<oracle::useCase>(c.Get<oracle::pluginService>()));
  }));
  return container;
}

}  // namespace cmd
