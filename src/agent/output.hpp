#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pty/owned_fd.hpp"
#include "src/agent/line_text.hpp"
#include "src/agent/recording.hpp"
#include "src/agent/screen.hpp"
#include "src/agent/text_ring.hpp"
#include "src/core/history.hpp"
#include "src/core/output_sink.hpp"

namespace quillo::agent {

// Most bytes of text a session holds for its calls before its reader stops
// reading the terminal: the program then blocks on its own writes, as it
// would on a terminal whose reader paused. Nothing is dropped.
inline constexpr std::size_t kDefaultPendingBound = 8 * 1024 * 1024;
// Bytes of text a session keeps for its history (the newest).
inline constexpr std::size_t kDefaultHistoryBytes = 4 * 1024 * 1024;
// Bytes of raw output a session keeps (the newest), as the reader took them.
inline constexpr std::size_t kDefaultRawHistoryBytes = 1024 * 1024;
// The terminal's answers to a program's queries (device attributes, cursor
// position ...) waiting to be written back while the program does not read
// its input; beyond it they are dropped and counted (nothing reads them).
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// Raw output the screen may lag behind (the screen thread brings it up to
// date; a look at the screen does it at once): at the bound the reader brings
// the screen up to date itself, a slice at a time, before it reads on, so a
// flood runs at the emulator's pace only beyond it.
inline constexpr std::size_t kMaxScreenBacklog = 16 * 1024 * 1024;
// The most of the backlog the screen is fed under one hold of its lock: a
// caller that looks at the screen waits for at most one slice the screen
// thread (the lowest priority, see ScreenWorker) is feeding.
inline constexpr std::size_t kScreenSliceBytes = 4096;

// What `Output::wait` ended on.
enum class WaitEnd { kOutput, kEnded, kWoken, kTimedOut };

struct OutputBounds {
  std::size_t pending = kDefaultPendingBound;
  std::size_t history = kDefaultHistoryBytes;
  std::size_t raw_history = kDefaultRawHistoryBytes;
  std::size_t screen_backlog = kMaxScreenBacklog;
};

// One session's output, shared by its reader thread (the writer of it) and
// the callers on any thread. Every raw byte the reader takes goes, in order,
// to the raw history, the terminal emulator (the screen a person sees) and
// the line text (the text the calls take), and is counted; the emulator's
// answers to queries go back to the program. All of it under one lock.
//
// What a program draws on the alternate screen (vim, less, htop) is a screen,
// not lines: its line text goes straight to the history, and a call shows the
// screen instead (see Session); the text made before it went there, and after
// it came back, is the calls' as usual.
class Output : public std::enable_shared_from_this<Output> {
 public:
  // `notify` is written (an eventfd's 1) whenever a waiter may go on. Every
  // raw byte also goes to `recording`, if any, after the rest.
  Output(OutputBounds bounds, std::unique_ptr<Screen> screen, LineText text, pty::OwnedFd notify,
         std::shared_ptr<Recording> recording = nullptr);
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

  // ---- the terminal's answers, written back by whoever holds the writer
  std::string take_answers();
  std::uint64_t answers_dropped() const;

  // ---- the callers' side
  // Takes all the text made since the last take; it joins the history.
  std::string take_text();
  // Waits until output came that no wait has seen yet, the reader has ended,
  // `wake()` was called or `timeout` passed, whichever comes first.
  WaitEnd wait(std::chrono::nanoseconds timeout);
  // Ends the current wait (and the next, if none runs now).
  void wake();
  // Whether a wait would end at once; when not, the notify descriptor will be
  // written as soon as it would (for a caller that polls it instead).
  bool ready_or_arm();
  void clear_notify() noexcept;
  int notify_fd() const noexcept { return notify_.get(); }

