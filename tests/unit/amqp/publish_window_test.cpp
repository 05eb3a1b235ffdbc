#include "amqp/publish_window.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace amqp {
namespace {

// Lines a, b, c, d as the spool would give them: one after the other.
std::vector<SpooledLine> Lines() {
  std::vector<SpooledLine> lines;
  std::uint64_t offset = 0;
  for (const char* body : {"a", "b", "c", "d"}) {
    SpoolPosition at{1, offset, lines.size()};
    offset += RecordSize(1);
    lines.push_back({at, {1, offset, lines.size() + 1}, 0, body});
  }
  return lines;
}

std::size_t IndexOf(const std::optional<SpoolPosition>& at) { return at ? at->index : 99; }

TEST(PublishWindowTest, WhatBecomesOfTheLinesOfAWindow) {
  struct Case {
    std::string name;
    // After a, b, c, d were published; gives the lines the confirms delivered.
    std::function<std::size_t(PublishWindow&)> then;
    std::size_t delivered;
    std::size_t released;  // the index of the first line still held; 99: none released
    bool failed;
    std::size_t from;      // where a rewind starts; 99: nothing to publish again
    std::size_t returned, nacked;
  };
  const Case cases[] = {
      {"nothing confirmed", [](PublishWindow&) { return std::size_t{0}; }, 0, 99, false, 0, 0, 0},
      {"multiple acknowledgement", [](PublishWindow& w) { return w.Confirm(2, true, true); }, 2, 2, false, 2, 0, 0},
      {"single acknowledgement out of order", [](PublishWindow& w) { return w.Confirm(2, false, true); }, 1, 99,
       false, 0, 0, 0},
      {"everything acknowledged", [](PublishWindow& w) { return w.Confirm(4, true, true); }, 4, 4, false, 99, 0, 0},
      {"a nack holds its line and the later ones",
       [](PublishWindow& w) { return w.Confirm(1, false, true) + w.Confirm(2, false, false) + w.Confirm(4, true, true); },
       3, 1, true, 1, 0, 1},
      // The broker returns a line before it acknowledges it.
      {"a returned line is held, not delivered",
       [](PublishWindow& w) {
         w.Returned("c");
         return w.Confirm(4, true, true);
       },
       3, 2, true, 2, 1, 0},
      {"returns come in order: a body returned twice is no earlier line",
       [](PublishWindow& w) {
         w.Returned("b");
         w.Returned("b");
         return w.Confirm(4, true, true);
       },
       3, 1, true, 1, 1, 0},
      {"a confirmation of another channel changes nothing", [](PublishWindow& w) { return w.Confirm(9, true, true); },
       0, 99, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishWindow window;
    const std::vector<std::string_view> bodies = window.Publish(Lines());
    ASSERT_EQ(std::vector<std::string>(bodies.begin(), bodies.end()), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(c.then(window), c.delivered);
    EXPECT_EQ(IndexOf(window.TakeReleased()), c.released);
    EXPECT_EQ(window.failed(), c.failed);
    const PublishWindow::Restart restart = window.Rewind(PublishWindow::Numbering::kNewChannel);
    EXPECT_EQ(IndexOf(restart.from), c.from);
    EXPECT_EQ(restart.returned, c.returned);
    EXPECT_EQ(restart.nacked, c.nacked);
  }
}

TEST(PublishWindowTest, LinesDeliveredBeforeARewindAreNotCountedAgain) {
  PublishWindow window;
  window.Publish(Lines());
  window.Returned("b");
  EXPECT_EQ(window.Confirm(4, true, true), 3u);  // a, c, d
  ASSERT_TRUE(window.failed() && window.settled());
  const PublishWindow::Restart restart = window.Rewind(PublishWindow::Numbering::kSameChannel);
  EXPECT_EQ(IndexOf(restart.from), 1u);
  EXPECT_EQ(restart.again, 3u);
  // b, c, d again, numbered on from 5 on the same channel.
  std::vector<SpooledLine> again = Lines();
  again.erase(again.begin());
  window.Publish(std::move(again));
  EXPECT_EQ(window.Confirm(4, true, true), 0u) << "an earlier publication's confirmation is not of these";
  EXPECT_EQ(window.Confirm(7, true, true), 1u) << "only b is delivered for the first time";
  EXPECT_EQ(IndexOf(window.TakeReleased()), 4u);
}

}  // namespace
}  // namespace amqp
