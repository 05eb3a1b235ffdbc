#include "config/identity.hpp"

namespace config {
namespace {
std::string& Stored() {
  static std::string version;
  return version;
}
}  // namespace

const std::string& Version() { return Stored(); }
std::string VersionOrDefault() { return Stored().empty() ? std::string("1.0.0") : Stored(); }
void SetVersion(std::string version) { Stored() = std::move(version); }

}  // namespace config
