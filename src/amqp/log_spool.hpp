#pragma once
// LogSpool: the log lines waiting for the broker, kept on disk from the
// moment they are logged until the broker has confirmed them, so that
// neither a broker slower than the service nor a crash of the process loses
// one, and memory holds only what is on its way.
//
// On disk: a folder of segment files "<number>.spool", numbered upwards, each
// a run of records. A record is a 16-byte header, the body's length and a
// CRC-32 of the time and the body (4 bytes each), then the time the line was
// logged (8 bytes, Unix milliseconds), all little-endian, followed by the
// body. New lines go to the newest segment, which gives way to a new one
// past `segment_bytes`; a segment goes once every line of it is confirmed.
// The position of the first unconfirmed line is written to "head" at most
// once a second and when the spool closes: after a crash at most the lines
// confirmed in that last second are published again.
//
// A crash while a record is written leaves a segment cut short inside it:
// opening reads every whole record before the cut, drops the rest, and
// appends only to new segments. Past `max_bytes` over all segments the
// oldest lines go first, a whole segment at a time; those never published
// are counted as dropped.
//
//   auto spool = LogSpool::Open("/var/log/database-oracle/spool", {.max_bytes = 1 << 30}, counts);
//   std::string records;
//   AppendRecord(records, line, NowMs());
//   spool->Append(records, 1);                        // the writer thread
//   auto lines = spool->Read(512, 1 << 20);            // the shipping thread
//   spool->Release(lines.back().next);                 // once all are confirmed
//
// One process at a time: Open fails while another holds the folder.
//
// Threads: Append from one writer thread; Read, Rewind and Release from one
// shipping thread; both at once. Figures go to `counts` after every change.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "logging/output.hpp"

namespace amqp {

struct ShippingCounts;

// Where a line starts: its segment, its byte offset and its index there.
struct SpoolPosition {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  std::uint64_t index = 0;
  auto operator<=>(const SpoolPosition& other) const {
    return std::tie(segment, offset) <=> std::tie(other.segment, other.offset);
  }
  bool operator==(const SpoolPosition& other) const { return segment == other.segment && offset == other.offset; }
};

struct SpooledLine {
  SpoolPosition at;
  SpoolPosition next;  // of the line after it
  std::int64_t logged_ms = 0;
  std::string body;
};

struct SpoolLimits {
  std::uint64_t max_bytes = 1ull << 30;
  // A segment takes appends until it holds this much; 0: an eighth of
  // max_bytes, between 64 KiB and 4 MiB.
  std::uint64_t segment_bytes = 0;
};

// Appends one record to `out`.
void AppendRecord(std::string& out, std::string_view body, std::int64_t logged_ms);
// The size of the record of a body.
constexpr std::size_t RecordSize(std::size_t body_bytes) { return 16 + body_bytes; }

class LogSpool {
 public:
  // What an append did: lines dropped to make room, and a failure to write,
  // which keeps none of the appended lines.
  struct Appended {
    std::uint64_t dropped_for_room = 0;
    std::uint64_t failed_lines = 0;
    core::Error error;
  };

  // Opens (creating it) the folder and takes up the segments found there.
  static core::Result<std::unique_ptr<LogSpool>> Open(const std::filesystem::path& folder, SpoolLimits limits,
                                                      std::shared_ptr<ShippingCounts> counts);
  // Writes the head.
  ~LogSpool();
  LogSpool(const LogSpool&) = delete;
  LogSpool& operator=(const LogSpool&) = delete;

  // Appends `lines` whole records (AppendRecord) in one write, after making
  // room for them: the oldest lines go first, the oldest of `records` too
  // when they alone are more than the bound.
  Appended Append(std::string_view records, std::uint64_t lines);

  // Up to max_lines lines from the read position, at most max_bytes of
  // bodies but at least one line; the read position moves past them.
  core::Result<std::vector<SpooledLine>> Read(std::size_t max_lines, std::size_t max_bytes);
  bool HasUnread() const;
  // Reads again from `at`, or from the oldest line when its segment has gone.
  void Rewind(SpoolPosition at);
  // Whether the line at `at` is still in the spool (its segment was not
  // dropped for room).
  bool Holds(SpoolPosition at) const;
  // Every line before `head` is confirmed: segments wholly before it go.
  void Release(SpoolPosition head);

  // Writes the head now (see above).
  void SaveHead();
  std::uint64_t lines() const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Segment {
    std::uint64_t bytes = 0;  // whole records written
    std::uint64_t lines = 0;
  };

  LogSpool(std::filesystem::path folder, SpoolLimits limits, std::shared_ptr<ShippingCounts> counts);

  std::filesystem::path SegmentPath(std::uint64_t number) const;
  core::Error TakeUpSegments();
  void ReadHead();
  void WriteHeadLocked();
  core::Error StartSegmentLocked();
  // Drops the oldest segment; returns its lines not yet read.
  std::uint64_t DropOldestLocked();
  // A position at the end of a segment moves to the start of the next one.
  SpoolPosition NormalLocked(SpoolPosition at) const;
  std::uint64_t LinesLocked() const;
  // The time of the line at the head, read from its record.
  void RefreshOldestLocked();
  void PublishFiguresLocked();

  const std::filesystem::path folder_;
  const SpoolLimits limits_;
  const std::shared_ptr<ShippingCounts> counts_;
  // A lock on the folder, held while the spool is open: two processes
  // shipping from one folder would send its lines twice and cut each
  // other's segments.
  logging::UniqueFd folder_lock_;

  mutable std::mutex mu_;
  std::map<std::uint64_t, Segment> segments_;
  std::uint64_t bytes_ = 0;
  std::uint64_t total_lines_ = 0;  // over every segment, released ones of the head's included
  SpoolPosition head_;
  SpoolPosition read_;
  std::int64_t oldest_ms_ = 0;
  std::int64_t last_head_write_ms_ = 0;
  // The writer thread's: the newest segment, appended to.
  std::uint64_t writing_ = 0;
  logging::UniqueFd write_fd_;
  // The shipping thread's: the segment being read.
  std::uint64_t reading_ = 0;
  logging::UniqueFd read_fd_;
};

}  // namespace amqp
