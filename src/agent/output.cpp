/*
 * Holds one session's output. The reader's `accept` works under `mutex_`: it stores each chunk in
 * the raw history and the screen backlog, cuts it at alternate-screen switches for the line text,
 * and wakes any waiters. The screen itself is fed later, a slice at a time, under `screen_mutex_`,
 * which is always taken before `mutex_`. Callers take text with `take_text`, which frees room for
 * `wait_for_room`, and they wait through `wait` or `ready_or_arm`, comparing `seen_` with
 * `received_`. Every look at the screen drains the backlog first, and the screen's answers gather
 * in `answers_` for the answer sink.
 */
#include "src/agent/output.hpp"

#include "src/agent/screen_worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillo::agent {
namespace {
// The raw history ring's first allocation; it grows to its bound as output comes.
constexpr std::size_t kRawHistoryInitialRoom = 16 * 1024;

// Where the alternate screen is entered or left (xterm's DECSET/DECRST 47,
// 1047 and 1049): the next such sequence at or after `from`, or npos.
std::size_t alternate_switch(std::span<const std::uint8_t> bytes, std::size_t from) {
  static constexpr std::string_view kSwitches[] = {"\x1b[?1049", "\x1b[?1047", "\x1b[?47"};
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t found = std::string_view::npos;
  // Taking the smallest position gives the earliest switch of any kind; npos is the largest value,
  // so a prefix that is not found never wins.
  for (auto sw : kSwitches) found = std::min(found, text.find(sw, from));
  return found;
}

}  // namespace

// The raw ring starts at the smaller of 16 KiB and its bound, so the default 1 MiB bound starts
// with 16 KiB.
Output::Output(OutputBounds bounds, std::unique_ptr<Screen> screen, LineText text,
               pty::OwnedFd notify, std::shared_ptr<Recording> recording)
    : bounds_(bounds),
      screen_(std::move(screen)),
      text_(std::move(text)),
      history_(bounds.history),
      raw_history_(std::min(kRawHistoryInitialRoom, bounds.raw_history), bounds.raw_history),
      notify_(std::move(notify)),
      recording_(std::move(recording)) {}

// The descriptor is written only once per arming by `ready_or_arm`; clearing `armed_` keeps a
// burst of output from writing it again before the next arm.
void Output::notify_locked() {
  arrived_.notify_all();
  if (armed_) {
    armed_ = false;
    std::uint64_t one = 1;
    (void)!::write(notify_.get(), &one, sizeof one);
  }
}

// Returns false once `stop_room` was called; otherwise it loops until the backlog is under its
// bound and the pending text is under its own.
bool Output::wait_for_room() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (room_stopped_) return false;
    if (backlog_bytes_locked() >= bounds_.screen_backlog) {
      // The screen is a whole bound behind: the reader feeds it a slice
      // itself, at its own priority, rather than wait for the screen thread.
      lock.unlock();
      bool answered = false;
      feed_screen_slice(answered);
      if (answered) send_answers();
      lock.lock();
      continue;
    }
    if (text_pending_ < bounds_.pending) return true;
    room_waiting_ = true;
    room_.wait(lock, [this] { return text_pending_ < bounds_.pending || room_stopped_; });
    room_waiting_ = false;
  }
}

void Output::feed_text_locked(std::span<const std::uint8_t> piece) {
  const bool was_alternate = alternate_;
  std::string_view text(reinterpret_cast<const char*>(piece.data()), piece.size());
  // `accept` passes each switch as its own piece, so the piece's last byte is the switch's final
  // byte: 'h' enters the alternate screen and 'l' leaves it.
  if (alternate_switch(piece, 0) == 0 && !text.empty()) {
    alternate_ = text.back() == 'h';
  } else if (text.starts_with("\x1b""c")) {
    alternate_ = false;  // a full reset
  }
  // `was_alternate` also covers the piece that leaves, so the leave sequence's own text goes to
  // the history.
  if (was_alternate || alternate_) {
    // A screen's drawing: the text the calls have not taken yet stays theirs,
    // what this piece makes goes to the history only.
    std::string before = text_.take();
    // The untaken text joins the history now and waits in `staged_` for the calls, because
    // `take_text` adds only `text_`'s fresh text to the history.
    history_.append(before);
    staged_ += before;
    text_.feed(piece);
    history_.append(text_.take());
  } else {
    // Redraws are counted only on the main screen, which is what `redraws_taken` compares against.
    const std::uint64_t before = text_.redraws();
    text_.feed(piece);
    redraws_fed_ += text_.redraws() - before;
  }
}

