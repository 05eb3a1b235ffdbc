#pragma once
// Sessions: one ODBC connection each, logged in and set up. A statement holds
// one through a Lease, which gives it back to where it came from when the
// statement is done: the process's SessionPool, or a handle of its own that
// logs in for every session. Internal to src/db.

#include <chrono>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "db/odbc.hpp"

namespace db::detail {

using SteadyTime = std::chrono::steady_clock::time_point;

class Connection {
 public:
  // Logs in and runs the setup statement (when not empty). connection_string
  // is never put into an error text.
  static core::Result<std::unique_ptr<Connection>> Open(const std::string& connection_string,
                                                        const std::string& setup_statement);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Disconnect(); }

  SQLHDBC get() const { return dbc_.get(); }
  core::Error Disconnect();
  // A round trip (SELECT 1 FROM DUAL): whether the session still works.
  core::Error Check();

 private:
  explicit Connection(odbc::Owned<SQL_HANDLE_DBC> dbc) : dbc_(std::move(dbc)) {}

  odbc::Owned<SQL_HANDLE_DBC> dbc_;
  bool connected_ = true;
};

struct Session {
  std::unique_ptr<Connection> connection;
  SteadyTime opened;
  SteadyTime idle_since;  // when it was last given back
};

// Where a handle's sessions come from and go back to.
class Source {
 public:
  virtual ~Source() = default;
  // A working session, waiting for one as long as ctx allows.
  virtual core::Result<Session> Take(const core::Context& ctx) = 0;
  // reusable: no failure or cancellation left the session in a state unknown.
  virtual void Give(Session session, bool reusable) = 0;
};

// A session held by one statement at a time.
class Lease {
 public:
  Lease(std::shared_ptr<Source> source, Session session)
      : source_(std::move(source)), session_(std::move(session)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      GiveBack();
      source_ = std::move(other.source_);
      session_ = std::move(other.session_);
      reusable_ = other.reusable_;
    }
    return *this;
  }
  ~Lease() { GiveBack(); }

  SQLHDBC get() const { return session_.connection->get(); }
  // After a failure or a cancellation the session's state is unknown: not reused.
  void Discard() { reusable_ = false; }

 private:
  void GiveBack() {
    if (session_.connection) source_->Give(std::move(session_), reusable_);
  }

  std::shared_ptr<Source> source_;
  Session session_;
  bool reusable_ = true;
};

inline core::Result<Lease> Acquire(const std::shared_ptr<Source>& source, const core::Context& ctx) {
  auto session = source->Take(ctx);
  if (!session) return session.error();
  return Lease(source, std::move(*session));
}

}  // namespace db::detail
