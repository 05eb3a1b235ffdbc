#pragma once
// What a Handle shares with its copies: where its sessions come from, and the
// sessions taken ahead for its next statements (the one that answered its
// ping, and those reserved). Internal to src/db.

#include <memory>
#include <mutex>
#include <deque>

#include "db/session.hpp"

namespace db::detail {

struct HandleState {
  explicit HandleState(std::shared_ptr<Source> source) : source(std::move(source)) {}

  std::shared_ptr<Source> source;
  std::mutex mu;
  std::deque<Lease> reserved;  // the next statement takes the first
  bool closed = false;
};

}  // namespace db::detail