void Output::accept(std::span<const std::uint8_t> bytes) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    received_ += bytes.size();
    raw_history_.append(bytes);
    backlog_.insert(backlog_.end(), bytes.begin(), bytes.end());
    // The screen thread is queued once, until `feed_screen_slice` has fed the whole backlog and
    // clears `scheduled_`.
    if (!scheduled_) scheduled_ = schedule = true;
    // Pieces that end before each switch of the screen and right after it,
    // so that what is drawn on the alternate screen is told apart.
    std::size_t start = 0;
    // For "ab\x1b[?1049hcd", "ab" goes first, then the switch from index 2 through 'h' at index 9,
    // then "cd".
    while (start < bytes.size()) {
      std::size_t at = alternate_switch(bytes, start);
      if (at == std::string_view::npos || at >= bytes.size()) {
        feed_text_locked(bytes.subspan(start));
        break;
      }
      if (at > start) feed_text_locked(bytes.subspan(start, at - start));
      // The switch itself ends at its final byte (h or l).
      std::size_t end = at + 1;
      while (end < bytes.size() && bytes[end] != 'h' && bytes[end] != 'l') ++end;
      // If no final 'h' or 'l' is present, the switch piece runs to the end of the chunk.
      end = std::min(bytes.size(), end + 1);
      feed_text_locked(bytes.subspan(at, end - at));
      start = end;
    }
    text_pending_ = staged_.size() + text_.pending_bytes();
    notify_locked();
  }
  // Done outside the lock; `shared_from_this` requires that this Output is owned by a
  // `shared_ptr`.
  if (schedule) ScreenWorker::get().schedule(shared_from_this());
  // Outside the lock: the callers need not wait for the file. Only the reader
  // calls accept, so the recording has the output in its order.
  if (recording_) recording_->output(bytes);
}

bool Output::feed_screen_slice(bool& answered) {
  std::lock_guard screen_lock(screen_mutex_);
  std::uint8_t slice[kScreenSliceBytes];
  std::size_t size;
  {
    std::lock_guard lock(mutex_);
    // The slice is copied out under `mutex_`, so the screen is fed without it and `accept` can go
    // on meanwhile.
    size = std::min(kScreenSliceBytes, backlog_bytes_locked());
    std::copy_n(backlog_.begin() + static_cast<std::ptrdiff_t>(backlog_fed_), size, slice);
    backlog_fed_ += size;
    if (backlog_fed_ == backlog_.size()) {
      // All fed: the next output schedules the screen thread again.
      backlog_.clear();
      backlog_fed_ = 0;
      scheduled_ = false;
    }
  }
  if (size == 0) return false;
  // The screen stops at a query whose answer would pass its bound; the
  // answers go to answers_ and it goes on.
  std::span<const std::uint8_t> rest(slice, size);
  // The screen may consume only part of the slice when it stops at a query, so the loop continues
  // from where it stopped.
  while (!rest.empty()) {
    std::size_t fed = screen_->feed(rest);
    std::string answers = screen_->take_replies();
    if (!answers.empty()) {
      std::lock_guard lock(mutex_);
      // With 65,000 bytes already queued and 1,000 new ones, room is 65,536 − 65,000 = 536, and
      // 464 bytes are counted as dropped.
      std::size_t room = kMaxAnswerBytes - std::min(kMaxAnswerBytes, answers_.size());
      if (answers.size() > room) {
        answers_dropped_ += answers.size() - room;
        answers.resize(room);
      }
      answers_ += answers;
      answered = true;
    }
    rest = rest.subspan(fed);
  }
  return true;
}

void Output::send_answers() {
  // Runs after the slice has been fed, with neither `mutex_` nor `screen_mutex_` held.
  std::lock_guard lock(sink_mutex_);
  if (answer_sink_) answer_sink_();
}

void Output::drain_screen() {
  // While the count is above zero, `catch_up_screen` stops after its current slice and leaves the
  // screen's lock to this caller.
  draining_.fetch_add(1, std::memory_order_relaxed);
  bool answered = false;
  while (feed_screen_slice(answered)) {
  }
  draining_.fetch_sub(1, std::memory_order_relaxed);
  if (answered) send_answers();
}

void Output::catch_up_screen() {
  bool answered = false;
  while (draining_.load(std::memory_order_relaxed) == 0 && feed_screen_slice(answered)) {
  }
  if (answered) send_answers();
}

void Output::set_answer_sink(std::function<void()> sink) {
  std::lock_guard lock(sink_mutex_);
  answer_sink_ = std::move(sink);
}

void Output::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // Ending also marks the reader as parked, whatever it last reported.
    parked_.store(true, std::memory_order_seq_cst);
    notify_locked();
  }
  if (recording_) recording_->output_ended();
}

void Output::stop_room() noexcept {
  {
    std::lock_guard lock(mutex_);
    room_stopped_ = true;
  }
  // The notification comes after the lock is released, and the flag stays set, so every later
  // `wait_for_room` returns false at once.
  room_.notify_all();
}

