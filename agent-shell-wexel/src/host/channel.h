#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

/// A small unbounded channel between one sending and one receiving thread. Either side
/// can hang up: the receiver sees "closed" once the sender has gone and the queue is
/// empty, and sends after the receiver has gone are dropped.
template <class T>
class Channel {
 public:
  enum class Status { value, timeout, closed };
  struct Received {
    Status status;
    std::optional<T> value;
  };

  void send(T value) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return;
    queue_.push_back(std::move(value));
    ready_.notify_one();
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    ready_.notify_one();
  }

  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
  }

  /// Waits up to `timeout` for a value; a value already queued wins over "closed".
  Received receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || sender_gone_; });
    if (!queue_.empty()) {
      Received received{Status::value, std::move(queue_.front())};
      queue_.pop_front();
      return received;
    }
    return {sender_gone_ ? Status::closed : Status::timeout, std::nullopt};
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};
