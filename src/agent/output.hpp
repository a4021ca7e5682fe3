#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pty/owned_fd.hpp"
#include "src/core/history.hpp"
#include "src/core/output_sink.hpp"

namespace quillo::agent {

// Most raw bytes of output a session holds for its calls before its reader
// stops reading the terminal: the program then blocks on its own writes, as
// it would on a terminal whose reader paused. Nothing is dropped.
inline constexpr std::size_t kDefaultPendingBound = 8 * 1024 * 1024;
// Raw bytes of output a session keeps for its history (the newest).
inline constexpr std::size_t kDefaultHistoryBytes = 4 * 1024 * 1024;

// What `Output::wait` ended on.
enum class WaitEnd { kOutput, kEnded, kWoken, kTimedOut };

// One session's output, shared by its reader thread (the writer of it) and
// the callers on any thread. Every raw byte the reader takes goes, in order,
// to the history ring, the bytes pending for the calls, and the counts.
class Output {
 public:
  // `notify` is written (an eventfd's 1) whenever a waiter may go on.
  Output(std::size_t pending_bound, std::size_t history_bytes, pty::OwnedFd notify);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // ---- the reader's side (see OutputSink)
  bool wait_for_room();
  void accept(std::span<const std::uint8_t> bytes);
  void set_parked(bool resting) noexcept { parked_.store(resting, std::memory_order_seq_cst); }
  // The reader has ended: no more output comes.
  void end();
  // Ends a wait for room at once, and every later one.
  void stop_room() noexcept;
  bool room_waiting() const noexcept;

  // ---- the callers' side
  // Takes up to `max_bytes` of the pending raw output, oldest first.
  std::vector<std::uint8_t> take(std::size_t max_bytes);
  // Waits until output is pending, the reader has ended, `wake()` was called
  // or `timeout` passed, whichever comes first.
  WaitEnd wait(std::chrono::nanoseconds timeout);
  // Ends the current wait (and the next, if none runs now).
  void wake();
  // Whether a wait would end at once; when not, the notify descriptor will be
  // written as soon as it would (for a caller that polls it instead).
  bool ready_or_arm();
  void clear_notify() noexcept;
  int notify_fd() const noexcept { return notify_.get(); }

  std::size_t pending() const;
  std::uint64_t received() const;
  bool ended() const;
  bool parked() const noexcept { return parked_.load(std::memory_order_seq_cst); }
  // The raw history, oldest first, and how many bytes it no longer holds.
  std::vector<std::uint8_t> history(std::uint64_t* lost) const;
  // How many bytes of output the history no longer holds.
  std::uint64_t history_lost() const;

 private:
  void notify_locked();

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable room_;
  // The output not taken yet, one chunk a read (no copy grows to twice its
  // size): the bound counts what it holds.
  std::deque<std::vector<std::uint8_t>> pending_;
  std::size_t pending_head_ = 0;  // bytes of pending_.front() already taken
  std::size_t pending_bytes_ = 0;  // bytes pending in all
  const std::size_t pending_bound_;
  ByteRing history_;
  std::uint64_t received_ = 0;
  bool ended_ = false;
  bool woken_ = false;
  bool armed_ = false;
  bool room_stopped_ = false;
  bool room_waiting_ = false;
  std::atomic<bool> parked_{false};
  pty::OwnedFd notify_;
};

// The reader thread's handle on an Output.
class OutputFeed final : public OutputSink {
 public:
  explicit OutputFeed(std::shared_ptr<Output> output) : output_(std::move(output)) {}
  ~OutputFeed() override { output_->end(); }
  bool wait_for_room() override { return output_->wait_for_room(); }
  bool accept(std::span<const std::uint8_t> bytes) override {
    output_->accept(bytes);
    return true;
  }
  void parked(bool resting) noexcept override { output_->set_parked(resting); }

 private:
  std::shared_ptr<Output> output_;
};

class OutputRoomStopper final : public RoomStopper {
 public:
  explicit OutputRoomStopper(std::shared_ptr<Output> output) : output_(std::move(output)) {}
  void stop() noexcept override { output_->stop_room(); }
  bool waiting() const noexcept override { return output_->room_waiting(); }

 private:
  std::shared_ptr<Output> output_;
};

}  // namespace quillo::agent
