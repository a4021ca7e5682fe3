/*
 * Writes a session to an asciicast version 2 file, one JSON line per event. `create` opens the
 * file exclusively and writes the header. Each event is built in `line_` by `begin_line_locked` or
 * `begin_event_locked`, gets its text, and is passed to `put_event_locked`, which checks the bound
 * and hands the whole line to `put_locked`. A bound overrun or a failed write goes through
 * `stop_locked`, which resets `fd_`, so `writing_locked` turns false and every later event is
 * dropped. Public methods take `mutex_` and then call only the `_locked` helpers.
 */
#include "src/agent/recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

namespace quillo::agent {
namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(int err) {
  return std::strerror(err);
}

// Seconds since the start, as the events' first field: microseconds, as
// asciinema writes them.
void append_seconds(std::string& out, Clock::duration elapsed) {
  // The time is split into whole seconds and a six-digit fraction. For example, 2003000 µs gives
  // "2" and then "003000", so the result is "2.003000".
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  char digits[32];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, micros / 1'000'000);
  out.append(digits, end);
  char fraction[8];
  long long rest = micros % 1'000'000;
  // The fraction is filled from right to left, so leading zeros are kept: a remainder of 3000
  // becomes "003000".
  for (int i = 5; i >= 0; --i, rest /= 10) fraction[i] = static_cast<char>('0' + rest % 10);
  out += '.';
  out.append(fraction, 6);
}

std::string header_line(const RecordingHeader& header, std::time_t timestamp) {
  std::string line = "{\"version\": 2, \"width\": " + std::to_string(header.cols) +
                     ", \"height\": " + std::to_string(header.rows) +
                     ", \"timestamp\": " + std::to_string(timestamp) +
                     ", \"command\": " + json_string(header.command, kMaxHeaderTextBytes) +
                     ", \"title\": " + json_string(header.title, kMaxHeaderTextBytes);
  // The env object is left out entirely when TERM is not known.
  if (!header.term.empty()) {
    line += ", \"env\": {\"TERM\": " + json_string(header.term, kMaxHeaderTextBytes) + "}";
  }
  line += "}\n";
  return line;
}

// Why `path` cannot be created, in words a person acts on.
std::string refusal(const std::string& path, int err) {
  std::string why;
  struct stat info{};
  // `O_EXCL` also fails with EEXIST on a symbolic link, so `lstat` tells the two cases apart.
  if (err == EEXIST && ::lstat(path.c_str(), &info) == 0) {
    why = S_ISLNK(info.st_mode) ? "it is a symbolic link" : "it exists already";
  } else if (err == ELOOP) {
    why = "it is a symbolic link";
  } else {
    why = os_error(err);
  }
  return "cannot record to " + path + ": " + why;
}

}  // namespace

std::string exit_marker_text(std::optional<int> wait_status) {
  // A status that is neither an exit nor a signal, such as a stop, reads the same as an unknown
  // status.
  if (!wait_status) return "exit (status unknown)";
  const int status = *wait_status;
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit (status unknown)";
}

Recording::Recording(std::string path, pty::OwnedFd fd, std::uint64_t max_bytes,
                     Clock::time_point start)
    : path_(std::move(path)), fd_(std::move(fd)), max_bytes_(max_bytes), start_(start) {}

std::expected<std::shared_ptr<Recording>, RecordingError> Recording::create(
    const std::string& path, const RecordingHeader& header, std::uint64_t max_bytes) {
  // The bound is checked before anything is created, so a rejected bound leaves no file behind.
  if (max_bytes < kMinRecordingBytes) {
    return std::unexpected(RecordingError{
        EINVAL, "a recording's bound must be at least " + std::to_string(kMinRecordingBytes) +
                    " bytes, got " + std::to_string(max_bytes)});
  }
  // An embedded NUL would make `c_str()` name a shorter path than the one in the message.
  if (path.empty() || path.find('\0') != std::string::npos) {
    return std::unexpected(RecordingError{EINVAL, "a recording's path must be a non-empty path"});
  }
  // Event times are counted from this instant, which is taken together with the header's
  // timestamp.
  const auto start = Clock::now();
  // The wall clock itself: time() may read a coarser clock, a tick behind.
  const std::time_t timestamp =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) {
    const int err = errno;
    return std::unexpected(RecordingError{err, refusal(path, err)});
  }
  auto lifted = pty::OwnedFd::lift_above_stdio(pty::OwnedFd(raw));
  if (!lifted) return std::unexpected(RecordingError{lifted.error(), refusal(path, lifted.error())});
  // The constructor is private, so `make_shared` cannot reach it.
  std::shared_ptr<Recording> recording(new Recording(path, std::move(*lifted), max_bytes, start));
  std::lock_guard lock(recording->mutex_);
  // The header goes through `put_locked` directly, so the bound is not checked for it;
  // `kMinRecordingBytes` is what makes it fit. `bytes_` counts it.
  if (auto written = recording->put_locked(header_line(header, timestamp)); !written) {
    return std::unexpected(RecordingError{written.error(), refusal(path, written.error())});
  }
  return recording;
}

void Recording::begin_line_locked() {
  line_.clear();
  line_ += '[';
  append_seconds(line_, Clock::now() - start_);
  line_ += ", ";
}

void Recording::begin_event_locked(char code) {
  begin_line_locked();
  line_ += '"';
  line_ += code;
  line_ += "\", \"";
}

void Recording::end_event_locked() {
  line_ += "\"]\n";
  put_event_locked();
}

