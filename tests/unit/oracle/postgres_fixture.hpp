#pragma once
// The Oracle source against the PostgreSQL of scripts/test-services (or, for
// the read path's tables of drivers, its other databases), and a few helpers
// the tests share. Tests skip when the database is not set up.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.hpp"
#include "json/codec.hpp"
#include "oracle/plugin_use_case.hpp"
#include "support/long_values.hpp"
#include "support/test_database.hpp"
#include "wire/service_error.hpp"

namespace oracle::pgtest {

using Fields = std::vector<wire::FieldValue>;

inline Fields QueryFields(std::string sql) { return {{"sql", std::move(sql)}}; }

// A statement over oracle_rows_10 that fails with the whole text the server
// received (the message begins "statement sent: ") when that text matches the
// regular expression `pattern`. Write the pattern so that it does not match
// itself ("COUNT\(" for "COUNT("): it is part of every statement built around it.
inline std::string RevealingStatement(std::string_view pattern) {
  // Called in the select list for statements that describe the result, and in
  // the condition for those that only count it (unused outputs are dropped).
  const std::string call = "oracle_statement_sent('" + std::string(pattern) + "')";
  return "select " + call + " as x from oracle_rows_10 where " + call + " = 1";
}

// Rows 1 to 4 (id, span), the third unreadable: its span is beyond what the client can hold.
inline constexpr char kThirdRowUnreadable[] =
    "select g as id, (case when g = 3 then interval '1000 years' else interval '1 second' end)::interval day to second"
    " as span from generate_series(1, 4) g";

// 2,000 rows (n), of which the 1,500th cannot be computed: the server reports
// the failure with the block of rows after the first 1,000, after rows were read.
inline constexpr char kFailsOnRow1500[] = "select g as n, 1 / (1500 - g) as q from generate_series(1, 2000) g";

// The fields with the first one named `name` given another value.
inline Fields With(Fields fields, std::string_view name, std::string value) {
  for (auto& field : fields) {
    if (field.name == name) {
      field.value = std::move(value);
      break;
    }
  }
  return fields;
}

// The JSON text of a record, as the handlers write it.
template <typename T>
std::string Json(const T& value) {
  std::string out;
  const core::Error err = json::Write(out, value);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// The value of a column of a row, which must hold text.
inline std::string Cell(const json::Rows& rows, std::size_t row, std::string_view column) {
  const auto& names = rows.layout().names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != column) continue;
    if (const auto* text = rows.Row(row)[i].Get<std::string>()) return *text;
    ADD_FAILURE() << column << " holds no text";
    return {};
  }
  ADD_FAILURE() << "no column " << column;
  return {};
}

using testsupport::IdsAndNotes;

// The ids and notes of rows of read_long_values as the handlers write them, appended to `out`.
inline void AppendIdsAndNotes(const json::Rows& rows, IdsAndNotes& out) {
  const auto& names = rows.layout().names();
  const auto note_column = static_cast<std::size_t>(std::find(names.begin(), names.end(), "note") - names.begin());
  ASSERT_LT(note_column, names.size()) << "no column note";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& note = rows.Row(i)[note_column];
    const auto* text = note.Get<std::string>();
    EXPECT_TRUE(text != nullptr || note.IsNull()) << "row " << i << ": a note neither text nor null";
    out.emplace_back(Cell(rows, i, "id"), text ? std::optional<std::string>(*text) : std::nullopt);
  }
}

// Whether err reads `wrapped_as` first and carries the service error of a login the server refused.
inline ::testing::AssertionResult RefusedLogin(const core::Error& err, std::string_view wrapped_as) {
  if (!err.Text().starts_with(wrapped_as)) {
    return ::testing::AssertionFailure() << "not wrapped as \"" << wrapped_as << "\": " << err.Text();
  }
  const auto* service = core::As<wire::ServiceError>(err);
  if (service == nullptr || service->message != "connect failed") {
    return ::testing::AssertionFailure() << "no \"connect failed\" service error: " << err.Text();
  }
  return ::testing::AssertionSuccess();
}

class DatabaseTest : public ::testing::Test {
 protected:
  // The database the tests run on: PostgreSQL, unless a table of drivers
  // gives the driver.
  virtual testsupport::Driver driver() const { return testsupport::Driver::kPostgres; }

  void SetUp() override {
    auto database = testsupport::TestDatabaseFromEnvironment(driver());
    if (!database) GTEST_SKIP() << testsupport::NoTestDatabase(driver());
    database_ = *database;
    pool_ = database_.Pool();
    service_ = std::make_shared<const pluginService>(pool_);
    use_case_ = std::make_shared<const useCase>(service_);
  }

  Fields ConnectFields() const { return database_.ConnectFields(); }
  Fields WrongPassword() const { return With(ConnectFields(), "password", "Wrong-Secret-42"); }
  // Nothing listens on port 1 of the loopback: connecting is refused at once.
  static Fields Unreachable() {
    return {{"host", "127.0.0.1"}, {"port", "1"}, {"database", "db"}, {"login", "u"}, {"password", "p"}};
  }

  // The first column of every row of a statement run outside the use case, as text.
  std::vector<std::string> FirstColumn(std::string_view sql) const {
    auto handle = service_->Connect(core::Context::Background(), ConnectFields());
    EXPECT_TRUE(handle.ok()) << handle.error().Text();
    if (!handle) return {};
    std::vector<std::string> texts;
    {
      auto rows = handle->Query(core::Context::Background(), sql);
      EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Text();
      std::vector<db::Value> values;
      while (rows && rows->Next()) {
        EXPECT_FALSE(rows->Scan(values));
        if (const auto* number = std::get_if<db::Number>(&values.at(0))) {
          texts.push_back(number->text);
        } else if (const auto* text = std::get_if<std::string>(&values.at(0))) {
          texts.push_back(*text);
        } else {
          texts.emplace_back();
        }
      }
    }
    EXPECT_FALSE(service_->CloseConnect(*handle));
    return texts;
  }

  testsupport::TestDatabase database_;
  std::shared_ptr<const db::SessionPool> pool_;
  std::shared_ptr<const pluginService> service_;
  std::shared_ptr<const useCase> use_case_;
};

// A fixture's cases once per driver.
template <class Fixture>
class OnEveryDriver : public Fixture, public ::testing::WithParamInterface<testsupport::Driver> {
 protected:
  testsupport::Driver driver() const override { return this->GetParam(); }
};

// Names a case of a table of (driver, case) after both: "MariaDB_seven_by_five".
template <class Case>
std::string DriverAndTitle(const ::testing::TestParamInfo<std::tuple<testsupport::Driver, Case>>& info) {
  return std::string(testsupport::DriverName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).title;
}

}  // namespace oracle::pgtest
