#include "tracing/id_generator.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tracing {
namespace {

// Each thread has its own generator: identically seeded generators would
// repeat each other's IDs across threads.
TEST(IdGenerator, IdsAreValidAndDistinctAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kIdsPerThread = 5000;
  std::mutex mu;
  std::set<std::string> trace_ids, span_ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<TraceId> traces;
      std::vector<SpanId> spans;
      for (int i = 0; i < kIdsPerThread; ++i) {
        traces.push_back(NewTraceId());
        spans.push_back(NewSpanId());
      }
      std::lock_guard lock(mu);
      for (const TraceId& id : traces) {
        EXPECT_TRUE(id.IsValid());
        trace_ids.insert(id.Hex());
      }
      for (const SpanId& id : spans) {
        EXPECT_TRUE(id.IsValid());
        span_ids.insert(id.Hex());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(trace_ids.size(), std::size_t{kThreads * kIdsPerThread});
  EXPECT_EQ(span_ids.size(), std::size_t{kThreads * kIdsPerThread});
}

TEST(IdGenerator, HexIsLowerCaseMostSignificantByteFirst) {
  TraceId id;
  id.bytes[0] = 0xAB;
  id.bytes[15] = 0x01;
  EXPECT_EQ(id.Hex(), "ab000000000000000000000000000001");
}

}  // namespace
}  // namespace tracing
