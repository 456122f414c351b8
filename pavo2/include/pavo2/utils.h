#pragma once
// Byte-order helpers for the device's big-endian wire formats, and the bounded blocking queue that
// carries decoded data from the receive thread to its consumers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace pavo2 {

inline constexpr double PI = 3.141592653589793;

// The steady clock in whole microseconds: the time base of received bytes and of scan line stamps.
inline std::int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads and writes go through byte pointers, so fields need not be aligned.
inline std::uint16_t UInt16Val2HostOrder(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

inline std::uint32_t UInt32Val2HostOrder(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

inline std::uint64_t UInt64Val2HostOrder(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return (std::uint64_t{UInt32Val2HostOrder(b)} << 32) | UInt32Val2HostOrder(b + 4);
}

inline std::int64_t Int64Val2HostOrder(const void* p) {
  return static_cast<std::int64_t>(UInt64Val2HostOrder(p));
}

inline void UInt16Val2BigOrder(std::uint16_t v, void* p) {
  auto* b = static_cast<std::uint8_t*>(p);
  b[0] = static_cast<std::uint8_t>(v >> 8);
  b[1] = static_cast<std::uint8_t>(v);
}

inline void UInt32Val2BigOrder(std::uint32_t v, void* p) {
  auto* b = static_cast<std::uint8_t*>(p);
  b[0] = static_cast<std::uint8_t>(v >> 24);
  b[1] = static_cast<std::uint8_t>(v >> 16);
  b[2] = static_cast<std::uint8_t>(v >> 8);
  b[3] = static_cast<std::uint8_t>(v);
}

// A FIFO between threads.
//
// Producers: the transport's receive thread (through the parsers); it never blocks on a slow consumer.
// Consumers: application threads, one at a time for the scan queue.
// Full (capacity reached, capacity 0 = unbounded): the oldest item is dropped, so the newest survive.
// Shutdown: stopQueue() wakes every waiting consumer; their dequeue returns false, the queue is
// emptied and later items are refused.
template <typename T>
class SynchronizedQueue {
 public:
  explicit SynchronizedQueue(std::size_t max_size) : m_max_size(max_size) {}
  SynchronizedQueue(const SynchronizedQueue&) = delete;
  SynchronizedQueue& operator=(const SynchronizedQueue&) = delete;

  void enqueue(const T& item) { push(T(item)); }
  void enqueue(T&& item) { push(std::move(item)); }

  // Takes the oldest item into `out`, waiting up to `time_out` ms for one (0 = no limit). A wake-up
  // that finds the queue still empty waits the full time again. False on time-out or after
  // stopQueue(); `out` is then untouched.
  bool dequeue(T& out, std::uint16_t time_out) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_queue.empty() && !m_request_to_end) {
      if (time_out == 0) {
        m_cond.wait(lock);
      } else if (m_cond.wait_for(lock, std::chrono::milliseconds(time_out)) == std::cv_status::timeout &&
                 m_queue.empty() && !m_request_to_end) {
        return false;
      }
    }
    if (m_request_to_end) {
      m_enqueue_data = false;
      m_queue.clear();
      return false;
    }
    out = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
  }

  // Takes the oldest item without waiting.
  bool tryDequeue(T& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty() || m_request_to_end) return false;
    out = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
  }

  // Ends the queue: waiting and later consumers get false, producers are ignored.
  void stopQueue() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_request_to_end = true;
      m_enqueue_data = false;
    }
    m_cond.notify_all();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
  }

  bool isEmpty() const { return size() == 0; }

  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
  }

 private:
  void push(T&& item) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_enqueue_data) return;
      if (m_max_size != 0 && m_queue.size() >= m_max_size) m_queue.pop_front();
      m_queue.push_back(std::move(item));
    }
    m_cond.notify_one();
  }

  std::size_t m_max_size;
  std::deque<T> m_queue;
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_request_to_end = false;
  bool m_enqueue_data = true;
};

}  // namespace pavo2
