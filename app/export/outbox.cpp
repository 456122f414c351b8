/*
 * Keeps the message files on disk and an in-memory list of them in step, oldest first. load() has
 * to run before the first append(), as it makes the folder, rebuilds the list and sets the next
 * sequence number. The consumer then reads with front(), which leaves the message queued, and
 * calls pop() with its sequence number after delivery. Every removal goes through drop_front(), so
 * the list, the byte total and the folder change together.
 */
#include "outbox.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "atomic_file.h"
#include "json_utils.h"
#include "platform/fs.h"
#include "settings_file.h"

namespace {

// Largest message file read back; a result message is a few hundred bytes.
constexpr unsigned long long MAX_MESSAGE_FILE = 1024ULL * 1024;
constexpr std::size_t SEQ_DIGITS = 20;

}  // namespace

std::string outbox_file_name(std::uint64_t seq, std::int64_t queued_ms) {
  // 20 digits hold the largest 64-bit number, and the fixed width puts the dash where the parser
  // expects it. Number 42 queued at 1700000000000 gives "00000000000000000042-1700000000000.json".
  // A negative time would give a name the parser refuses.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%020" PRIu64 "-%" PRId64 ".json", seq, queued_ms);
  return buf;
}

bool parse_outbox_file_name(const std::string& name, std::uint64_t& seq, std::int64_t& queued_ms) {
  const std::string suffix = ".json";
  if (name.size() < SEQ_DIGITS + 2 + suffix.size() || name[SEQ_DIGITS] != '-') return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < SEQ_DIGITS; ++i) {
    const char ch = name[i];
    if (ch < '0' || ch > '9') return false;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, as 20 digits can exceed 64 bits: after 1844674407370955161 a last
    // digit of 5 still fits, a 6 is refused.
    if (s > (UINT64_MAX - digit) / 10) return false;
    s = s * 10 + digit;
  }
  std::int64_t ms = 0;
  const std::size_t end = name.size() - suffix.size();
  if (end == SEQ_DIGITS + 1 || end - SEQ_DIGITS - 1 > 18) return false;  // no digits, or more than fit
  for (std::size_t i = SEQ_DIGITS + 1; i < end; ++i) {
    const char ch = name[i];
    if (ch < '0' || ch > '9') return false;
    ms = ms * 10 + (ch - '0');
  }
  // Numbering starts at 1, so 0 is no message. The outputs are set only after every check has
  // passed.
  if (s == 0) return false;
  seq = s;
  queued_ms = ms;
  return true;
}

Outbox::Outbox(std::string dir, std::uint64_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {}

bool Outbox::load(std::string& error) {
  std::string reason;
  // The data folder itself is made by the first result otherwise.
  const std::size_t slash = dir_.rfind('/');
  if (slash != std::string::npos && slash > 0) platform::make_dir(dir_.substr(0, slash));
  if (platform::make_dir(dir_, &reason) == platform::MkdirResult::Failed) {
    error = dir_ + ": " + reason;
    return false;
  }
  std::vector<platform::DirEntry> listing;
  if (!platform::list_dir(dir_, listing)) {
    error = dir_ + ": cannot be read";
    return false;
  }
  entries_.clear();
  bytes_ = 0;
  for (const platform::DirEntry& e : listing) {
    const std::string path = dir_ + "/" + e.name;
    OutboxEntry entry;
    if (e.is_dir || e.is_symlink) continue;
    if (!parse_outbox_file_name(e.name, entry.seq, entry.queued_ms)) {
      if (is_temporary_name(e.name)) platform::remove_file(path);  // a write a killed run left
      continue;
    }
    std::string payload;
    if (read_settings_file(path, payload, MAX_MESSAGE_FILE) != ReadStatus::Ok) continue;
    entry.path = path;
    entry.bytes = payload.size();
    // The file name carries only number and time, so the ids used to name a dropped message are
    // read back from its text.
    json_get_string(payload, "result_id", entry.result_id);
    json_get_string(payload, "task_id", entry.task_id);
    entries_.push_back(std::move(entry));
  }
  // The listing's order is not relied on, and the sequence number decides rather than the time,
  // since the wall clock can be set back between two messages.
  std::sort(entries_.begin(), entries_.end(),
            [](const OutboxEntry& a, const OutboxEntry& b) { return a.seq < b.seq; });
  for (const OutboxEntry& e : entries_) bytes_ += e.bytes;
  next_seq_ = entries_.empty() ? 1 : entries_.back().seq + 1;
  return true;
}

// The list must not be empty. The entry is moved out first because its path and size are still
// needed after pop_front().
void Outbox::drop_front(std::vector<OutboxEntry>& dropped) {
  OutboxEntry e = std::move(entries_.front());
  entries_.pop_front();
  bytes_ -= e.bytes;
  platform::remove_file(e.path);
  dropped.push_back(std::move(e));
}

bool Outbox::append(const std::string& payload, const std::string& result_id, const std::string& task_id,
                    std::int64_t now_ms, std::vector<OutboxEntry>& dropped, std::string& error) {
  // The same limit applies when reading, so a larger file could be written but never read back.
  if (payload.size() > MAX_MESSAGE_FILE) {
    error = "message of " + std::to_string(payload.size()) + " bytes is larger than a result can be";
    return false;
  }
  OutboxEntry entry;
  entry.seq = next_seq_;
  entry.queued_ms = now_ms;
  entry.path = dir_ + "/" + outbox_file_name(entry.seq, now_ms);
  entry.result_id = result_id;
  entry.task_id = task_id;
  entry.bytes = payload.size();
  // Written before room is made, so a failed write costs no older message and uses up no sequence
  // number.
  if (!write_file_atomic(entry.path, payload, &error)) return false;
  ++next_seq_;
  while (!entries_.empty() && bytes_ + entry.bytes > max_bytes_) drop_front(dropped);
  bytes_ += entry.bytes;
  entries_.push_back(std::move(entry));
  return true;
}

std::optional<OutboxEntry> Outbox::front(std::string& payload, std::vector<OutboxEntry>& lost) {
  while (!entries_.empty()) {
    if (read_settings_file(entries_.front().path, payload, MAX_MESSAGE_FILE) == ReadStatus::Ok) {
      return entries_.front();
    }
    drop_front(lost);
  }
  return std::nullopt;
}

void Outbox::pop(std::uint64_t seq) {
  // An append() since front() may have dropped the message being published. If 7 was dropped and 8
  // is now the oldest, pop(7) must not remove 8, which is still undelivered.
  if (entries_.empty() || entries_.front().seq != seq) return;
  std::vector<OutboxEntry> gone;
  drop_front(gone);
}
