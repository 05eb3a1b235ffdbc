// The breaker of a database host as its logins see it over time: what each
// login is told, step by step, after time-outs, trials and a login the host
// answered.

#include "db/breaker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace db {
namespace {

using namespace std::chrono_literals;
using Admission = Breaker::Admission;

struct Step {
  std::chrono::milliseconds at;  // since the start
  enum class What { kAdmit, kTimedOut, kReached } what;
  Admission expected = Admission::kGo;  // for kAdmit
};

struct Story {
  std::string title;
  std::vector<Step> steps;
  friend void PrintTo(const Story& story, std::ostream* os) { *os << story.title; }
};

constexpr auto kAdmit = Step::What::kAdmit;
constexpr auto kTimedOut = Step::What::kTimedOut;
constexpr auto kReached = Step::What::kReached;

class BreakerStories : public testing::TestWithParam<Story> {};

TEST_P(BreakerStories, TellEachLoginWhatItMayDo) {
  Breaker breaker({.first_cool_down = 1s, .max_cool_down = 4s, .trial_limit = 3s});
  const Breaker::TimePoint start{};
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    const Breaker::TimePoint now = start + step.at;
    switch (step.what) {
      case kAdmit:
        EXPECT_EQ(breaker.Admit(now), step.expected) << "step " << i << " at " << step.at.count() << " ms";
        break;
      case kTimedOut:
        breaker.TimedOut(now);
        break;
      case kReached:
        breaker.Reached();
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stories, BreakerStories,
    testing::Values(
        Story{"closed_until_a_login_times_out",
              {{0ms, kAdmit, Admission::kGo}, {0ms, kAdmit, Admission::kGo}, {10ms, kTimedOut},
               {20ms, kAdmit, Admission::kRefused}}},
        Story{"one_trial_per_cool_down_which_doubles_while_trials_time_out",
              {{0ms, kTimedOut},
               {999ms, kAdmit, Admission::kRefused},
               {1000ms, kAdmit, Admission::kTrial},
               {1100ms, kAdmit, Admission::kRefused},  // the trial is under way
               {1200ms, kTimedOut},
               {3100ms, kAdmit, Admission::kRefused},
               {3200ms, kAdmit, Admission::kTrial},
               {3300ms, kTimedOut},
               {7300ms, kAdmit, Admission::kTrial},  // 4 s: no longer than the longest cool-down
               {7400ms, kTimedOut},
               {11400ms, kAdmit, Admission::kTrial}}},
        Story{"the_first_login_the_host_answers_closes_it",
              {{0ms, kTimedOut},
               {1000ms, kAdmit, Admission::kTrial},
               {1100ms, kReached},
               {1100ms, kAdmit, Admission::kGo},
               {1200ms, kTimedOut},  // open again: the cool-down starts over, short
               {2199ms, kAdmit, Admission::kRefused},
               {2200ms, kAdmit, Admission::kTrial}}},
        Story{"logins_timing_out_during_the_cool_down_do_not_lengthen_it",
              {{0ms, kTimedOut},
               {300ms, kTimedOut},
               {600ms, kTimedOut},
               {1000ms, kAdmit, Admission::kTrial}}},
        Story{"a_trial_that_never_reports_lets_another_begin_after_the_login_time_limit",
              {{0ms, kTimedOut},
               {1000ms, kAdmit, Admission::kTrial},
               {3999ms, kAdmit, Admission::kRefused},
               {4000ms, kAdmit, Admission::kTrial}}}),
    [](const testing::TestParamInfo<Story>& info) { return info.param.title; });

}  // namespace
}  // namespace db
