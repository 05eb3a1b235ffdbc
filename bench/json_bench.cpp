// Writing a page of rows as GetRowsResponse JSON: the hot path of paged
// reads and streamed loads. Reports rows per second and bytes of JSON per second.

#include <benchmark/benchmark.h>

#include <string>

#include "json/codec.hpp"
#include "wire/plugin_client.hpp"

namespace {

// Mixed columns as the Oracle source delivers them: text, NUMBER as text,
// BINARY_DOUBLE, DATE as text, nulls.
wire::DataType MakePage(std::size_t rows) {
  auto layout = std::make_shared<const json::RowLayout>(
      std::vector<std::string>{"CUSTOMER_NAME", "AMOUNT", "RATIO", "CREATED_AT", "COMMENT", "CITY", "ID", "SCORE"});
  wire::DataType page(layout);
  page.Reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    std::span<json::Scalar> row = page.AddRow();
    row[0] = "Customer number " + std::to_string(i);
    row[1] = std::to_string(i * 37 % 100000) + ".25";
    row[2] = static_cast<double>(i) / 7.0;
    row[3] = "2024-03-" + std::to_string(10 + i % 20) + " 07:08:09";
    row[4] = nullptr;
    row[5] = i % 2 ? "Москва" : "Saint <Petersburg> & Co";
    row[6] = std::to_string(1000000 + i);
    row[7] = 0.5 + static_cast<double>(i % 1000);
  }
  return page;
}

void BM_WriteGetRowsResponse(benchmark::State& state) {
  wire::GetRowsResponse response;
  response.rows = MakePage(static_cast<std::size_t>(state.range(0)));
  response.total = state.range(0);
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    if (core::Error err = json::Write(out, response)) state.SkipWithError(err.Text().c_str());
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["json_bytes_per_page"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteGetRowsResponse)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
