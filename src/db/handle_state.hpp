#pragma once
// What a Handle shares with its copies: where its sessions come from, and the
// session that answered its ping, kept for its first statement. Internal to src/db.

#include <memory>
#include <mutex>
#include <optional>

#include "db/session.hpp"

namespace db::detail {

struct HandleState {
  explicit HandleState(std::shared_ptr<Source> source) : source(std::move(source)) {}

  std::shared_ptr<Source> source;
  std::mutex mu;
  std::optional<Lease> first;
  bool closed = false;
};

}  // namespace db::detail
