#include "amqp/log_spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "amqp/log_shipping.hpp"

namespace amqp {
namespace {

constexpr std::size_t kHeaderBytes = RecordSize(0);
constexpr std::string_view kSuffix = ".spool";
constexpr std::chrono::milliseconds kHeadWriteInterval{1000};
// A header claiming more than this is damage, not a line.
constexpr std::uint32_t kMaxBody = 64u << 20;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint32_t Checksum(std::int64_t logged_ms, std::string_view body) {
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(&logged_ms), sizeof(logged_ms));
  // zlib takes lengths as uInt: a body above 4 GiB cannot occur (kMaxBody).
  return static_cast<std::uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

core::Error Errno(std::string_view what, const std::filesystem::path& path) {
  return core::Errorf("log spool: {} {}: {}", what, path.string(), std::system_category().message(errno));
}

// One record at the start of `data`: complete, cut short (more bytes needed
// than `data` holds) or damaged.
struct Parsed {
  enum class Kind { kComplete, kShort, kDamaged } kind;
  std::size_t size = 0;  // of the whole record, when known
  std::int64_t logged_ms = 0;
  std::string_view body;
};

Parsed ParseRecord(std::string_view data) {
  if (data.size() < kHeaderBytes) return {Parsed::Kind::kShort, kHeaderBytes};
  std::uint32_t length = 0, checksum = 0;
  std::int64_t logged_ms = 0;
  std::memcpy(&length, data.data(), 4);
  std::memcpy(&checksum, data.data() + 4, 4);
  std::memcpy(&logged_ms, data.data() + 8, 8);
  if (length > kMaxBody) return {Parsed::Kind::kDamaged};
  const std::size_t size = RecordSize(length);
  if (data.size() < size) return {Parsed::Kind::kShort, size};
  const std::string_view body = data.substr(kHeaderBytes, length);
  if (Checksum(logged_ms, body) != checksum) return {Parsed::Kind::kDamaged};
  return {Parsed::Kind::kComplete, size, logged_ms, body};
}

core::Result<std::string> ReadAt(int fd, std::uint64_t offset, std::size_t count, const std::filesystem::path& path) {
  std::string data(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = pread(fd, data.data() + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Errno("read", path);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  data.resize(done);
  return data;
}

}  // namespace

void AppendRecord(std::string& out, std::string_view body, std::int64_t logged_ms) {
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::uint32_t checksum = Checksum(logged_ms, body);
  char header[kHeaderBytes];
  std::memcpy(header, &length, 4);
  std::memcpy(header + 4, &checksum, 4);
  std::memcpy(header + 8, &logged_ms, 8);
  out.append(header, kHeaderBytes).append(body);
}

LogSpool::LogSpool(std::filesystem::path folder, SpoolLimits limits, std::shared_ptr<ShippingCounts> counts)
    : folder_(std::move(folder)), limits_(limits), counts_(std::move(counts)) {}

core::Result<std::unique_ptr<LogSpool>> LogSpool::Open(const std::filesystem::path& folder, SpoolLimits limits,
                                                       std::shared_ptr<ShippingCounts> counts) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return core::Errorf("log spool: create the folder {}: {}", folder.string(), ec.message());
  if (limits.segment_bytes == 0) {
    limits.segment_bytes = std::clamp<std::uint64_t>(limits.max_bytes / 8, 64 << 10, 4 << 20);
  }
  std::unique_ptr<LogSpool> spool(new LogSpool(folder, limits, std::move(counts)));
  const std::filesystem::path lock_path = folder / "lock";
  spool->folder_lock_ = logging::UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!spool->folder_lock_) return core::Errorf("log spool: open {}: {}", lock_path.string(), std::strerror(errno));
  if (::flock(spool->folder_lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    return core::Errorf("log spool: the folder {} is in use by another process ({})", folder.string(),
                        std::strerror(errno));
  }
  std::lock_guard lock(spool->mu_);
  if (core::Error err = spool->TakeUpSegments()) return err;
  spool->ReadHead();
  if (core::Error err = spool->StartSegmentLocked()) return err;
  spool->read_ = spool->head_;
  spool->RefreshOldestLocked();
  spool->PublishFiguresLocked();
  return spool;
}

LogSpool::~LogSpool() {
  std::lock_guard lock(mu_);
  WriteHeadLocked();
}

std::filesystem::path LogSpool::SegmentPath(std::uint64_t number) const {
  return folder_ / fmt::format("{:020}{}", number, kSuffix);
}

core::Error LogSpool::TakeUpSegments() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kSuffix)) continue;
    std::uint64_t number = 0;
    try {
      number = std::stoull(name);
    } catch (const std::exception&) {
      continue;
    }
    segments_[number] = {};
  }
  if (ec) return core::Errorf("log spool: list {}: {}", folder_.string(), ec.message());
  for (auto it = segments_.begin(); it != segments_.end();) {
    const std::filesystem::path path = SegmentPath(it->first);
    logging::UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0) return Errno("open", path);
    auto data = ReadAt(fd.get(), 0, static_cast<std::size_t>(info.st_size), path);
    if (!data) return data.error();
    Segment& segment = it->second;
    std::string_view rest = *data;
    for (Parsed record = ParseRecord(rest); record.kind == Parsed::Kind::kComplete; record = ParseRecord(rest)) {
      segment.bytes += record.size;
      ++segment.lines;
      rest.remove_prefix(record.size);
    }
    // A record cut short by a crash, or damaged: the whole ones before it stay.
    if (!rest.empty() && ftruncate(fd.get(), static_cast<off_t>(segment.bytes)) != 0) return Errno("truncate", path);
    if (segment.lines == 0) {
      std::filesystem::remove(path, ec);
      it = segments_.erase(it);
      continue;
    }
    bytes_ += segment.bytes;
    total_lines_ += segment.lines;
    ++it;
  }
  return {};
}

