#pragma once
// The durable queue of result messages not yet acknowledged by the broker: one file per message in a
// folder under data/, named by its sequence number and the time it was queued. A message is written
// whole (temporary name, flushed, renamed) before anyone tries to publish it and removed only once the
// broker acknowledged it, so a broker outage, a killed service or a power cut loses none; after a
// restart the messages go out in the order they were queued.
//
// Bound: at most `max_bytes` of messages; a message that would pass it makes room by dropping the
// oldest ones, and append() names each dropped message. The caller (the exporter) guards an Outbox
// with its own lock; nothing here is thread-safe.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

struct OutboxEntry {
  std::uint64_t seq = 0;
  std::int64_t queued_ms = 0;  // wall-clock milliseconds since the epoch
  std::string path;
  std::string result_id;
  std::string task_id;
  std::size_t bytes = 0;
};

class Outbox {
 public:
  // The folder `dir` (made by load() when missing) holds at most `max_bytes` of messages.
  Outbox(std::string dir, std::uint64_t max_bytes);

  // Takes over what a previous run left: every whole message, in order; leftovers that are not whole
  // messages (temporaries of a killed write) are removed. False with `error` when the folder cannot be
  // made or read.
  bool load(std::string& error);
  // Queues `payload` (result id and task id for the console), written and flushed before it returns.
  // The messages dropped to stay within the bound are appended to `dropped`. False with `error` when the
  // file cannot be written (the message is then not queued).
  bool append(const std::string& payload, const std::string& result_id, const std::string& task_id,
              std::int64_t now_ms, std::vector<OutboxEntry>& dropped, std::string& error);
  // The oldest message and its bytes; empty when there is none (or its file can no longer be read,
  // then it is dropped and `lost` names it).
  std::optional<OutboxEntry> front(std::string& payload, std::vector<OutboxEntry>& lost);
  // Removes the message `seq` (acknowledged) if it is still the oldest.
  void pop(std::uint64_t seq);

  std::size_t size() const { return entries_.size(); }
  std::uint64_t bytes() const { return bytes_; }
  // When the oldest message was queued; 0 when there is none.
  std::int64_t oldest_ms() const { return entries_.empty() ? 0 : entries_.front().queued_ms; }
  const std::string& dir() const { return dir_; }

 private:
  void drop_front(std::vector<OutboxEntry>& dropped);

  std::string dir_;
  std::uint64_t max_bytes_;
  std::deque<OutboxEntry> entries_;
  std::uint64_t bytes_ = 0;
  std::uint64_t next_seq_ = 1;
};

// The name of a message's file: 20-digit sequence number, "-", milliseconds, ".json".
std::string outbox_file_name(std::uint64_t seq, std::int64_t queued_ms);
// Reads such a name back; false for any other name.
bool parse_outbox_file_name(const std::string& name, std::uint64_t& seq, std::int64_t& queued_ms);
