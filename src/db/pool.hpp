#pragma once
// The connections behind one Handle: opened on demand, so that a second
// statement that starts while the first is still being read gets its own.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/odbc.hpp"

namespace db::detail {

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

 private:
  explicit Connection(odbc::Owned<SQL_HANDLE_DBC> dbc) : dbc_(std::move(dbc)) {}

  odbc::Owned<SQL_HANDLE_DBC> dbc_;
  bool connected_ = true;
};

class Pool;

// A connection taken from the pool. It goes back when the lease ends, or is
// closed when the pool is closed or the lease was discarded.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept = delete;
  ~Lease();

  SQLHDBC get() const { return connection_->get(); }
  // After a failure the connection's state is unknown: do not reuse it.
  void Discard() { reusable_ = false; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> connection_;
  bool reusable_ = true;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string connection_string, std::string setup_statement)
      : connection_string_(std::move(connection_string)), setup_statement_(std::move(setup_statement)) {}

  // An idle connection, or a new one when all are busy.
  core::Result<Lease> Acquire();
  // Disconnects the idle connections now and busy ones when they come back.
  core::Error Close();

 private:
  friend class Lease;
  void Return(std::unique_ptr<Connection> connection);

  const std::string connection_string_;
  const std::string setup_statement_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  bool closed_ = false;
};

}  // namespace db::detail
