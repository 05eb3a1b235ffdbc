#include "logging/entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/abort.hpp"
#include "logging/rotating_file.hpp"
#include "logging_fixtures.hpp"
#include "tracing/span_context.hpp"

namespace logging {
namespace {

using ::logging_test::CapturedFd;
using ::logging_test::MemoryHook;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Counts how often it is turned into text.
struct Expensive {
  static inline int formatted = 0;
};

}  // namespace
}  // namespace logging

template <>
struct fmt::formatter<logging::Expensive> : fmt::formatter<std::string_view> {
  auto format(const logging::Expensive&, fmt::format_context& ctx) const {
    ++logging::Expensive::formatted;
    return fmt::formatter<std::string_view>::format("expensive", ctx);
  }
};

namespace logging {
namespace {

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override { core_->ReplaceDestinations({hook_}); }

  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const Record& record : hook_->Records()) messages.push_back(record.message);
    return messages;
  }

  std::shared_ptr<LoggerCore> core_ = std::make_shared<LoggerCore>();
  std::shared_ptr<MemoryHook> hook_ = std::make_shared<MemoryHook>();
  Entry entry_{core_};
};

TEST_F(EntryTest, ThresholdLetsThroughLevelsAtOrBelowIt) {
  core_->SetThreshold(2);
  entry_.Info("info");
  entry_.Warning("warning");
  entry_.Error("error");
  core_->SetThreshold(9);
  entry_.Trace("trace");
  EXPECT_THAT(Messages(), ElementsAre("error", "trace"));
}

TEST_F(EntryTest, DisabledLevelFormatsNothing) {
  Expensive::formatted = 0;
  entry_.Debug(Expensive{});
  entry_.Debugf("{}", Expensive{});
  entry_.Debugln(Expensive{});
  EXPECT_EQ(Expensive::formatted, 0);
  EXPECT_THAT(hook_->Records(), IsEmpty());
}

TEST_F(EntryTest, MessageForms) {
  entry_.Info("a", "b");
  entry_.Info(1, 2);
  entry_.Info("a", 1, 2, "b", std::chrono::milliseconds(1500));
  entry_.Infoln("a", 1, "b");
  entry_.Infof("{} rows in {}", 3, "page");
  entry_.Print("printed");
  EXPECT_THAT(Messages(), ElementsAre("ab", "1 2", "a1 2b1.5s", "a 1 b", "3 rows in page", "printed"));
}

TEST_F(EntryTest, NamedLevels) {
  core_->SetThreshold(6);
  entry_.Trace("t");
  entry_.Debug("d");
  entry_.Print("p");
  entry_.Warn("w");
  entry_.Warning("w");
  entry_.Error("e");
  entry_.Logln(Level::kInfo, "l");
  std::vector<Level> levels;
  for (const Record& record : hook_->Records()) levels.push_back(record.level);
  EXPECT_THAT(levels, ElementsAre(Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarning, Level::kWarning,
                                  Level::kError, Level::kInfo));
}

TEST_F(EntryTest, DerivedEntriesLeaveTheOriginalUnchanged) {
  const Entry derived = entry_.WithField("a", 1).WithFields({{"b", "x y"}, {"a", 2}}).WithError(core::NewError("bad"));
  derived.Info("m");
  entry_.Info("m");
  const auto lines = hook_->Lines();
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_THAT(lines[0], HasSubstr(" a=2 b=\"x y\" error=bad traceId="));
  EXPECT_THAT(lines[1], Not(HasSubstr(" a=")));
  // What the formatters add stays in the record.
  EXPECT_EQ(derived.Data().Find("traceId"), nullptr);
  EXPECT_EQ(derived.Data().Find("Datetime"), nullptr);
}

TEST_F(EntryTest, FixedTimeAndBoundContext) {
  tracing::SpanContext span;
  span.trace_id.bytes[15] = 1;
  span.span_id.bytes[7] = 1;
  const auto time = std::chrono::system_clock::from_time_t(1714557731);
  entry_.WithTime(time).WithContext(tracing::WithSpanContext(core::Context::Background(), span)).Info("m");
  const auto records = hook_->Records();
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].time, time);
  EXPECT_THAT(hook_->Lines()[0], HasSubstr(" traceId=00000000000000000000000000000001"));
}