void Recording::put_event_locked() {
  // For example, with a bound of 16384, 16300 bytes written and a 100-byte line, the total 16400
  // is over the bound and the recording stops.
  if (bytes_ + line_.size() > max_bytes_) {
    stop_locked("its bound of " + std::to_string(max_bytes_) + " bytes was reached");
  } else if (auto written = put_locked(line_); !written) {
    stop_locked("a write failed: " + os_error(written.error()));
  }
}

std::expected<void, int> Recording::put_locked(std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // EINTR is retried. A write that returns 0 counts as EIO, so the loop cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : EIO;
    // A part of a line would leave the file unreadable from there on.
    if (done > 0) (void)!::ftruncate(fd_.get(), static_cast<off_t>(bytes_));
    return std::unexpected(err);
  }
  bytes_ += line.size();
  return {};
}

void Recording::stop_locked(std::string reason) {
  stopped_ = std::move(reason);
  // The stop marker skips `put_event_locked`, so it is written even past the bound, up to
  // `kMaxStopMarkerBytes`.
  begin_line_locked();
  line_ += "\"m\", ";
  // The time takes at most 20 bytes: the rest is the reason's.
  line_ += json_string("recording stopped: " + stopped_, kMaxStopMarkerBytes - 32);
  line_ += "]\n";
  (void)put_locked(line_);
  fd_.reset();
}

void Recording::program_started() {
  std::lock_guard lock(mutex_);
  output_open_ = true;
  // This clears the exit state so the next program gets its own exit marker.
  exit_.reset();
  exit_written_ = false;
}

void Recording::output(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // The loop ends early if an event stops the recording part-way through.
  for (std::size_t at = 0; at < bytes.size() && writing_locked(); at += kMaxEventBytes) {
    begin_event_locked('o');
    const std::size_t text_at = line_.size();
    output_text_.append(bytes.subspan(at, std::min(kMaxEventBytes, bytes.size() - at)), line_);
    // A chunk that only starts a character adds nothing to `line_`, so no event is written; the
    // next `begin_event_locked` starts the line afresh.
    if (line_.size() == text_at) continue;  // only a character's start, held
    end_event_locked();
  }
}

void Recording::output_ended() {
  std::lock_guard lock(mutex_);
  output_open_ = false;
  if (writing_locked() && output_text_.holding()) {
    begin_event_locked('o');
    output_text_.finish(line_);
    end_event_locked();
  }
  // If `exited` came first, its marker is written now, after the last output.
  if (exit_) exit_marker_locked();
}

void Recording::exited(std::optional<int> wait_status) {
  std::lock_guard lock(mutex_);
  // The first status reported wins until `program_started` clears it.
  if (exit_) return;
  exit_ = wait_status;
  // While output is still open, the marker waits for `output_ended` or `close`.
  if (!output_open_) exit_marker_locked();
}

void Recording::exit_marker_locked() {
  // `exit_written_` keeps it to one exit marker per program.
  if (exit_written_ || !exit_) return;
  exit_written_ = true;
  marker_locked(exit_marker_text(*exit_));
}

void Recording::input(std::span<const std::uint8_t> bytes, InputSource source) {
  std::lock_guard lock(mutex_);
  input_locked(bytes, source);
}

void Recording::input_locked(std::span<const std::uint8_t> bytes, InputSource source) {
  JsonTextStream& stream = source == InputSource::kPerson ? person_text_ : agent_text_;
  for (std::size_t at = 0; at < bytes.size() && writing_locked(); at += kMaxEventBytes) {
    std::string text;
    stream.append(bytes.subspan(at, std::min(kMaxEventBytes, bytes.size() - at)), text);
    if (!text.empty()) input_text_locked(text, source);
  }
}

void Recording::input_text_locked(std::string_view text, InputSource source) {
  // `marked_` changes even when the recording has stopped and `marker_locked` writes nothing.
  if (source != marked_) {
    marker_locked(source == InputSource::kPerson ? kPersonMarker : kAgentMarker);
    marked_ = source;
  }
  if (!writing_locked()) return;
  begin_event_locked('i');
  line_ += text;
  end_event_locked();
}

void Recording::marker(std::string_view text) {
  std::lock_guard lock(mutex_);
  marker_locked(text);
  // Any other marker ends a person's run, so the next input a person types must get
  // `kPersonMarker` again.
  marked_ = InputSource::kAgent;
}

void Recording::marker_locked(std::string_view text) {
  if (!writing_locked()) return;
  begin_line_locked();
  line_ += "\"m\", ";
  line_ += json_string(text, kMaxMarkerBytes);
  line_ += "]\n";
  put_event_locked();
}

void Recording::resize(int cols, int rows) {
  std::lock_guard lock(mutex_);
  if (!writing_locked()) return;
  begin_event_locked('r');
  // For example, a resize to 120 columns and 40 rows gives "120x40".
  line_ += std::to_string(cols) + "x" + std::to_string(rows);
  end_event_locked();
}

void Recording::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  // What the streams hold can no longer be finished: U+FFFD each.
  if (writing_locked() && output_text_.holding()) {
    begin_event_locked('o');
    output_text_.finish(line_);
    end_event_locked();
  }
  // The agent's held text is written before the person's.
  for (auto source : {InputSource::kAgent, InputSource::kPerson}) {
    std::string text;
    (source == InputSource::kPerson ? person_text_ : agent_text_).finish(text);
    if (!text.empty() && writing_locked()) input_text_locked(text, source);
  }
  // The exit marker is written here even if the output never ended.
  exit_marker_locked();
  // The descriptor is closed last so that the writes above can still reach the file.
  fd_.reset();
}

RecordingState Recording::state() const {
  std::lock_guard lock(mutex_);
  // The state is copied under the lock, so its fields agree with each other.
  return RecordingState{path_, bytes_, max_bytes_, stopped_, closed_};
}

}  // namespace quillo::agent