void LogSpool::ReadHead() {
  head_ = segments_.empty() ? SpoolPosition{} : SpoolPosition{segments_.begin()->first, 0, 0};
  std::ifstream file(folder_ / "head");
  SpoolPosition saved;
  if (!(file >> saved.segment >> saved.offset >> saved.index)) return;
  auto it = segments_.find(saved.segment);
  if (it == segments_.end() || saved.offset > it->second.bytes || saved.index > it->second.lines) return;
  head_ = saved;
  // Segments before the saved head were confirmed and should have gone.
  while (segments_.begin()->first < head_.segment) DropOldestLocked();
}

void LogSpool::WriteHeadLocked() {
  last_head_write_ms_ = NowMs();
  const std::filesystem::path path = folder_ / "head", temporary = folder_ / "head.new";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << head_.segment << ' ' << head_.offset << ' ' << head_.index << '\n';
    if (!file) return;  // the next write tries again; meanwhile a restart repeats more lines
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
}

core::Error LogSpool::StartSegmentLocked() {
  const std::uint64_t number = std::max(segments_.empty() ? 0 : segments_.rbegin()->first, head_.segment) + 1;
  const std::filesystem::path path = SegmentPath(number);
  logging::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640));
  if (!fd) return Errno("create", path);
  write_fd_ = std::move(fd);
  writing_ = number;
  segments_[number] = {};
  if (head_ == SpoolPosition{} || !segments_.count(head_.segment)) head_ = NormalLocked(head_);
  return {};
}

