#include "logging/system_logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "logging/rotating_file.hpp"
#include "logging/standard_output.hpp"
#include "logging_fixtures.hpp"
#include "tracing/span_context.hpp"

namespace logging {
namespace {

using ::logging_test::CapturedFd;
using ::logging_test::MemoryHook;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

tracing::SpanContext SpanWithTrace(std::uint8_t last_byte) {
  tracing::SpanContext span;
  span.trace_id.bytes[15] = last_byte;
  span.span_id.bytes[7] = 1;
  return span;
}

// Every test starts from and returns to a logger that writes nowhere.
class SystemLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { System().ReplaceEntry(NewSystemLogger("", 0, "", 4, {})); }

  void Install(std::uint64_t instance_id, std::uint32_t level, Destinations destinations) {
    System().ReplaceEntry(NewSystemLogger("database-oracle", instance_id, "2.9.1", level, std::move(destinations)));
  }

  std::shared_ptr<MemoryHook> hook_ = std::make_shared<MemoryHook>();
};

TEST_F(SystemLoggerTest, RecordsCarryTheServiceFields) {
  Install(0, 4, {hook_});
  System().Info("started");
  Install(7341, 4, {hook_});
  System().Info("registered");
  const auto lines = hook_->Lines();
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_THAT(lines[0], HasSubstr(" message=started Datetime="));
  EXPECT_THAT(lines[0], HasSubstr(" instanceID=0 serviceName=database-oracle serviceVersion=2.9.1 traceId="));
  EXPECT_THAT(lines[1], HasSubstr(" instanceID=7341 serviceName=database-oracle"));
}

TEST_F(SystemLoggerTest, ContextBoundWritesCarryTheContextsTraceId) {
  Install(0, 6, {hook_});
  const auto ctx = tracing::WithSpanContext(core::Context::Background(), SpanWithTrace(0xab));
  System().TracefWithCtx(ctx, "{}", "trace");
  System().DebugfWithCtx(ctx, "{}", "debug");
  System().InfofWithCtx(ctx, "{}", "info");
  System().InfolnWithCtx(ctx, "incoming request |", "StatusCode=200");
  System().WarningfWithCtx(ctx, "{}", "warning");
  System().WarninglnWithCtx(ctx, "warning");
  System().ErrorfWithCtx(ctx, "{}", "error");
  System().ErrorlnWithCtx(ctx, "error");
  const auto lines = hook_->Lines();
  ASSERT_THAT(lines, SizeIs(8));
  for (const auto& line : lines) EXPECT_THAT(line, HasSubstr(" traceId=000000000000000000000000000000ab"));
  EXPECT_THAT(lines[3], HasSubstr("logLevel=info message=\"incoming request | StatusCode=200\""));
  EXPECT_THAT(lines[7], HasSubstr("logLevel=error message=error"));
}

TEST_F(SystemLoggerTest, UserIdFromTheInstalledLookup) {
  static const core::ContextKey<std::uint64_t> kUserKey;
  InstallUserIdLookup([](const core::Context& ctx) -> std::optional<std::uint64_t> {
    const auto* id = ctx.Value(kUserKey);
    return id ? std::optional(*id) : std::nullopt;
  });
  Install(0, 4, {hook_});
  System().InfolnWithCtx(core::WithValue(core::Context::Background(), kUserKey, std::uint64_t{99}), "m");
  InstallUserIdLookup(nullptr);
  EXPECT_THAT(hook_->Lines(), ElementsAre(HasSubstr(" userId=99")));
}

TEST_F(SystemLoggerTest, DefaultStageWritesTheFileThenStandardOutputAtTheConfiguredLevel) {
  logging_test::TempDir dir;
  const auto path = dir.path() / "platform" / "database-oracle.log";
  std::string stdout_text;
  {
    CapturedFd stdout_capture(STDOUT_FILENO);
    DefaultSystemLoggerInit(path.string(), "database-oracle", "1.0.0", 2);
    System().Info("not written");
    System().Errorln("written", "twice");
    stdout_text = stdout_capture.Text();
    System().ReplaceEntry(NewSystemLogger("", 0, "", 4, {}));  // releases and flushes the file
  }
  const std::string file_text = logging_test::ReadFile(path);
  EXPECT_EQ(file_text, stdout_text);
  EXPECT_THAT(file_text, AllOf(HasSubstr("logLevel=error message=\"written twice\""), Not(HasSubstr("not written")),
                               HasSubstr(" instanceID=0 serviceName=database-oracle serviceVersion=1.0.0 ")));
}

// Lines below error wait briefly to go out together, yet go out without a
// flush; a record of error goes out at once, after the lines held before it,
// even when the destinations were replaced in between.
TEST_F(SystemLoggerTest, StandardOutputKeepsTheOrderOfLinesHeldBack) {
  CapturedFd stdout_capture(STDOUT_FILENO);
  Install(0, 4, {std::make_shared<StandardOutput>()});
  System().Info("held");
  Install(1, 4, {std::make_shared<StandardOutput>()});
  System().Error("at once");
  const std::string both = stdout_capture.Text();
  EXPECT_THAT(both, AllOf(HasSubstr("message=held"), HasSubstr("message=\"at once\"")));
  EXPECT_LT(both.find("message=held"), both.find("message=\"at once\""));

  System().Info("later");
  std::string text;
  for (int tries = 0; tries < 500 && text.find("message=later") == std::string::npos; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = stdout_capture.Text();
  }
  EXPECT_THAT(text, HasSubstr("message=later"));
}

// Loggers on many tasks while the registration replaces the entry: every
// record is whole and belongs to one entry or the other.
TEST_F(SystemLoggerTest, ConcurrentLoggingWhileTheEntryIsReplaced) {
  Install(1, 4, {hook_});
  constexpr int kThreads = 4;
  constexpr int kRecordsPerThread = 500;
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    for (std::uint64_t id = 2; !stop; id = id == 1 ? 2 : 1) {
      System().ReplaceEntry(NewSystemLogger("database-oracle", id, "2.9.1", 4, {hook_}));
    }
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t] {
      const auto ctx = tracing::WithSpanContext(core::Context::Background(), SpanWithTrace(t + 1));
      for (int i = 0; i < kRecordsPerThread; ++i) {
        System().InfolnWithCtx(ctx, "record", i);
        System().WithField("thread", t).Info("derived");
      }
    });
  }
  for (auto& logger : loggers) logger.join();
  stop = true;
  swapper.join();

  const auto lines = hook_->Lines();
  EXPECT_THAT(lines, SizeIs(2 * kThreads * kRecordsPerThread));
  for (const auto& line : lines) {
    EXPECT_THAT(line, AnyOf(HasSubstr(" instanceID=1 serviceName=database-oracle serviceVersion=2.9.1 "),
                            HasSubstr(" instanceID=2 serviceName=database-oracle serviceVersion=2.9.1 ")));
  }
}

using SystemLoggerDeathTest = SystemLoggerTest;

TEST_F(SystemLoggerDeathTest, LinesHeldBackAreWrittenWhenTheProcessExits) {
  logging_test::TempDir dir;
  const auto path = dir.path() / "database-oracle.log";
  EXPECT_EXIT(
      {
        // Made in the child: its threads must not be split by the fork.
        Install(0, 4, {std::make_shared<RotatingFile>(path)});
        System().Info("last words");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_THAT(logging_test::ReadFile(path), HasSubstr("message=\"last words\""));
}

TEST_F(SystemLoggerTest, WritesNowhereBeforeInitialisation) {
  SystemLogger fresh;
  CapturedFd stdout_capture(STDOUT_FILENO);
  fresh.Error("lost");
  EXPECT_THAT(stdout_capture.Text(), IsEmpty());
  EXPECT_TRUE(fresh.CurrentEntry()->Data().empty());
}

}  // namespace
}  // namespace logging
