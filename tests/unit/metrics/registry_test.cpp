#include "metrics/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "core/abort.hpp"
#include "metrics/vec.hpp"

namespace metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;

const std::vector<std::string> kRequestLabels = {"method", "code", "path"};

class FailingCollector final : public Collector {
 public:
  std::vector<std::string> Names() const override { return {"broken"}; }
  core::Error Collect(std::vector<MetricFamily>&) const override { return core::NewError("cannot read the figure"); }
};

std::vector<MetricFamily> Gathered(const Registry& registry) {
  core::Result<std::vector<MetricFamily>> families = registry.Gather();
  if (!families) ADD_FAILURE() << families.error().Text();
  return families ? *families : std::vector<MetricFamily>{};
}

TEST(Registry, RefusesASecondMetricOfTheSameName) {
  Registry registry;
  registry.MustRegister(std::make_shared<CounterVec>("requests_total", "first", kRequestLabels));
  auto twin = std::make_shared<SummaryVec>("requests_total", "second", kRequestLabels);
  EXPECT_THAT(registry.Register(twin).Text(), HasSubstr("requests_total"));
  EXPECT_THROW(registry.MustRegister(twin), core::Abort);
}

TEST(Registry, AddsConstantLabelsAndSortsFamiliesSeriesAndLabels) {
  Registry registry(Labels{{"service", "database-oracle"}});
  auto requests = std::make_shared<CounterVec>("b_total", "b", kRequestLabels);
  auto unused = std::make_shared<CounterVec>("c_total", "c", kRequestLabels);
  auto sizes = std::make_shared<SummaryVec>("a_bytes", "a", kRequestLabels);
  registry.MustRegister(requests);
  registry.MustRegister(unused);
  registry.MustRegister(sizes);
  // Series order follows the label values in the order of the sorted names:
  // code first, then method, then path.
  requests->WithLabelValues({"post", "200", "/x"}).Add(1);
  requests->WithLabelValues({"get", "404", ""}).Add(1);
  requests->WithLabelValues({"get", "200", "/y"}).Add(2);
  sizes->WithLabelValues({"get", "200", "/y"}).Observe(10);

  const std::vector<MetricFamily> families = Gathered(registry);
  ASSERT_EQ(families.size(), 2u);  // a vector without series shows nothing
  EXPECT_EQ(families[0].name, "a_bytes");
  EXPECT_EQ(families[1].name, "b_total");
  const auto values = [](const Metric& metric) {
    std::vector<std::string> out;
    for (const Label& label : metric.labels) out.push_back(label.name + "=" + label.value);
    return out;
  };
  ASSERT_EQ(families[1].metrics.size(), 3u);
  EXPECT_THAT(values(families[1].metrics[0]),
              ElementsAre("code=200", "method=get", "path=/y", "service=database-oracle"));
  EXPECT_THAT(values(families[1].metrics[1]),
              ElementsAre("code=200", "method=post", "path=/x", "service=database-oracle"));
  EXPECT_THAT(values(families[1].metrics[2]), ElementsAre("code=404", "method=get", "path=", "service=database-oracle"));
  EXPECT_EQ(families[1].metrics[0].value, 2);
}

TEST(Registry, GatheringFailsWhenACollectorFails) {
  Registry registry;
  registry.MustRegister(std::make_shared<CounterVec>("requests_total", "r", kRequestLabels));
  registry.MustRegister(std::make_shared<FailingCollector>());
  core::Result<std::vector<MetricFamily>> families = registry.Gather();
  ASSERT_FALSE(families.ok());
  EXPECT_THAT(families.error().Text(), HasSubstr("cannot read the figure"));
}

TEST(Vec, AbortsOnAWrongNumberOfLabelValues) {
  CounterVec requests("requests_total", "r", kRequestLabels);
  EXPECT_THROW(requests.WithLabelValues({"get", "200"}), core::Abort);
}

TEST(Counter, RefusesToDecreaseAndKeepsTheLatestExemplar) {
  Counter counter({});
  EXPECT_THROW(counter.Add(-1), core::Abort);
  counter.Add(1, {{"traceID", "a"}});
  counter.Add(2);
  counter.Add(1, {{"traceID", "b"}});
  Metric metric;
  counter.Write(metric);
  EXPECT_EQ(metric.value, 4);
  ASSERT_TRUE(metric.exemplar);
  EXPECT_THAT(metric.exemplar->labels, ElementsAre(Label{"traceID", "b"}));
  EXPECT_EQ(metric.exemplar->value, 1);
}

TEST(Histogram, CountsAnObservationInTheFirstBucketThatHoldsItAndCumulates) {
  Histogram histogram({{0.1, 0.5}});
  histogram.Observe(0.1, {{"traceID", "edge"}});  // a bound belongs to its bucket
  histogram.Observe(0.3);
  histogram.Observe(0.7, {{"traceID", "slow"}});
  histogram.Observe(0.05);

  Metric metric;
  histogram.Write(metric);
  EXPECT_EQ(metric.count, 4u);
  EXPECT_DOUBLE_EQ(metric.sum, 1.15);
  ASSERT_EQ(metric.buckets.size(), 3u);
  EXPECT_EQ(metric.buckets[0].upper_bound, 0.1);
  EXPECT_EQ(metric.buckets[0].cumulative_count, 2u);
  EXPECT_EQ(metric.buckets[1].cumulative_count, 3u);
  EXPECT_EQ(metric.buckets[2].upper_bound, std::numeric_limits<double>::infinity());
  EXPECT_EQ(metric.buckets[2].cumulative_count, 4u);
  ASSERT_TRUE(metric.buckets[0].exemplar);
  EXPECT_EQ(metric.buckets[0].exemplar->value, 0.1);
  EXPECT_FALSE(metric.buckets[1].exemplar);
  ASSERT_TRUE(metric.buckets[2].exemplar);
  EXPECT_THAT(metric.buckets[2].exemplar->labels, ElementsAre(Label{"traceID", "slow"}));
}

TEST(Histogram, AbortsOnBucketsThatDoNotIncrease) {
  EXPECT_THROW(Histogram({{0.1, 0.1}}), core::Abort);
  EXPECT_THROW(Histogram({{0.5, 0.1}}), core::Abort);
}

TEST(Vec, LosesNoUpdateUnderConcurrentRequests) {
  Registry registry;
  auto requests = std::make_shared<CounterVec>("requests_total", "r", kRequestLabels);
  auto durations = std::make_shared<HistogramVec>("duration_seconds", "d", kRequestLabels, Histogram::Config{{0.5}});
  registry.MustRegister(requests);
  registry.MustRegister(durations);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // New series appear while others are updated and gathered.
          const std::string path = "/p" + std::to_string(i % 7);
          requests->WithLabelValues({"get", t % 2 ? "200" : "500", path}).Add(1, {{"traceID", "x"}});
          durations->WithLabelValues({"get", "200", path}).Observe(i % 2 ? 0.25 : 1.0);
          if (i % 100 == 0) (void)registry.Gather();
        }
      });
    }
  }
  double requests_total = 0;
  std::uint64_t observations = 0;
  for (const MetricFamily& family : Gathered(registry)) {
    for (const Metric& metric : family.metrics) {
      requests_total += metric.value;
      observations += metric.count;
      if (!metric.buckets.empty()) {
        EXPECT_EQ(metric.buckets.back().cumulative_count, metric.count);
      }
    }
  }
  EXPECT_EQ(requests_total, kThreads * kPerThread);
  EXPECT_EQ(observations, std::uint64_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace metrics