bool Output::room_waiting() const noexcept {
  std::lock_guard lock(mutex_);
  return room_waiting_;
}

std::string Output::take_answers() {
  std::lock_guard lock(mutex_);
  return std::exchange(answers_, {});
}

std::uint64_t Output::answers_dropped() const {
  std::lock_guard lock(mutex_);
  return answers_dropped_;
}

std::string Output::take_text() {
  std::string text;
  bool had_room;
  {
    std::lock_guard lock(mutex_);
    // The room is signalled only if the reader could have been blocked, which means the pending
    // text was at or over its bound.
    had_room = text_pending_ < bounds_.pending;
    std::string fresh = text_.take();
    history_.append(fresh);
    // Text from before an alternate screen comes first, followed by what the line text made since.
    text = std::exchange(staged_, {}) + fresh;
    text_pending_ = 0;
    redraws_taken_ = redraws_fed_;
  }
  if (!had_room) room_.notify_all();
  return text;
}

WaitEnd Output::wait(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // Output wins over end and wake. `woken_` is cleared only when a wait actually returns on it.
  auto done = [this] { return received_ > seen_ || ended_ || woken_; };
  if (!done()) arrived_.wait_for(lock, timeout, done);
  if (received_ > seen_) {
    seen_ = received_;
    return WaitEnd::kOutput;
  }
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
  // Consumes the same state a `wait` would, so a following `wait` does not end again on the same
  // output.
  if (received_ > seen_ || ended_ || woken_) {
    seen_ = received_;
    woken_ = false;
    return true;
  }
  armed_ = true;
  return false;
}

void Output::clear_notify() noexcept {
  std::uint64_t count;
  // Reads the eventfd's counter to reset it, retrying only on EINTR.
  while (::read(notify_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

std::size_t Output::pending() const {
  std::lock_guard lock(mutex_);
  return text_pending_;
}

std::size_t Output::screen_backlog() const {
  std::lock_guard lock(mutex_);
  return backlog_bytes_locked();
}

std::uint64_t Output::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool Output::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::string Output::history(std::uint64_t* lost_chars) const {
  std::lock_guard lock(mutex_);
  if (lost_chars != nullptr) *lost_chars = history_.lost_chars();
  return history_.text();
}

std::uint64_t Output::history_lost() const {
  std::lock_guard lock(mutex_);
  return history_.lost_chars();
}

std::vector<std::uint8_t> Output::raw_history(std::uint64_t* lost) const {
  std::lock_guard lock(mutex_);
  auto [first, second] = raw_history_.segments();
  std::vector<std::uint8_t> out;
  out.reserve(first.size() + second.size());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  // Bytes received but no longer held by the ring count as lost.
  if (lost != nullptr) *lost = received_ - out.size();
  return out;
}

ScreenSnapshot Output::snapshot(std::size_t scrollback_lines) {
  // The backlog is drained before the screen's lock is taken, so the snapshot includes all output
  // received so far.
  drain_screen();
  std::lock_guard lock(screen_mutex_);
  return screen_->snapshot(scrollback_lines);
}

std::vector<std::vector<StyledRun>> Output::styled() {
  drain_screen();
  std::lock_guard lock(screen_mutex_);
  return screen_->styled();
}

std::uint64_t Output::screen_changes() {
  drain_screen();
  std::lock_guard lock(screen_mutex_);
  return screen_->change_count();
}

std::string Output::cursor_line() {
  ScreenSnapshot shot = snapshot(0);
  // A cursor row outside the snapshot's lines yields an empty string.
  if (shot.cursor_row < 0 || static_cast<std::size_t>(shot.cursor_row) >= shot.lines.size()) {
    return {};
  }
  return shot.lines[static_cast<std::size_t>(shot.cursor_row)];
}

bool Output::alternate_screen() const {
  std::lock_guard lock(mutex_);
  return alternate_;
}

std::uint64_t Output::redraws_taken() const {
  std::lock_guard lock(mutex_);
  return redraws_taken_;
}

bool Output::redraw_shown() {
  drain_screen();
  std::lock_guard lock(screen_mutex_);
  return screen_->redraw_shown();
}

std::expected<void, SizeError> Output::resize(int rows, int cols) {
  // Sizes are checked before any draining, so a bad size changes nothing.
  if (auto checked = check_rows(rows); !checked) return checked;
  if (auto checked = check_cols(cols); !checked) return checked;
  drain_screen();
  std::lock_guard screen_lock(screen_mutex_);
  // The screen is resized before the line text, with `screen_mutex_` held and then `mutex_`,
  // keeping the lock order.
  if (auto done = screen_->resize(rows, cols); !done) return done;
  std::lock_guard lock(mutex_);
  return text_.resize(cols);
}

}  // namespace quillo::agent
