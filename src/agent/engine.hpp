#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pty/command.hpp"
#include "pty/owned_fd.hpp"
#include "pty/pty_process.hpp"
#include "src/agent/output.hpp"
#include "src/agent/recording.hpp"
#include "src/agent/terminal_size.hpp"
#include "src/core/reader.hpp"

namespace quillo::agent {

// How long close gives the reader to reach the end of the terminal by
// itself once the processes are gone (the core's kReaderGrace).
inline constexpr std::chrono::milliseconds kEngineReaderGrace{200};

struct EngineError {
  std::string message;
};

struct SpawnOptions {
  pty::Command command;  // program, argv, env, cwd, size, terminal flags
  OutputBounds bounds;
  int scrollback_lines = Screen::kScrollbackLines;
  // Where the session is recorded, if anywhere: its output, input, resizes
  // and the program's exit (a reset's next program goes on in the same one).
  std::shared_ptr<Recording> recording;
};

// The terminal's input side as the program sees it.
struct InputState {
  int pending;             // bytes of input the program has not read yet
  std::uint32_t iflag;     // termios input modes (ICRNL, IXON ...)
  std::uint32_t lflag;     // termios local modes (ICANON, ISIG, IEXTEN, ECHO ...)
  std::vector<std::uint8_t> special;  // the control characters (c_cc)
};

// What a write did before it ended.
struct Written {
  std::size_t bytes;  // accepted by the terminal
  bool stalled;       // the deadline came first
};

// One program on a new pseudo-terminal, for the agent layer: its reader
// thread, its output (Output), and the operations callers on any thread may
// run at any time. Thread-safe; `close` may run while other calls block (they
// end at once).
class Engine {
 public:
  static std::expected<std::unique_ptr<Engine>, EngineError> spawn(SpawnOptions options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  pid_t pid() const noexcept { return pid_; }
  const std::string& tty() const noexcept { return tty_; }
  // The descriptor writes go through, for a caller that waits for room with
  // its own poll; -1 once closed.
  int writer_fd();
  Output& output() noexcept { return *output_; }

  // Writes as much of `bytes` as the terminal accepts before `deadline`,
  // waiting for room in its input queue between pieces; never reads. Ends at
  // once when the session closes. What it writes is recorded as `source`'s
  // input.
  std::expected<Written, EngineError> write(std::span<const std::uint8_t> bytes,
                                            std::chrono::steady_clock::time_point deadline,
                                            InputSource source = InputSource::kAgent);
  // Records input that reached the program some other way than write().
  void record_input(std::span<const std::uint8_t> bytes, InputSource source);
  std::expected<InputState, EngineError> input_state();
  // Discards the input the program has not read yet (what Ctrl-C does on a
  // terminal that generates signals).
  std::expected<void, EngineError> flush_input();
  // Whether output may still be on its way to `output()`: the terminal holds
  // bytes the reader has not read, or the reader holds a read it has not
  // handed on yet.
  bool in_flight();
  std::expected<void, EngineError> resize(unsigned short rows, unsigned short cols);
  std::pair<unsigned short, unsigned short> size();
  bool alive();
  // Ends the program and every process of its terminal session (see
  // end_session), stops the reader, ends every wait and closes the
  // terminal's descriptors (an operation running meanwhile ends first; later
  // ones find the session closed). Idempotent.
  void close();
  bool closed();

 private:
  Engine(pty::PtyProcess process, std::shared_ptr<Output> output, pty::OwnedFd writer,
         pty::OwnedFd probe, std::shared_ptr<StopSignal> wake, std::string tty,
         unsigned short rows, unsigned short cols, std::shared_ptr<Recording> recording);
  // Writes the terminal's answers to the program's queries, without
  // blocking: from the reader after each read (if no write holds the
  // terminal), and before every write. The writer's lock is held.
  void write_answers_locked();
  void write_answers();
  // Tells the recording how the program ended, once it is reaped.
  void record_exit_locked();

  std::mutex process_mutex_;  // process_, reader_, closed_, size
  pty::PtyProcess process_;
  std::optional<ReaderHandle> reader_;
  bool closed_ = false;
  unsigned short rows_, cols_;
  const pid_t pid_;
  const std::string tty_;
  std::shared_ptr<Output> output_;
  std::mutex write_mutex_;  // writer_
  pty::OwnedFd writer_;     // non-blocking duplicate of the master, for input
  std::string answers_;     // answers the terminal did not take yet
  std::shared_mutex io_mutex_;  // probe_: shared by its users, exclusive to close
  pty::OwnedFd probe_;  // another duplicate: polled, asked (input_state), resized
  std::shared_ptr<StopSignal> wake_;  // raised by close: ends a write's wait for room
  const std::shared_ptr<Recording> recording_;  // may be null
  bool exit_recorded_ = false;                  // under process_mutex_
};

}  // namespace quillo::agent
