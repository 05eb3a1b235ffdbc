#pragma once
// Where the handles of a SessionPool take their sessions from: the sessions
// of their connection string, reused (PooledSource), or a login of their own
// for every statement, closed when it is done (AfreshSource), for checking a
// user's settings, which a reused session cannot do. Internal to src/db.

#include <memory>
#include <string>

#include "db/key_pool.hpp"

namespace db::detail {

class PooledSource final : public Source {
 public:
  // Made under the lock of the pool's map of connection strings.
  PooledSource(std::shared_ptr<KeyPool> key, std::string connection_string);
  ~PooledSource() override;
  core::Result<Session> Take(const core::Context& ctx) override;
  void Give(Session session, Outcome outcome) override;
  const std::shared_ptr<Destination>& Host() const override { return key_->host(); }

 private:
  const std::shared_ptr<KeyPool> key_;
  const std::string connection_string_;
};

// Each login waits, as one of the requests waiting at its host, for a login
// thread in its host's turn; one whose statement stopped waiting before it
// began never begins.
class AfreshSource final : public Source {
 public:
  AfreshSource(std::shared_ptr<PoolShared> shared, std::shared_ptr<Destination> host, std::string connection_string)
      : shared_(std::move(shared)), host_(std::move(host)), connection_string_(std::move(connection_string)) {}
  core::Result<Session> Take(const core::Context& ctx) override;
  void Give(Session, Outcome) override {}
  const std::shared_ptr<Destination>& Host() const override { return host_; }

 private:
  const std::shared_ptr<PoolShared> shared_;
  const std::shared_ptr<Destination> host_;
  const std::string connection_string_;
};

}  // namespace db::detail
