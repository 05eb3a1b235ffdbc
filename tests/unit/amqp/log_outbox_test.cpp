#include "amqp/log_outbox.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace amqp {
namespace {

std::vector<std::string> Texts(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// Everything left, in the order it would be published next.
std::vector<std::string> Remaining(LogOutbox& outbox) {
  outbox.Requeue();
  return Texts(outbox.Publish(outbox.waiting()));
}

TEST(LogOutboxTest, LinesLeaveOnlyOnceAcknowledgedAndOtherwiseComeBackInOrder) {
  struct Case {
    std::string name;
    // Applied after a, b, c, d were added and a, b, c published.
    std::function<void(LogOutbox&)> then;
    std::vector<std::string> remaining;
    std::size_t unconfirmed;
  };
  const Case cases[] = {
      {"nothing confirmed", [](LogOutbox&) {}, {"a", "b", "c", "d"}, 3},
      {"multiple acknowledgement", [](LogOutbox& o) { EXPECT_EQ(o.Confirm(2, true, true), 2u); }, {"c", "d"}, 1},
      {"single acknowledgement out of order",
       [](LogOutbox& o) { EXPECT_EQ(o.Confirm(2, false, true), 1u); },
       {"a", "c", "d"},
       3},
      {"single acknowledgements", [](LogOutbox& o) {
         o.Confirm(2, false, true);
         o.Confirm(1, false, true);
       },
       {"c", "d"}, 1},
      // b and c, still published, go ahead of it when their channel closes.
      {"a lost line waits again, ahead of those not yet published",
       [](LogOutbox& o) { EXPECT_EQ(o.Confirm(1, false, false), 0u); },
       {"b", "c", "a", "d"},
       2},
      {"lost lines keep their order", [](LogOutbox& o) { o.Confirm(2, true, false); }, {"c", "a", "b", "d"}, 1},
      {"a confirmation of another channel changes nothing", [](LogOutbox& o) { o.Confirm(9, true, true); },
       {"a", "b", "c", "d"}, 3},
      {"everything acknowledged", [](LogOutbox& o) { o.Confirm(3, true, true); }, {"d"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogOutbox outbox(10);
    for (const char* line : {"a", "b", "c", "d"}) ASSERT_TRUE(outbox.Add(line));
    ASSERT_EQ(Texts(outbox.Publish(3)), (std::vector<std::string>{"a", "b", "c"}));
    c.then(outbox);
    EXPECT_EQ(outbox.unconfirmed(), c.unconfirmed);
    EXPECT_EQ(Remaining(outbox), c.remaining);
  }
}

TEST(LogOutboxTest, TheNextChannelNumbersItsPublicationsFromOne) {
  LogOutbox outbox(10);
  for (const char* line : {"a", "b"}) outbox.Add(line);
  outbox.Publish(2);
  outbox.Requeue();
  EXPECT_EQ(Texts(outbox.Publish(1)), std::vector<std::string>{"a"});
  EXPECT_EQ(outbox.Confirm(1, false, true), 1u);
  EXPECT_EQ(Texts(outbox.Publish(1)), std::vector<std::string>{"b"});
  EXPECT_EQ(outbox.Confirm(2, false, true), 1u);
  EXPECT_TRUE(outbox.empty());
}

TEST(LogOutboxTest, TheBoundCountsUnconfirmedLinesToo) {
  LogOutbox outbox(2);
  EXPECT_TRUE(outbox.Add("a"));
  outbox.Publish(1);
  EXPECT_TRUE(outbox.Add("b"));
  EXPECT_FALSE(outbox.Add("c"));
  outbox.Confirm(1, false, true);
  EXPECT_TRUE(outbox.Add("c"));
  outbox.DropOldest();
  EXPECT_EQ(Remaining(outbox), std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace amqp
