// Records per second through the system logger with all three destinations
// of a registered service: the rotating file, standard output and the broker.
//
//   log_shipping_bench <log file> <broker host> <port> <user> <password> [records]
//
// Logs in bursts that the shipping queue holds, waiting after each until it
// has been shipped, so that every record reaches the broker. Prints two
// rates: log calls (what a request pays) and records delivered to the broker
// (logging and shipping together).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "amqp/log_shipping.hpp"
#include "logging/system_logger.hpp"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <log file> <host> <port> <user> <password> [records]\n", argv[0]);
    return 2;
  }
  const amqp::BrokerAddress address{.user = argv[4], .password = argv[5], .host = argv[2], .port = argv[3]};
  const int records = argc > 6 ? std::atoi(argv[6]) : 200000;
  auto client = amqp::ClientConnection::Dial(address);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Text().c_str());
    return 1;
  }
  auto connection = amqp::NewConnection(*client, [address] { return amqp::ClientConnection::Dial(address); });
  auto shipping = amqp::InitializeSystemLogger(argv[1], "database-oracle", "2.9.1", 4, connection, 1);

  constexpr int kBurst = amqp::RabbitmqHook::kDefaultQueueCapacity / 2;
  const core::Context background = core::Context::Background();
  std::chrono::steady_clock::duration logging{};
  const auto start = std::chrono::steady_clock::now();
  for (int done = 0; done < records; done += kBurst) {
    const auto burst_start = std::chrono::steady_clock::now();
    for (int i = done; i < std::min(records, done + kBurst); ++i) {
      logging::System().InfofWithCtx(background, "benchmark record {}", i);
    }
    logging += std::chrono::steady_clock::now() - burst_start;
    shipping->Drain(background);
  }
  const auto shipped = std::chrono::steady_clock::now();

  auto rate = [records](auto span) { return records / std::chrono::duration<double>(span).count(); };
  std::fprintf(stderr, "log calls: %.0f records/s\nshipped to the broker: %.0f records/s\n", rate(logging),
               rate(shipped - start));
  return 0;
}
