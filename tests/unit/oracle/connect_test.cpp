// Opening and verifying handles, and the connection check built on it.

#include <thread>

#include "db/database_error.hpp"
#include "silent_server.hpp"
#include "unit/oracle/postgres_fixture.hpp"
#include "wire/service_error.hpp"

namespace oracle {
namespace {

using namespace std::chrono_literals;
using pgtest::Fields;
using pgtest::With;

// The connection fields of a host that accepts connections and never answers.
Fields SilentHost(const testsupport::SilentServer& server) {
  return {{"host", "127.0.0.1"},
          {"port", std::to_string(server.port())},
          {"database", "db"},
          {"login", "u"},
          {"password", "p"}};
}

class Connect : public pgtest::DatabaseTest {};

// The ServiceError of a failed attempt, which Connect wraps.
const wire::ServiceError* AttemptFailure(const core::Error& err) {
  EXPECT_TRUE(
      err.Text().starts_with("connection_service connService Connect Open failed: [bad request] - Bad request: "))
      << err.Text();
  return core::As<wire::ServiceError>(err);
}

TEST_F(Connect, OpensAVerifiedHandleThatCloseConnectCloses) {
  auto handle = service_->Connect(core::Context::Background(), ConnectFields());
  ASSERT_TRUE(handle.ok()) << handle.error().Text();
  {
    auto rows = handle->Query(core::Context::Background(), "select current_user from dual");
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    std::vector<db::Value> values;
    ASSERT_TRUE(rows->Next());
    ASSERT_FALSE(rows->Scan(values));
    EXPECT_EQ(values.at(0), db::Value(database_.user));
  }
  EXPECT_FALSE(service_->CloseConnect(*handle));
  EXPECT_FALSE(handle->Query(core::Context::Background(), "select 1 from dual").ok()) << "the handle is closed";
}

TEST_F(Connect, ARefusedLoginIsConnectFailedWithTheRefusalAsSource) {
  auto handle = service_->Connect(core::Context::Background(), WrongPassword());
  ASSERT_FALSE(handle.ok());
  const auto* service = AttemptFailure(handle.error());
  ASSERT_NE(service, nullptr) << handle.error().Text();
  EXPECT_EQ(service->type, "bad request");
  EXPECT_EQ(service->title, "Bad request");
  EXPECT_EQ(service->message, "connect failed");
  EXPECT_EQ(service->http_code, 400);
  ASSERT_NE(core::As<db::DatabaseError>(service->source), nullptr) << service->source.Text();
  EXPECT_NE(service->source.Text().find("password authentication failed"), std::string::npos) << service->source.Text();
  EXPECT_EQ(handle.error().Text().find("Wrong-Secret-42"), std::string::npos) << handle.error().Text();
}

// Values that need escaping at every level still reach the server as they are:
// the server judges the password instead of the connection string breaking.
TEST_F(Connect, PasswordsWithReservedCharactersReachTheServer) {
  for (const std::string password : {"p@ss/w:rd", "a;UID=postgres", "{x}}=y", " blank ", "%41#?"}) {
    auto handle = service_->Connect(core::Context::Background(), With(ConnectFields(), "password", password));
    ASSERT_FALSE(handle.ok()) << password;
    const auto* service = AttemptFailure(handle.error());
    ASSERT_NE(service, nullptr) << handle.error().Text();
    EXPECT_EQ(service->message, "connect failed") << password << ": " << handle.error().Text();
    EXPECT_NE(service->source.Text().find("password authentication failed for user \"" + database_.user + "\""),
              std::string::npos)
        << password << ": " << service->source.Text();
  }
}

TEST_F(Connect, ConnectionFieldsTheClientCannotUseAreBadCredentials) {
  const std::vector<std::pair<std::string, Fields>> cases = {
      {"port beyond 65535", With(ConnectFields(), "port", "70000")},
      {"negative port", With(ConnectFields(), "port", "-1")},
      {"no host", With(ConnectFields(), "host", "")},
      {"NUL byte in the password", With(ConnectFields(), "password", std::string("pw\0x", 4))},
      {"no fields at all", {}},
  };
  for (const auto& [title, fields] : cases) {
    auto handle = service_->Connect(core::Context::Background(), fields);
    ASSERT_FALSE(handle.ok()) << title;
    const auto* service = AttemptFailure(handle.error());
    ASSERT_NE(service, nullptr) << title << ": " << handle.error().Text();
    EXPECT_EQ(service->message, "bad credentials") << title;
    EXPECT_EQ(service->http_code, 400) << title;
    EXPECT_TRUE(service->source) << title << ": the client's error is the source";
  }
}

TEST_F(Connect, AServerThatNeverAnswersTimesOut) {
  // Declared first, so that it goes after the server, whose end lets the attempt end.
  const pluginService impatient(database_.Pool(), 200ms);
  testsupport::SilentServer server;
  auto handle = impatient.Connect(core::Context::Background(), SilentHost(server));
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error(), ErrConnectTimeout()) << handle.error().Text();
  EXPECT_EQ(handle.error().Text(), "bad credentials or connect timeout");
  EXPECT_EQ(core::As<wire::ServiceError>(handle.error()), nullptr);
}

// For a session of the pool and for the connection check's own login alike.
TEST_F(Connect, ACallerContextThatEndsFirstEndsTheWait) {
  for (const SessionReuse reuse : {SessionReuse::kPooled, SessionReuse::kAfresh}) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // The attempt has reached the server when the caller gives up.
    testsupport::SilentServer server([cancel = cancel] { cancel(); });
    auto handle = service_->Connect(ctx, SilentHost(server), reuse);
    ASSERT_FALSE(handle.ok());
    EXPECT_TRUE(core::Is(handle.error(), core::Canceled())) << handle.error().Text();
  }
}

