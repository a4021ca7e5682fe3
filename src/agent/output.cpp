#include "src/agent/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillo::agent {
namespace {
// The history ring's first allocation; it grows to its bound as output comes.
constexpr std::size_t kHistoryInitialRoom = 16 * 1024;
}  // namespace

Output::Output(std::size_t pending_bound, std::size_t history_bytes, pty::OwnedFd notify)
    : pending_bound_(pending_bound),
      history_(std::min(kHistoryInitialRoom, history_bytes), history_bytes),
      notify_(std::move(notify)) {}

void Output::notify_locked() {
  arrived_.notify_all();
  if (armed_) {
    armed_ = false;
    std::uint64_t one = 1;
    (void)!::write(notify_.get(), &one, sizeof one);
  }
}

bool Output::wait_for_room() {
  std::unique_lock lock(mutex_);
  if (pending_bytes_ >= pending_bound_ && !room_stopped_) {
    room_waiting_ = true;
    room_.wait(lock, [this] { return pending_bytes_ < pending_bound_ || room_stopped_; });
    room_waiting_ = false;
  }
  return !room_stopped_;
}

void Output::accept(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  received_ += bytes.size();
  history_.append(bytes);
  pending_.emplace_back(bytes.begin(), bytes.end());
  pending_bytes_ += bytes.size();
  notify_locked();
}

void Output::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  parked_.store(true, std::memory_order_seq_cst);
  notify_locked();
}

void Output::stop_room() noexcept {
  {
    std::lock_guard lock(mutex_);
    room_stopped_ = true;
  }
  room_.notify_all();
}

bool Output::room_waiting() const noexcept {
  std::lock_guard lock(mutex_);
  return room_waiting_;
}

std::vector<std::uint8_t> Output::take(std::size_t max_bytes) {
  std::vector<std::uint8_t> out;
  bool had_room;
  {
    std::lock_guard lock(mutex_);
    had_room = pending_bytes_ < pending_bound_;
    out.reserve(std::min(pending_bytes_, max_bytes));
    while (!pending_.empty() && out.size() < max_bytes) {
      auto& front = pending_.front();
      std::size_t n = std::min(front.size() - pending_head_, max_bytes - out.size());
      auto first = front.begin() + static_cast<std::ptrdiff_t>(pending_head_);
      out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n));
      pending_head_ += n;
      pending_bytes_ -= n;
      if (pending_head_ == front.size()) {
        pending_.pop_front();
        pending_head_ = 0;
      }
    }
  }
  if (!had_room && !out.empty()) room_.notify_all();
  return out;
}

WaitEnd Output::wait(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  auto done = [this] { return pending_bytes_ > 0 || ended_ || woken_; };
  if (!done()) arrived_.wait_for(lock, timeout, done);
  if (pending_bytes_ > 0) return WaitEnd::kOutput;
  if (ended_) return WaitEnd::kEnded;
  if (woken_) {
    woken_ = false;
    return WaitEnd::kWoken;
  }
  return WaitEnd::kTimedOut;
}

void Output::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  notify_locked();
}

bool Output::ready_or_arm() {
  std::lock_guard lock(mutex_);
  if (pending_bytes_ > 0 || ended_ || woken_) {
    woken_ = false;
    return true;
  }
  armed_ = true;
  return false;
}

void Output::clear_notify() noexcept {
  std::uint64_t count;
  while (::read(notify_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

std::size_t Output::pending() const {
  std::lock_guard lock(mutex_);
  return pending_bytes_;
}

std::uint64_t Output::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool Output::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::uint64_t Output::history_lost() const {
  std::lock_guard lock(mutex_);
  return received_ - history_.size();
}

std::vector<std::uint8_t> Output::history(std::uint64_t* lost) const {
  std::lock_guard lock(mutex_);
  auto [first, second] = history_.segments();
  std::vector<std::uint8_t> out;
  out.reserve(first.size() + second.size());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  if (lost != nullptr) *lost = received_ - out.size();
  return out;
}

}  // namespace quillo::agent
