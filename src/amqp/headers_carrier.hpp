#pragma once
// A message's header table seen as text headers, so that the trace
// propagator can write a span's context into a message and read it back.

#include <string>
#include <vector>

#include "amqp/table.hpp"
#include "tracing/propagation.hpp"

namespace amqp {

class HeadersCarrier final : public tracing::HeaderGetter, public tracing::HeaderSetter {
 public:
  explicit HeadersCarrier(Table& headers) : headers_(headers) {}
  // The value when it is a text; empty otherwise.
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  std::vector<std::string> Keys() const;

 private:
  Table& headers_;
};

}  // namespace amqp
