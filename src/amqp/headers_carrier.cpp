#include "amqp/headers_carrier.hpp"

namespace amqp {

std::string HeadersCarrier::Get(std::string_view key) const {
  auto it = headers_.find(key);
  if (it == headers_.end()) return {};
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? *text : std::string();
}

void HeadersCarrier::Set(std::string_view key, std::string_view value) {
  headers_.insert_or_assign(std::string(key), std::string(value));
}

std::vector<std::string> HeadersCarrier::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(headers_.size());
  for (const auto& [key, value] : headers_) keys.push_back(key);
  return keys;
}

}  // namespace amqp
