#include "tracing/id_generator.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/abort.hpp"

namespace tracing {
namespace {

// A generator per thread, seeded from the operating system's entropy pool.
std::mt19937_64& ThreadGenerator() {
  thread_local std::mt19937_64 generator = [] {
    std::array<std::seed_seq::result_type, 8> entropy;
    ssize_t got;
    do {
      got = getrandom(entropy.data(), sizeof entropy, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof entropy)) {
      throw core::Abort(fmt::format("tracing id generator getrandom failed: {}", std::strerror(errno)));
    }
    std::seed_seq seed(entropy.begin(), entropy.end());
    return std::mt19937_64(seed);
  }();
  return generator;
}

// Fills the bytes with random words until they are not all zeros.
template <typename Id>
Id RandomId() {
  Id id;
  do {
    for (std::size_t offset = 0; offset < id.bytes.size(); offset += sizeof(std::uint64_t)) {
      const std::uint64_t word = ThreadGenerator()();
      std::memcpy(id.bytes.data() + offset, &word, sizeof word);
    }
  } while (!id.IsValid());
  return id;
}

}  // namespace

TraceId NewTraceId() { return RandomId<TraceId>(); }
SpanId NewSpanId() { return RandomId<SpanId>(); }

}  // namespace tracing
