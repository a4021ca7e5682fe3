#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pty/owned_fd.hpp"
#include "src/agent/json_text.hpp"

namespace quillo::agent {

// What a recording may take by default. Past it the recording ends with a
// marker saying so; the session goes on.
inline constexpr std::uint64_t kDefaultMaxRecordingBytes = 64ull * 1024 * 1024;
// The least bound a recording may be given: its header always fits.
inline constexpr std::uint64_t kMinRecordingBytes = 16 * 1024;
// The header's command and title, each as a JSON string; longer ones are cut.
inline constexpr std::size_t kMaxHeaderTextBytes = 4096;
// A marker's text as a JSON string; a longer one is cut.
inline constexpr std::size_t kMaxMarkerBytes = 1024;
// The bytes of output or input one event holds (a read holds 8 KiB at most):
// more are split into events of this many, so the line an event is made in
// stays within six times as much.
inline constexpr std::size_t kMaxEventBytes = 64 * 1024;
// The marker a recording that stops early ends with takes at most this: a
// file never holds more than its bound and this marker.
inline constexpr std::size_t kMaxStopMarkerBytes = 512;
// The marker before input a person typed (after the agent's, or at first),
// and before the agent's after a person's. An input event belongs to a person
// exactly when the last marker before it is kPersonMarker.
inline constexpr std::string_view kPersonMarker = "person typed";
inline constexpr std::string_view kAgentMarker = "agent typed";

// Who typed an input.
enum class InputSource { kAgent, kPerson };

// What an asciicast header says of the session.
struct RecordingHeader {
  int cols = 80;
  int rows = 24;
  std::string command;  // the argv, as a shell would take it
  std::string title;
  std::string term;  // TERM in the program's environment; empty: none
};

struct RecordingError {
  int err;  // errno
  std::string message;
};

struct RecordingState {
  std::string path;
  std::uint64_t bytes;      // written so far
  std::uint64_t max_bytes;  // its bound
  std::string stopped;      // why it stopped early; empty if it did not
  bool closed;
};

// A session as an asciicast (version 2) file, written as it happens: one line
// per event, each written with its own write(2) as it comes, so a crash loses
// no event that was recorded. Output events come from the reader thread,
// everything else from the callers, in one order under its own lock; the
// times are the session's (a monotonic clock from the header's timestamp).
//
// Its size is bounded: an event that would take the file past `max_bytes` is
// not written; the recording ends there with a marker saying so, and every
// later event is dropped. A write that fails (a full disk) ends it the same
// way: the file is cut back to its last whole event, and the marker says why
// if it can still be written. Either way the session is not affected;
// `state()` tells.
class Recording {
 public:
  // Creates `path` (mode 0600; never through a symbolic link, never over an
  // existing file) and writes the header.
  static std::expected<std::shared_ptr<Recording>, RecordingError> create(
      const std::string& path, const RecordingHeader& header, std::uint64_t max_bytes);
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // ---- the program's side (its engine)
  // A new program's output begins (a session's reset starts another).
  void program_started();
  // Output as the reader took it; a character split between two reads is
  // held until the next.
  void output(std::span<const std::uint8_t> bytes);
  // The program's output has ended (its terminal is closed, its reader done).
  void output_ended();
  // How the program ended, as a wait status (nullopt: not known). The marker
  // comes after its last output: once the output has ended too, or at close.
  void exited(std::optional<int> wait_status);

  // ---- the callers' side
  // Input that reached the program.
  void input(std::span<const std::uint8_t> bytes, InputSource source);
  // Writes `bytes` to the program with `write` (returning what write(2)
  // does) under the recording's lock, and records what it wrote: output that
  // the input brings cannot come before it in the file.
  template <class Write>
  ssize_t input_through(std::span<const std::uint8_t> bytes, InputSource source, Write&& write) {
    std::lock_guard lock(mutex_);
    const ssize_t written = write(bytes);
    if (written > 0) input_locked(bytes.first(static_cast<std::size_t>(written)), source);
    return written;
  }
  void marker(std::string_view text);
  void resize(int cols, int rows);
  // Ends the recording: what is held is written, then the descriptor closed.
  // Idempotent; later events are dropped.
  void close();

  RecordingState state() const;

 private:
  Recording(std::string path, pty::OwnedFd fd, std::uint64_t max_bytes,
            std::chrono::steady_clock::time_point start);

  bool writing_locked() const noexcept { return fd_.valid(); }
  // Starts line_ with an event's time and the separator after it.
  void begin_line_locked();
  // Starts line_ with an event's time and code, up to its text's opening quote.
  void begin_event_locked(char code);
  // Ends the text begun by begin_event_locked, and puts the event.
  void end_event_locked();
  // Writes line_, a whole event, unless it would take the file past its
  // bound; either that or a failed write ends the recording.
  void put_event_locked();
  void marker_locked(std::string_view text);
  void input_locked(std::span<const std::uint8_t> bytes, InputSource source);
  // An input event of text already made JSON, after the marker of its source if needed.
  void input_text_locked(std::string_view text, InputSource source);
  void exit_marker_locked();
  // Writes `line` whole, or cuts the file back to bytes_ and says why not.
  std::expected<void, int> put_locked(std::string_view line);
  // Writes the marker that ends a recording early, and closes the file.
  void stop_locked(std::string reason);

  mutable std::mutex mutex_;
  const std::string path_;
  pty::OwnedFd fd_;
  const std::uint64_t max_bytes_;
  const std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_ = 0;
  std::string stopped_;
  bool closed_ = false;
  std::string line_;  // the event being made (its room kept from one to the next)
  JsonTextStream output_text_;
  JsonTextStream agent_text_;
  JsonTextStream person_text_;
  InputSource marked_ = InputSource::kAgent;  // whose input the last marker heads
  bool output_open_ = false;
  std::optional<std::optional<int>> exit_;  // the program's end, once known
  bool exit_written_ = false;
};

// The text of an exit marker for a wait status: "exit 0", "killed by signal 9".
std::string exit_marker_text(std::optional<int> wait_status);

}  // namespace quillo::agent
