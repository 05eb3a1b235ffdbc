// Throughput of the system logger writing the request log line to its file,
// and the cost of a write at a disabled level.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "core/context.hpp"
#include "logging/rotating_file.hpp"
#include "logging/system_logger.hpp"
#include "tracing/span_context.hpp"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir;

core::Context RequestContext() {
  tracing::SpanContext span;
  span.trace_id.bytes = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6,
                         0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  span.span_id.bytes = {0, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  span.flags = 1;
  return tracing::WithSpanContext(core::Context::Background(), span);
}

// A fresh log file for each run, so that no run rotates.
void InstallFile(const benchmark::State&) {
  std::string pattern = (fs::temp_directory_path() / "logging-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  bench_dir = pattern;
  logging::Destinations destinations{std::make_shared<logging::RotatingFile>(bench_dir / "database-oracle.log")};
  logging::System().ReplaceEntry(logging::NewSystemLogger("database-oracle", 0, "2.9.1", 4, std::move(destinations)));
}

void RemoveFile(const benchmark::State&) {
  logging::System().ReplaceEntry(logging::NewSystemLogger("database-oracle", 0, "2.9.1", 4, {}));
  fs::remove_all(bench_dir);
}

void BM_RequestLineToFile(benchmark::State& state) {
  const core::Context ctx = RequestContext();
  for (auto _ : state) {
    logging::System().InfolnWithCtx(ctx, "incoming request | StatusCode=200 | Method=GET | Path=/api/v1/info");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestLineToFile)->Setup(InstallFile)->Teardown(RemoveFile)->ThreadRange(1, 2)->UseRealTime();

void BM_DisabledLevel(benchmark::State& state) {
  const core::Context ctx = RequestContext();
  int status = 200;
  for (auto _ : state) {
    logging::System().DebugfWithCtx(ctx, "incoming request | StatusCode={} | Method={}", status, "GET");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_DisabledLevel)->Setup(InstallFile)->Teardown(RemoveFile);

}  // namespace

BENCHMARK_MAIN();