TEST_F(EntryTest, EveryDestinationGetsTheRecordWhateverAnotherDid) {
  auto first = std::make_shared<MemoryHook>();
  auto failing = std::make_shared<MemoryHook>(core::NewError("disk full"));
  auto last = std::make_shared<MemoryHook>();
  core_->ReplaceDestinations({first, failing, last});
  CapturedFd stderr_capture(STDERR_FILENO);
  entry_.Info("one");
  entry_.Info("two");
  EXPECT_THAT(first->Lines(), SizeIs(2));
  EXPECT_THAT(failing->Lines(), SizeIs(2));
  EXPECT_THAT(last->Lines(), SizeIs(2));
  EXPECT_EQ(stderr_capture.Text(), "Failed to fire hook: disk full\nFailed to fire hook: disk full\n");
}

TEST_F(EntryTest, DestinationsTakeOnlyTheirLevels) {
  auto errors_only = std::make_shared<MemoryHook>(core::Error(), LevelSet().With(Level::kError));
  core_->ReplaceDestinations({errors_only, hook_});
  entry_.Info("info");
  entry_.Error("error");
  EXPECT_THAT(errors_only->Lines(), SizeIs(1));
  EXPECT_THAT(Messages(), ElementsAre("info", "error"));
}

TEST_F(EntryTest, EveryWrittenLineBecomesARecord) {
  {
    LineWriter writer = entry_.WriterLevel(Level::kWarning);
    writer.Write("first line\nsec");
    writer.Write("ond line\r\n");
    writer.Write("unfinished");
    EXPECT_THAT(Messages(), ElementsAre("first line", "second line"));
  }
  EXPECT_THAT(Messages(), ElementsAre("first line", "second line", "unfinished"));
  EXPECT_EQ(hook_->Records()[2].level, Level::kWarning);
}

TEST_F(EntryTest, PanicWritesThenThrows) {
  try {
    entry_.Panicf("invariant {} broken", 7);
    FAIL() << "Panic returned";
  } catch (const core::Abort& abort) {
    EXPECT_STREQ(abort.what(), "invariant 7 broken");
  }
  EXPECT_THAT(hook_->Lines(), ElementsAre(HasSubstr("logLevel=panic message=\"invariant 7 broken\"")));
}

TEST_F(EntryTest, StringIsTheEntrysLine) {
  auto line = entry_.WithField("k", "v").String();
  ASSERT_TRUE(line.ok());
  EXPECT_THAT(*line, AllOf(HasSubstr("logLevel=panic Datetime="), HasSubstr(" k=v traceId=")));
  EXPECT_THAT(*line, EndsWith("\n"));
  auto bytes = entry_.WithField("k", "v").Bytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), line->size());
  EXPECT_FALSE(entry_.HasCaller());
}

using EntryDeathTest = EntryTest;

TEST_F(EntryDeathTest, FatalWritesEverythingBufferedThenExitsWithStatusOne) {
  logging_test::TempDir dir;
  const auto path = dir.path() / "app.log";
  EXPECT_EXIT(
      {
        // Made in the child: its threads must not be split by the fork.
        core_->ReplaceDestinations({std::make_shared<RotatingFile>(path)});
        entry_.Info("before");
        entry_.Fatalf("cannot {}", "start");
      },
      ::testing::ExitedWithCode(1), "");
  const std::string text = logging_test::ReadFile(path);
  EXPECT_THAT(text, HasSubstr("logLevel=info message=before"));
  EXPECT_THAT(text, HasSubstr("logLevel=fatal message=\"cannot start\""));
}

TEST_F(EntryDeathTest, FatalExitsEvenWhenItsLevelIsDisabled) {
  core_->SetThreshold(0);
  EXPECT_EXIT(entry_.Fatal("quiet"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace logging