std::uint64_t LogSpool::DropOldestLocked() {
  auto oldest = segments_.begin();
  const std::uint64_t number = oldest->first;
  const Segment segment = oldest->second;
  std::uint64_t unread = segment.lines;
  if (read_.segment == number) unread = segment.lines - std::min(segment.lines, read_.index);
  if (read_.segment > number) unread = 0;
  segments_.erase(oldest);
  bytes_ -= segment.bytes;
  total_lines_ -= segment.lines;
  std::error_code ec;
  std::filesystem::remove(SegmentPath(number), ec);
  const SpoolPosition first = segments_.empty() ? SpoolPosition{} : SpoolPosition{segments_.begin()->first, 0, 0};
  if (read_.segment <= number) read_ = first;
  if (head_.segment <= number) {
    head_ = first;
    RefreshOldestLocked();
  }
  return unread;
}

SpoolPosition LogSpool::NormalLocked(SpoolPosition at) const {
  auto it = segments_.lower_bound(at.segment);
  if (it == segments_.end()) return at;
  if (it->first != at.segment) return {it->first, 0, 0};
  if (at.offset < it->second.bytes || std::next(it) == segments_.end()) return at;
  return {std::next(it)->first, 0, 0};
}

LogSpool::Appended LogSpool::Append(std::string_view records, std::uint64_t lines) {
  Appended appended;
  std::unique_lock lock(mu_);
  // The oldest of the records themselves go when they alone exceed the bound.
  while (records.size() > limits_.max_bytes && lines > 0) {
    const Parsed first = ParseRecord(records);
    records.remove_prefix(first.size);
    --lines;
    ++appended.dropped_for_room;
  }
  for (;;) {
    if (bytes_ + records.size() <= limits_.max_bytes) break;
    if (segments_.size() == 1) {
      // Only the segment being written is left: a new one lets it go.
      if (core::Error err = StartSegmentLocked()) return {appended.dropped_for_room, lines, err};
    }
    appended.dropped_for_room += DropOldestLocked();
  }
  if (lines == 0) {
    PublishFiguresLocked();
    return appended;
  }
  if (segments_.at(writing_).bytes >= limits_.segment_bytes) {
    if (core::Error err = StartSegmentLocked()) return {appended.dropped_for_room, lines, err};
  }
  const std::uint64_t segment = writing_;
  const std::uint64_t before = segments_.at(segment).bytes;
  const bool was_empty = LinesLocked() == 0;
  lock.unlock();
  // Written outside the lock: the shipping thread reads only up to the
  // whole records counted below.
  core::Error err = logging::WriteAll(write_fd_.get(), records, "log spool " + SegmentPath(segment).string());
  lock.lock();
  if (err) {
    // Whatever part was written goes, so that later records follow whole ones.
    if (ftruncate(write_fd_.get(), static_cast<off_t>(before)) != 0) StartSegmentLocked();
    appended.failed_lines = lines;
    appended.error = err;
    return appended;
  }
  auto it = segments_.find(segment);
  if (it == segments_.end()) return appended;  // cannot happen: only the writer drops segments
  it->second.bytes += records.size();
  it->second.lines += lines;
  bytes_ += records.size();
  total_lines_ += lines;
  if (was_empty) {
    head_ = NormalLocked(head_);
    oldest_ms_ = ParseRecord(records).logged_ms;
  }
  PublishFiguresLocked();
  return appended;
}

