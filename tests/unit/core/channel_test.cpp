#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Channel, HandOverWaitsForTheReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(ch.Send(Context::Background(), 5));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent) << "a hand-over completes only when taken";
  EXPECT_EQ(ch.Receive(Context::Background()), 5);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, SendGivesUpWhenTheContextEnds) {
  Channel<int> ch;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(ch.Send(ctx, 1), DeadlineExceeded());
  EXPECT_FALSE(ch.TryReceive().has_value()) << "a withdrawn offer is not delivered";
  cancel();
}

TEST(Channel, BufferedChannelQueuesUpToCapacity) {
  Channel<int> ch(2);
  EXPECT_FALSE(ch.Send(Context::Background(), 1));
  EXPECT_FALSE(ch.Send(Context::Background(), 2));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ch.Send(ctx, 3)) << "full";
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_EQ(ch.TryReceive(), 2);
  cancel();
}

TEST(Channel, CloseDrainsThenEnds) {
  Channel<int> ch(1);
  EXPECT_FALSE(ch.Send(Context::Background(), 9));
  ch.Close();
  EXPECT_EQ(ch.Send(Context::Background(), 10), ChannelClosed());
  EXPECT_EQ(ch.Receive(Context::Background()), 9);
  EXPECT_EQ(ch.Receive(Context::Background()), std::nullopt);
}

TEST(Channel, SelectTakesWhicheverArrivesFirst) {
  Channel<int> numbers;
  Channel<std::string> words;
  std::thread sender([&] { EXPECT_FALSE(words.Send(Context::Background(), "hi")); });
  std::string got;
  int fired = Select(Context::Background(), OnReceive(numbers, [](std::optional<int>) { FAIL(); }),
                     OnReceive(words, [&](std::optional<std::string> w) { got = *w; }));
  sender.join();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(got, "hi");
}

TEST(Channel, SelectReturnsMinusOneWhenTheContextEnds) {
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_EQ(Select(ctx, OnReceive(ch, [](std::optional<int>) { FAIL(); })), -1);
  canceller.join();
}

TEST(Channel, ManyProducersDeliverEveryValueOnce) {
  Channel<int> ch;
  constexpr int kPerProducer = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_FALSE(ch.Send(Context::Background(), p * kPerProducer + i));
    });
  }
  std::vector<int> seen(4 * kPerProducer, 0);
  for (int i = 0; i < 4 * kPerProducer; ++i) ++seen[*ch.Receive(Context::Background())];
  for (auto& t : producers) t.join();
  for (int count : seen) EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace core
