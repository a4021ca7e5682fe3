#include "src/agent/engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/agent/probe/kept_files.hpp"
#include "src/agent/session_end.hpp"
#include "src/core/io_error.hpp"

namespace quillo::agent {
namespace {

using Clock = std::chrono::steady_clock;

// The reader thread's name, as /proc and the tools show it.
constexpr const char* kReaderName = "quillo_output";

std::unexpected<EngineError> fail(std::string what, int err) {
  return std::unexpected(EngineError{what + ": " + IoError::os(err).to_string()});
}

std::expected<pty::OwnedFd, int> lifted(int fd) {
  if (fd < 0) return std::unexpected(errno);
  return pty::OwnedFd::lift_above_stdio(pty::OwnedFd(fd));
}

// The program's end of the terminal, opened for a moment: never as a
// controlling terminal, never blocking.
pty::OwnedFd open_peer(int master, const std::string& tty) {
#ifdef TIOCGPTPEER
  int fd = ::ioctl(master, TIOCGPTPEER, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return pty::OwnedFd(fd);
#endif
  return pty::OwnedFd(::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

Engine::Engine(pty::PtyProcess process, std::shared_ptr<Output> output, pty::OwnedFd writer,
               pty::OwnedFd probe, std::shared_ptr<StopSignal> wake, std::string tty,
               unsigned short rows, unsigned short cols, std::shared_ptr<Recording> recording)
    : process_(std::move(process)),
      rows_(rows),
      cols_(cols),
      pid_(process_.child_pid()),
      tty_(std::move(tty)),
      output_(std::move(output)),
      writer_(std::move(writer)),
      probe_(std::move(probe)),
      wake_(std::move(wake)),
      recording_(std::move(recording)) {}

Engine::~Engine() {
  close();
}

std::expected<std::unique_ptr<Engine>, EngineError> Engine::spawn(SpawnOptions options) {
  auto& command = options.command;
  unsigned short rows = command.rows, cols = command.cols;
  auto screen = Screen::create(rows, cols, options.scrollback_lines);
  if (!screen) return std::unexpected(EngineError{describe(screen.error())});
  auto text = LineText::create(cols);
  if (!text) return std::unexpected(EngineError{describe(text.error())});
  auto process = pty::PtyProcess::spawn(std::move(command));
  if (!process) {
    return std::unexpected(EngineError{process.error().to_string()});
  }
  // From here a failure drops `process`, which ends the child and closes the master.
  int master = process->master_fd();
  unsigned int index = 0;
  if (::ioctl(master, TIOCGPTN, &index) != 0) return fail("the terminal's number", errno);
  std::string tty = "/dev/pts/" + std::to_string(index);
  // Shared by every duplicate: the reader waits with poll anyway, and writes
  // wait for room with poll so that they can give up and be stopped.
  if (int flags = ::fcntl(master, F_GETFL); flags >= 0) {
    (void)::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  }
  auto reader_fd = pty::OwnedFd::duplicate(master, 3);
  if (!reader_fd) return fail("a handle on the terminal (reader)", reader_fd.error());
  auto writer_fd = pty::OwnedFd::duplicate(master, 3);
  if (!writer_fd) return fail("a handle on the terminal (writer)", writer_fd.error());
  auto probe_fd = pty::OwnedFd::duplicate(master, 3);
  if (!probe_fd) return fail("a handle on the terminal (probe)", probe_fd.error());
  auto notify = lifted(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!notify) return fail("an eventfd", notify.error());
  auto stop = StopSignal::create();
  if (!stop) return fail("an eventfd", stop.error());
  auto wake = StopSignal::create();
  if (!wake) return fail("an eventfd", wake.error());

  auto output = std::make_shared<Output>(options.bounds, std::move(*screen), std::move(*text),
                                         std::move(*notify), options.recording);
  if (options.recording) options.recording->program_started();
  std::unique_ptr<Engine> engine(new Engine(std::move(*process), output, std::move(*writer_fd),
                                            std::move(*probe_fd), std::move(*wake), std::move(tty),
                                            rows, cols, options.recording));
  // The terminal's answers go out through the engine; close takes the sink
  // back before anything of the engine goes.
  Engine* self = engine.get();
  output->set_answer_sink([self] { self->write_answers(); });
  engine->reader_.emplace(spawn_reader_thread(kReaderName, std::move(*reader_fd),
                                              std::make_unique<OutputFeed>(output),
                                              std::make_unique<OutputRoomStopper>(output),
                                              std::move(*stop)));
  return engine;
}

void Engine::write_answers_locked() {
  answers_ += output_->take_answers();
  if (answers_.empty() || !writer_) return;
  ssize_t n = ::write(writer_.get(), answers_.data(), answers_.size());
  if (n > 0) answers_.erase(0, static_cast<std::size_t>(n));
  // A full input queue (EAGAIN) keeps them for the next time.
  if (answers_.size() > kMaxAnswerBytes) answers_.erase(0, answers_.size() - kMaxAnswerBytes);
}

void Engine::write_answers() {
  // A write in progress holds the terminal: it writes them next.
  std::unique_lock lock(write_mutex_, std::try_to_lock);
  if (lock.owns_lock()) write_answers_locked();
}

std::expected<Written, EngineError> Engine::write(std::span<const std::uint8_t> bytes,
                                                  Clock::time_point deadline, InputSource source) {
  std::lock_guard lock(write_mutex_);
  if (!writer_) return std::unexpected(EngineError{"the session is closed"});
  write_answers_locked();
  Written done{0, false};
  auto write_some = [this](std::span<const std::uint8_t> rest) {
    return ::write(writer_.get(), rest.data(), rest.size());
  };
  while (done.bytes < bytes.size()) {
    auto rest = bytes.subspan(done.bytes);
    ssize_t n = recording_ ? recording_->input_through(rest, source, write_some) : write_some(rest);
    if (n > 0) {
      done.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return fail("write failed", n == 0 ? EIO : errno);
    }
    // The input queue is full: wait for room, the deadline, or a close.
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        done.stalled = true;
        return done;
      }
      std::array<pollfd, 2> fds{pollfd{writer_.get(), POLLOUT, 0}, pollfd{wake_->fd(), POLLIN, 0}};
      int ready = ::poll(fds.data(), fds.size(), left > 60'000 ? 60'000 : static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail("write failed", errno);
      if (fds[1].revents != 0) return std::unexpected(EngineError{"the session is closed"});
      if (fds[0].revents & POLLOUT) break;
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return fail("write failed", EIO);
    }
  }
  return done;
}

void Engine::record_input(std::span<const std::uint8_t> bytes, InputSource source) {
  if (recording_) recording_->input(bytes, source);
}

int Engine::writer_fd() {
  std::lock_guard lock(write_mutex_);
  return writer_.get();
}

std::expected<InputState, EngineError> Engine::input_state() {
  std::shared_lock lock(io_mutex_);
  if (!probe_) return std::unexpected(EngineError{"the session is closed"});
  pty::OwnedFd peer = open_peer(probe_.get(), tty_);
  if (!peer) return fail("the terminal cannot be opened", errno);
  // Runs the terminal's pending buffer work, so the count below is current.
  pollfd pfd{peer.get(), POLLIN, 0};
  (void)::poll(&pfd, 1, 0);
  int count = 0;
  if (::ioctl(peer.get(), FIONREAD, &count) != 0) return fail("FIONREAD", errno);
  termios attrs{};
  if (::tcgetattr(peer.get(), &attrs) != 0) return fail("tcgetattr", errno);
  InputState state{count, static_cast<std::uint32_t>(attrs.c_iflag),
                   static_cast<std::uint32_t>(attrs.c_lflag),
                   std::vector<std::uint8_t>(attrs.c_cc, attrs.c_cc + NCCS)};
  return state;
}

std::expected<void, EngineError> Engine::flush_input() {
  std::shared_lock lock(io_mutex_);
  if (!probe_) return std::unexpected(EngineError{"the session is closed"});
  pty::OwnedFd peer = open_peer(probe_.get(), tty_);
  if (!peer) return fail("the terminal cannot be opened", errno);
  if (::tcflush(peer.get(), TCIFLUSH) != 0) return fail("tcflush", errno);
  return {};
}

bool Engine::in_flight() {
  if (output_->ended()) return false;
  std::shared_lock lock(io_mutex_);
  if (!probe_) return false;
  // The terminal first, then the reader: a read the reader took between the
  // two is either handed on by then or makes it look not parked.
  pollfd pfd{probe_.get(), POLLIN, 0};
  if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) return true;
  return !output_->parked();
}

std::expected<void, EngineError> Engine::resize(unsigned short rows, unsigned short cols) {
  if (auto checked = check_rows(rows); !checked) {
    return std::unexpected(EngineError{describe(checked.error())});
  }
  if (auto checked = check_cols(cols); !checked) {
    return std::unexpected(EngineError{describe(checked.error())});
  }
  std::lock_guard lock(process_mutex_);
  std::shared_lock io(io_mutex_);
  if (closed_ || !probe_) return std::unexpected(EngineError{"the session is closed"});
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  // The emulator first: the program redraws for the new size at SIGWINCH.
  if (auto done = output_->resize(rows, cols); !done) {
    return std::unexpected(EngineError{describe(done.error())});
  }
  if (::ioctl(probe_.get(), TIOCSWINSZ, &size) != 0) return fail("resize", errno);
  rows_ = rows;
  cols_ = cols;
  if (recording_) recording_->resize(cols, rows);
  return {};
}

std::pair<unsigned short, unsigned short> Engine::size() {
  std::lock_guard lock(process_mutex_);
  return {rows_, cols_};
}

bool Engine::alive() {
  std::lock_guard lock(process_mutex_);
  auto alive = process_.is_alive();
  if (alive && !*alive) record_exit_locked();
  return alive && *alive;
}

void Engine::record_exit_locked() {
  if (!recording_ || exit_recorded_) return;
  exit_recorded_ = true;
  recording_->exited(process_.wait_status());
}

bool Engine::closed() {
  std::lock_guard lock(process_mutex_);
  return closed_;
}

void Engine::close() {
  std::lock_guard lock(process_mutex_);
  if (closed_) return;
  closed_ = true;
  wake_->raise();
  output_->wake();
  (void)process_.exit(true);
  (void)end_session(pid_);
  // The probe's descriptors of this session's /proc files.
  probe::release_kept_files(pid_);
  if (reader_) {
    reader_->stop_and_join(kEngineReaderGrace);
    reader_.reset();
  }
  // After the reader: the exit comes after the last output.
  record_exit_locked();
  output_->set_answer_sink(nullptr);
  // A write running now ends at once (the wake above), then lets go of its lock.
  {
    std::lock_guard write_lock(write_mutex_);
    writer_.reset();
  }
  {
    std::unique_lock io(io_mutex_);
    probe_.reset();
  }
  (void)process_.release();
}

}  // namespace quillo::agent