class CheckConnection : public pgtest::DatabaseTest {};

TEST_F(CheckConnection, SucceedsWithGoodSettings) {
  EXPECT_FALSE(use_case_->CheckConnection(core::Context::Background(), {ConnectFields()}));
}

// The check logs in whatever the pool holds, and leaves the pool as it was.
// A password changed on the server: the check refuses the old one at once,
// while a session the pool holds for it still serves (until its lifetime ends).
TEST_F(CheckConnection, AlwaysLogsInAfreshAndNeverEntersThePool) {
  const Fields first_password = {{"host", database_.host},
                                 {"port", database_.port},
                                 {"database", database_.database},
                                 {"login", "oracle_test_pool"},
                                 {"password", "pool_pw_1"}};
  const Fields second_password = With(first_password, "password", "pool_pw_2");
  auto set_password = [&](const Fields& now, const Fields& then) {
    auto handle = db::Handle::Open(service_->GetDSN(now), database_.Sessions());
    ASSERT_TRUE(handle.ok());
    auto rows = handle->Query(core::Context::Background(),
                              "ALTER ROLE oracle_test_pool PASSWORD '" + FieldValueOf(then, "password") + "'");
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
  };

  auto pooled = service_->Connect(core::Context::Background(), first_password);
  ASSERT_TRUE(pooled.ok()) << pooled.error().Text();
  ASSERT_FALSE(service_->CloseConnect(*pooled));
  const db::PoolStats before = pool_->Stats();
  EXPECT_FALSE(use_case_->CheckConnection(core::Context::Background(), {first_password}));
  EXPECT_EQ(pool_->Stats().open, before.open);
  EXPECT_EQ(pool_->Stats().closed, before.closed);

  set_password(first_password, second_password);
  const core::Error refused = use_case_->CheckConnection(core::Context::Background(), {first_password});
  auto still_pooled = service_->Connect(core::Context::Background(), first_password);
  set_password(second_password, first_password);
  EXPECT_TRUE(pgtest::RefusedLogin(refused, "module_use_case useCase CheckConnection Connect failed: "));
  EXPECT_TRUE(still_pooled.ok()) << still_pooled.error().Text();
}

TEST_F(CheckConnection, FailuresCarryTheServiceErrorWrapped) {
  struct Case {
    std::string title;
    Fields fields;
    std::string message;
  };
  for (const Case& c : {Case{"refused login", WrongPassword(), "connect failed"},
                        Case{"no fields: oracle://:@:0/", {}, "bad credentials"}}) {
    const core::Error err = use_case_->CheckConnection(core::Context::Background(), {c.fields});
    ASSERT_TRUE(err) << c.title;
    EXPECT_TRUE(
        err.Text().starts_with("module_use_case useCase CheckConnection Connect failed: "
                               "connection_service connService Connect Open failed: "))
        << err.Text();
    const auto* service = core::As<wire::ServiceError>(err);
    ASSERT_NE(service, nullptr) << err.Text();
    EXPECT_EQ(service->message, c.message) << c.title;
  }
}

}  // namespace
}  // namespace oracle
