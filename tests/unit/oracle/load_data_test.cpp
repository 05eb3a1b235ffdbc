// Streaming a whole result in chunks through the two hand-over queues.

#include <numeric>
#include <thread>

#include <gmock/gmock.h>

#include "db/database_error.hpp"
#include "unit/oracle/postgres_fixture.hpp"

namespace oracle {
namespace {

using namespace std::chrono_literals;
using pgtest::QueryFields;

// Everything a load handed over until its end: the last chunk or a failure.
struct Outcome {
  std::vector<wire::DataChunk> chunks;
  core::Error failure;
};

class LoadData : public pgtest::DatabaseTest {
 protected:
  usecase::LoadQueues Start(const core::Context& ctx, std::string sql, std::int64_t limit,
                            pgtest::Fields connect_fields) const {
    wire::LoadDataRequest request;
    request.connect_fields = std::move(connect_fields);
    request.query_fields = QueryFields(std::move(sql));
    request.limit = limit;
    return use_case_->LoadData(ctx, request);
  }

  // Asks the server whether the session of that backend is still there, until it is gone.
  bool SessionEnds(const std::string& pid) const {
    for (int attempt = 0; attempt < 600; ++attempt) {
      if (SessionCount(pid) == "0") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string SessionCount(const std::string& pid) const {
    const auto counts = FirstColumn("select count(*) from pg_stat_activity where pid = " + pid);
    return counts.empty() ? std::string() : counts.front();
  }

  Outcome Load(std::string sql, std::int64_t limit) const { return Load(std::move(sql), limit, ConnectFields()); }

  Outcome Load(std::string sql, std::int64_t limit, pgtest::Fields connect_fields) const {
    const usecase::LoadQueues queues =
        Start(core::Context::Background(), std::move(sql), limit, std::move(connect_fields));
    // A bound for a load that hangs, not a timing expectation.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
    Outcome outcome;
    for (bool done = false; !done;) {
      // The queues are never closed: every receive holds an item.
      const int fired = core::Select(ctx,
                                     core::OnReceive(queues.chunks,
                                                     [&](std::optional<wire::DataChunk> chunk) {
                                                       done = chunk.value().complete;
                                                       outcome.chunks.push_back(std::move(chunk.value()));
                                                     }),
                                     core::OnReceive(queues.failures, [&](std::optional<core::Error> err) {
                                       outcome.failure = err.value();
                                       done = true;
                                     }));
      if (fired < 0) {
        ADD_FAILURE() << "the load neither ended nor failed";
        break;
      }
    }
    return outcome;
  }
};

struct ChunkCase {
  std::string title;
  std::string sql;
  std::int64_t limit;
  std::vector<std::size_t> sizes;
  friend void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.title; }
};

// Once per driver.
class LoadDataChunks : public LoadData, public testing::WithParamInterface<std::tuple<testsupport::Driver, ChunkCase>> {
 protected:
  testsupport::Driver driver() const override { return std::get<0>(GetParam()); }
};

TEST_P(LoadDataChunks, HandsOutFullChunksAndACompleteLastOne) {
  const ChunkCase& c = std::get<1>(GetParam());
  const Outcome outcome = Load(c.sql, c.limit);
  ASSERT_FALSE(outcome.failure) << outcome.failure.Text();
  std::vector<std::size_t> sizes;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < outcome.chunks.size(); ++i) {
    const wire::DataChunk& chunk = outcome.chunks[i];
    EXPECT_EQ(chunk.complete, i + 1 == outcome.chunks.size()) << "chunk " << i;
    EXPECT_EQ(chunk.progress, 0);
    EXPECT_EQ(chunk.total, 0);
    EXPECT_EQ(chunk.error, "");
    ASSERT_TRUE(chunk.data.has_value()) << "chunk " << i << ": an empty chunk holds an empty list";
    sizes.push_back(chunk.data->size());
    for (std::size_t row = 0; row < chunk.data->size(); ++row) ids.push_back(pgtest::Cell(*chunk.data, row, "id"));
  }
  EXPECT_EQ(sizes, c.sizes);
  std::vector<std::string> want_ids;
  for (std::size_t n = 1; n <= std::accumulate(c.sizes.begin(), c.sizes.end(), std::size_t{0}); ++n) {
    want_ids.push_back(std::to_string(n));
  }
  EXPECT_EQ(ids, want_ids) << "every row once, in the statement's order";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LoadDataChunks,
    testing::Combine(
        testing::ValuesIn(testsupport::kDrivers),
        testing::Values(
            ChunkCase{"ten_by_five_ends_with_an_empty_chunk", "select * from oracle_rows_10 order by id", 5, {5, 5, 0}},
            ChunkCase{"seven_by_five", "select * from oracle_rows_7 order by id", 5, {5, 2}},
            ChunkCase{"limit_0_is_one_chunk", "select * from oracle_rows_10 order by id;", 0, {10}},
            ChunkCase{"negative_limit_is_like_0", "select * from oracle_rows_7 order by id", -3, {7}},
            ChunkCase{"limit_above_the_row_count", "select * from oracle_rows_7 order by id", 50, {7}},
            ChunkCase{"no_rows_is_one_empty_chunk", "select * from oracle_rows_10 where id < 0", 5, {0}})),
    pgtest::DriverAndTitle<ChunkCase>);

class LoadDataOfEveryDriver : public pgtest::OnEveryDriver<LoadData> {};

INSTANTIATE_TEST_SUITE_P(Drivers, LoadDataOfEveryDriver, testing::ValuesIn(testsupport::kDrivers),
                         testsupport::DriverCaseName);

// Long, multi-byte and NULL values, each in its own row: every row arrives
// once, as stored, whatever the driver claims, and only then the load is complete.
TEST_P(LoadDataOfEveryDriver, EveryRowArrivesAsStored) {
  const Outcome outcome = Load("select id, note from read_long_values order by id", 64);
  ASSERT_FALSE(outcome.failure) << outcome.failure.Text();
  ASSERT_FALSE(outcome.chunks.empty());
  EXPECT_TRUE(outcome.chunks.back().complete);
  pgtest::IdsAndNotes read;
  for (const wire::DataChunk& chunk : outcome.chunks) pgtest::AppendIdsAndNotes(chunk.data.value(), read);
  EXPECT_TRUE(read == testsupport::StoredLongValues()) << read.size() << " rows";
}

TEST_F(LoadData, AnEmptyLastChunkIsWrittenWithAnEmptyList) {
  const Outcome outcome = Load("select id from oracle_rows_10 where id < 0", 5);
  ASSERT_EQ(outcome.chunks.size(), 1u) << outcome.failure.Text();
  EXPECT_EQ(pgtest::Json(outcome.chunks[0]), R"({"data":[],"progress":0,"total":0,"complete":true,"error":""})");
}

TEST_F(LoadData, SendsTheSubqueryWithoutOrderOrPaging) {
  const std::string statement = pgtest::RevealingStatement("from [(]");
  const Outcome outcome = Load(statement + ";", 5);
  EXPECT_TRUE(outcome.chunks.empty());
  ASSERT_TRUE(outcome.failure) << "the statement did not reveal its text";
  EXPECT_THAT(outcome.failure.Text(), testing::HasSubstr("select * from (" + statement + ") t  "));
}

TEST_F(LoadData, ARowThatCannotBeReadEndsTheLoadWithoutItsBatch) {
  const Outcome outcome = Load(pgtest::kThirdRowUnreadable, 2);
  ASSERT_EQ(outcome.chunks.size(), 1u) << "the full first batch only";
  EXPECT_FALSE(outcome.chunks[0].complete);
  ASSERT_TRUE(outcome.failure);
  EXPECT_TRUE(outcome.failure.Text().starts_with(
      "module_use_case useCase read mapScan failed: plugin_use_case useCase mapScan rows.Scan failed: "))
      << outcome.failure.Text();
}

TEST_F(LoadData, AFetchThatFailsPartWayEndsWithTheFailureNeverWithACompleteChunk) {
  const Outcome outcome = Load(pgtest::kFailsOnRow1500, 100);
  ASSERT_TRUE(outcome.failure) << outcome.chunks.size() << " chunks and no failure";
  EXPECT_TRUE(outcome.failure.Text().starts_with("module_use_case useCase read rows.Err failed: "))
      << outcome.failure.Text();
  EXPECT_THAT(core::Innermost(outcome.failure).Text(), testing::HasSubstr("division by zero"));
  EXPECT_GE(outcome.chunks.size(), 10u) << "the first block of rows arrived";
  for (const wire::DataChunk& chunk : outcome.chunks) EXPECT_FALSE(chunk.complete);
}

TEST_F(LoadData, AMissingTableIsOneFailureCarryingTheDatabaseMessage) {
  const Outcome outcome = Load("select * from oracle_no_such_table", 5);
  EXPECT_TRUE(outcome.chunks.empty());
  ASSERT_TRUE(outcome.failure);
  EXPECT_TRUE(outcome.failure.Text().starts_with("module_use_case useCase read Rows failed: "))
      << outcome.failure.Text();
  const core::Error innermost = core::Innermost(outcome.failure);
  EXPECT_NE(core::As<db::DatabaseError>(innermost), nullptr) << innermost.Text();
  EXPECT_TRUE(innermost.Text().starts_with("ERROR: relation \"oracle_no_such_table\" does not exist"))
      << innermost.Text();
}

TEST_F(LoadData, WrongCredentialsAreOneFailureEndingInTheConnectFailedError) {
  const Outcome outcome = Load("select * from oracle_rows_10", 5, WrongPassword());
  EXPECT_TRUE(outcome.chunks.empty());
  ASSERT_TRUE(outcome.failure);
  EXPECT_TRUE(pgtest::RefusedLogin(outcome.failure, "module_use_case useCase read Connect failed: "));
  EXPECT_TRUE(pgtest::RefusedLogin(core::Innermost(outcome.failure), "[bad request] - Bad request: connect failed"));
}

TEST_F(LoadData, EndingTheRequestStopsTheReaderAndClosesItsHandle) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  const usecase::LoadQueues queues =
      Start(ctx, "select pg_backend_pid() as pid, g from generate_series(1, 3000000) g", 1000, ConnectFields());
  auto [wait_ctx, stop_waiting] = core::WithTimeout(core::Context::Background(), 60s);
  const std::optional<wire::DataChunk> first = queues.chunks.Receive(wait_ctx);
  ASSERT_TRUE(first.has_value()) << "no first chunk";
  ASSERT_FALSE(first->complete);
  const std::string pid = pgtest::Cell(*first->data, 0, "pid");
  ASSERT_EQ(SessionCount(pid), "1") << "the reader's session is open while it reads";

  cancel();
  EXPECT_TRUE(SessionEnds(pid)) << "session " << pid << " is still open";
  // A reader whose request ended hands nothing over.
  EXPECT_FALSE(queues.chunks.TryReceive().has_value());
  EXPECT_FALSE(queues.failures.TryReceive().has_value());
}

}  // namespace
}  // namespace oracle