  std::size_t pending() const;
  // Raw output the screen has not been fed yet.
  std::size_t screen_backlog() const;
  std::uint64_t received() const;
  bool ended() const;
  bool parked() const noexcept { return parked_.load(std::memory_order_seq_cst); }
  // The text history (what the calls took), oldest first, and what it lost.
  std::string history(std::uint64_t* lost_chars) const;
  std::uint64_t history_lost() const;
  // The raw history, oldest first, and how many bytes it no longer holds.
  std::vector<std::uint8_t> raw_history(std::uint64_t* lost) const;

  // ---- the screen: each look brings it up to date first
  ScreenSnapshot snapshot(std::size_t scrollback_lines);
  std::vector<std::vector<StyledRun>> styled();
  std::uint64_t screen_changes();
  // The row the cursor is on, as shown (the last line of a progress display).
  std::string cursor_line();
  // Whether the program is on the alternate screen now, as its output says
  // (the screen agrees once it is up to date).
  bool alternate_screen() const;
  // How many redraws on the main screen (the cursor sent to the first row,
  // or the whole screen erased: top's frames, `clear`) the text taken so far
  // holds; a call that took one, and whose program's drawing still shows
  // (redraw_shown), shows the screen rather than the lines.
  std::uint64_t redraws_taken() const;
  bool redraw_shown();
  std::expected<void, SizeError> resize(int rows, int cols);
  // Runs `encode` on the screen (the key encoder reads its modes).
  template <class F>
  auto with_screen(F&& encode) {
    drain_screen();
    std::lock_guard lock(screen_mutex_);
    return encode(*screen_);
  }
  // Feeds the screen what it has not seen yet (its answers put aside for
  // the program), a slice at a time: a caller about to look at the screen.
  void drain_screen();
  // The same for the screen thread, which stops as soon as a caller drains
  // (it would only hold the screen's lock from it, at its low priority).
  void catch_up_screen();
  // Who writes the terminal's answers to the program once a drain made some.
  void set_answer_sink(std::function<void()> sink);

 private:
  void notify_locked();
  std::size_t backlog_bytes_locked() const { return backlog_.size() - backlog_fed_; }
  // Feeds the screen the next slice of its backlog; false when there was
  // none. Sets `answered` when the screen made answers for the program.
  bool feed_screen_slice(bool& answered);
  void send_answers();
  // Feeds one piece to the line text (what is drawn on the alternate screen
  // goes to the history only), and notes a switch of screens.
  void feed_text_locked(std::span<const std::uint8_t> piece);

  mutable std::mutex mutex_;  // everything below but the screen
  std::mutex screen_mutex_;   // screen_; taken before mutex_, never after it
  std::mutex sink_mutex_;     // answer_sink_
  std::function<void()> answer_sink_;
  std::condition_variable arrived_;
  std::condition_variable room_;
  const OutputBounds bounds_;
  std::unique_ptr<Screen> screen_;
  LineText text_;
  // Text made on the main screen before the program went to the alternate
  // one, kept for the calls while what it draws there goes to the history.
  std::string staged_;
  std::size_t text_pending_ = 0;  // staged_ and text_.pending_bytes(), as of the last change
  TextRing history_;
  ByteRing raw_history_;
  std::string answers_;
  std::uint64_t answers_dropped_ = 0;
  std::vector<std::uint8_t> backlog_;  // raw output, from backlog_fed_ on not seen by the screen
  std::size_t backlog_fed_ = 0;
  std::atomic<int> draining_{0};  // callers in drain_screen()
  bool scheduled_ = false;             // the screen thread has it in its queue
  bool alternate_ = false;             // as the output's switches say
  std::uint64_t redraws_fed_ = 0;      // main-screen redraws in the text made
  std::uint64_t redraws_taken_ = 0;    // ... and in the text taken
  std::uint64_t received_ = 0;
  std::uint64_t seen_ = 0;  // received_ when a wait last ended
  bool ended_ = false;
  bool woken_ = false;
  bool armed_ = false;
  bool room_stopped_ = false;
  bool room_waiting_ = false;
  std::atomic<bool> parked_{false};
  pty::OwnedFd notify_;
  // Set before the reader starts, never changed: read without the lock.
  const std::shared_ptr<Recording> recording_;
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