core::Result<std::vector<SpooledLine>> LogSpool::Read(std::size_t max_lines, std::size_t max_bytes) {
  std::unique_lock lock(mu_);
  read_ = NormalLocked(read_);
  const SpoolPosition from = read_;
  auto it = segments_.find(from.segment);
  if (it == segments_.end() || from.offset >= it->second.bytes) return std::vector<SpooledLine>{};
  const std::uint64_t end = it->second.bytes;
  lock.unlock();

  const std::filesystem::path path = SegmentPath(from.segment);
  if (reading_ != from.segment || !read_fd_) {
    read_fd_ = logging::UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!read_fd_) return Errno("open", path);
    reading_ = from.segment;
  }
  const std::size_t span = static_cast<std::size_t>(std::min<std::uint64_t>(end - from.offset, max_bytes + kHeaderBytes));
  auto data = ReadAt(read_fd_.get(), from.offset, span, path);
  if (!data) return data.error();
  std::vector<SpooledLine> lines;
  SpoolPosition at = from;
  std::string_view rest = *data;
  std::size_t body_bytes = 0;
  while (lines.size() < max_lines && at.offset < end) {
    Parsed record = ParseRecord(rest);
    std::string whole;
    if (record.kind == Parsed::Kind::kShort && lines.empty() && at.offset + record.size <= end) {
      // A line longer than the read: read it alone, whole.
      auto more = ReadAt(read_fd_.get(), at.offset, record.size, path);
      if (!more) return more.error();
      whole = std::move(*more);
      record = ParseRecord(whole);
    }
    if (record.kind == Parsed::Kind::kShort) break;
    if (record.kind == Parsed::Kind::kDamaged) {
      // Damaged since it was written: the rest of the segment cannot be told apart.
      at = {from.segment, end, at.index};
      break;
    }
    if (!lines.empty() && body_bytes + record.body.size() > max_bytes) break;
    body_bytes += record.body.size();
    const SpoolPosition next{at.segment, at.offset + record.size, at.index + 1};
    lines.push_back({at, next, record.logged_ms, std::string(record.body)});
    at = next;
    if (whole.empty()) rest.remove_prefix(record.size);
    else rest = {};
  }
  lock.lock();
  // A segment dropped for room meanwhile: its lines were counted as dropped.
  if (!segments_.count(from.segment)) return std::vector<SpooledLine>{};
  if (read_ == from) read_ = at;
  return lines;
}

bool LogSpool::HasUnread() const {
  std::lock_guard lock(mu_);
  const SpoolPosition at = NormalLocked(read_);
  auto it = segments_.find(at.segment);
  return it != segments_.end() && at.offset < it->second.bytes;
}

void LogSpool::Rewind(SpoolPosition at) {
  std::lock_guard lock(mu_);
  read_ = segments_.count(at.segment) ? at : head_;
}

bool LogSpool::Holds(SpoolPosition at) const {
  std::lock_guard lock(mu_);
  return segments_.count(at.segment) > 0;
}

void LogSpool::Release(SpoolPosition head) {
  std::lock_guard lock(mu_);
  if (!segments_.count(head.segment) || head < head_) return;  // dropped for room meanwhile
  head_ = NormalLocked(head);
  while (segments_.begin()->first < head_.segment) DropOldestLocked();
  RefreshOldestLocked();
  if (NowMs() - last_head_write_ms_ >= kHeadWriteInterval.count()) WriteHeadLocked();
  PublishFiguresLocked();
}

std::uint64_t LogSpool::LinesLocked() const {
  return total_lines_ - (segments_.count(head_.segment) ? head_.index : 0);
}

void LogSpool::SaveHead() {
  std::lock_guard lock(mu_);
  WriteHeadLocked();
}

std::uint64_t LogSpool::lines() const {
  std::lock_guard lock(mu_);
  return LinesLocked();
}

void LogSpool::RefreshOldestLocked() {
  oldest_ms_ = 0;
  auto it = segments_.find(head_.segment);
  if (it == segments_.end() || head_.offset >= it->second.bytes) return;
  char header[kHeaderBytes];
  logging::UniqueFd fd(open(SegmentPath(head_.segment).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd && pread(fd.get(), header, kHeaderBytes, static_cast<off_t>(head_.offset)) == kHeaderBytes) {
    std::memcpy(&oldest_ms_, header + 8, 8);
  }
}

void LogSpool::PublishFiguresLocked() {
  counts_->queued.store(static_cast<std::int64_t>(LinesLocked()));
  counts_->spool_bytes.store(static_cast<std::int64_t>(bytes_));
  counts_->oldest_line_ms.store(LinesLocked() > 0 ? oldest_ms_ : 0);
}

}  // namespace amqp
