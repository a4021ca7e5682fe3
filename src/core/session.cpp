/*
 * Runs one command on a pseudo-terminal and keeps what it prints. `spawn` starts the child,
 * duplicates the master once for a `BufferedWriter` and once for a reader thread, which passes
 * chunks through a channel to `rx`. `read_available` drains that channel, appends the raw bytes to
 * the history ring and returns them sanitized. `close_inner` ends the child and joins the reader,
 * and `teardown` then releases every descriptor. `reset` uses both: it closes the old session,
 * spawns a fresh one with the same command, limit and ready markers, and only then tears the old
 * one down.
 */
#include "src/core/session.hpp"

#include <fcntl.h>

#include "src/core/durations.hpp"
#include "src/text/sanitize.hpp"

namespace quillo {

namespace {
// How many bytes `reset` drains from a fresh session right after spawning it. They reach its
// history but are not returned to the caller.
constexpr std::size_t kResetDrainLimit = 262144;
}

Session::Session(pty::PtyProcess process_, BufferedWriter writer_, ChunkReceiver rx_,
                 ReaderHandle reader, std::string command, std::size_t limit, bool interactive_)
    : process(std::move(process_)),
      writer(std::move(writer_)),
      rx(std::move(rx_)),
      reader_handle(std::move(reader)),
      initial_command(std::move(command)),
      ready_markers(),
      history(kHistoryInitialRoom, limit),
      history_limit(limit),
      interactive(interactive_) {}

Session::~Session() {
  try {
    // `teardown` can panic on a bad release, and a destructor must not let that escape.
    teardown();
  } catch (...) {
    // Already reported; members still release themselves below.
  }
}

std::expected<std::unique_ptr<Session>, SpawnError> Session::spawn(std::string command,
                                                                   bool interactive,
                                                                   std::size_t history_limit) {
  auto process = pty::PtyProcess::spawn(pty::Command::single(command));
  if (!process) {
    return std::unexpected(SpawnError{"Failed to spawn process with command '" + command +
                                      "': " + process.error().to_string()});
  }
  // From here a failure drops `process`, which ends the child and closes the master.
  auto handle = process->get_raw_handle();
  // Failing here drops `process`, so the child does not outlive a failed spawn.
  if (!handle) {
    return std::unexpected(SpawnError{"Failed to get pty handle: " + handle.error().to_string()});
  }
  // Shared by every duplicate: the reader waits with poll anyway, and the
  // writer's waits must be able to see the child side go away.
  if (int flags = ::fcntl(handle->get(), F_GETFL); flags >= 0) {
    (void)::fcntl(handle->get(), F_SETFL, flags | O_NONBLOCK);
  }
  // Wraps a raw errno from a failed clone into the spawn error text, naming which clone failed.
  auto clone_failed = [](const char* which, int err) {
    return std::unexpected(SpawnError{std::string("Failed to clone pty handle (") + which +
                                      "): " + IoError::os(err).to_string()});
  };
  // The minimum of 3 keeps the copy off 0-2, so a host that restores its standard streams with
  // dup2 cannot clobber it.
  auto reader_fd = pty::OwnedFd::duplicate(handle->get(), 3);
  if (!reader_fd) return clone_failed("reader", reader_fd.error());
  auto writer_fd = pty::OwnedFd::duplicate(handle->get(), 3);
  if (!writer_fd) return clone_failed("writer", writer_fd.error());
  // The reader's second handle, what close raises to stop it: its failure is
  // reported as the reader's.
  auto stop = StopSignal::create();
  // The reader needs both its descriptor and its stop signal, so either failure is reported as
  // "reader".
  if (!stop) return clone_failed("reader", stop.error());
  BufferedWriter writer(std::move(*writer_fd));
  auto channel = make_channel();
  // The thread name is 13 bytes, within the 15-byte limit of `spawn_reader_thread`.
  ReaderHandle reader = spawn_reader_thread(
      "quillo_reader", std::move(*reader_fd), std::make_unique<ChunkSender>(std::move(channel.sender)),
      std::make_unique<SendStopper>(std::move(channel.stopper)), std::move(*stop));
  auto session =
      std::make_unique<Session>(std::move(*process), std::move(writer), std::move(channel.receiver),
                                std::move(reader), std::move(command), history_limit, interactive);
  // Closes the raw handle once both duplicates exist. The terminal stays open through them and
  // through `process`.
  handle->reset();
  return session;
}

// Ends the child first, so the reader can usually reach end of file within its grace period
// instead of being stopped.
void Session::close_inner() noexcept {
  (void)process.exit(true);
  std::optional<ReaderHandle> handle;
  {
    auto guard = reader_handle.lock();
    // A poisoned lock leaves the handle in place; `teardown` later resets it, and dropping an
    // unjoined handle detaches the thread.
    if (!guard) return;
    if (auto& held = **guard) {
      // Moves the handle out so that the join runs without holding the lock. Clearing `held` makes
      // a second call skip the join.
      handle.emplace(std::move(*held));
      held.reset();
    }
  }
  if (handle) handle->stop_and_join(kReaderGrace);
}

void Session::teardown() {
  // `reset` tears down a session that is then destroyed, so the second call must do nothing.
  if (torn_down_) return;
  torn_down_ = true;
  close_inner();
  auto released = process.release();
  writer.unguarded().close();
  rx.unguarded().close();
  reader_handle.unguarded().reset();  // empty after close_inner unless its lock was poisoned
  // Checked only after the writer, receiver and reader are released, so a panic here leaves
  // nothing behind.
  if (!released) panic("Closing an invalid file descriptor!");
}

std::expected<void, SessionError> Session::set_ready_markers(Markers markers) {
  auto guard = ready_markers.lock();
  if (!guard) return std::unexpected(SessionError{"ready_markers lock poisoned"});
  **guard = std::move(markers);
  return {};
}

std::expected<void, SessionError> Session::write_bytes(std::span<const std::uint8_t> bytes,
                                                       std::uint64_t stall_ms) {
  auto stall = from_ms(stall_ms);
  auto guard = writer.lock();
  if (!guard) return std::unexpected(SessionError{"writer lock poisoned"});
  // The same stall budget applies separately to the write and to the flush.
  if (auto written = (*guard)->write_all(bytes, stall); !written) {
    return std::unexpected(SessionError{"write failed: " + written.error().to_string()});
  }
  if (auto flushed = (*guard)->flush(stall); !flushed) {
    return std::unexpected(SessionError{"flush failed: " + flushed.error().to_string()});
  }
  return {};
}

void Session::append_history(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // Unlike the other accessors, a poisoned history lock panics here instead of returning an error.
  auto guard = history.lock_or_panic("history lock poisoned");
  guard->append(bytes);
}

std::expected<std::string, SessionError> Session::get_history() {
  auto guard = history.lock();
  if (!guard) return std::unexpected(SessionError{"history lock poisoned"});
  // The ring may wrap, so it yields two pieces that are cleaned as one text.
  auto [first, second] = (*guard)->segments();
  return sanitize_for_agent(first, second);
}

std::expected<std::string, SessionError> Session::read_available(std::size_t max_bytes) {
  auto guard = rx.lock();
  if (!guard) return std::unexpected(SessionError{"rx lock poisoned"});
  std::vector<std::uint8_t> out;
  // Each receive is limited to the space left, so `out` never grows past `max_bytes`. The loop
  // stops at the first status other than received, for example an empty channel. A `max_bytes` of
  // 0 returns an empty string.
  while (out.size() < max_bytes) {
    if ((*guard)->try_recv_into(out, max_bytes - out.size()) != RecvStatus::kReceived) break;
  }
  // History keeps the raw bytes; only the returned copy is sanitized.
  append_history(out);
  return sanitize_for_agent(out);
}

std::expected<bool, SessionError> Session::is_alive() {
  auto alive = process.is_alive();
  if (!alive) return std::unexpected(SessionError{"is_alive failed: " + alive.error().to_string()});
  return *alive;
}

std::expected<void, SpawnError> reset(std::unique_ptr<Session>& session) {
  // Copied before `close_inner`, because the fresh session takes them by value.
  std::string command = session->initial_command;
  bool interactive = session->interactive;
  std::size_t limit = session->history_limit;
  Markers markers = *session->ready_markers.lock_or_panic("ready_markers lock poisoned");

  // The old session is closed but kept: if the spawn fails, the caller still holds it.
  session->close_inner();
  auto fresh = Session::spawn(std::move(command), interactive, limit);
  if (!fresh) return std::unexpected(fresh.error());
  *(*fresh)->ready_markers.lock_or_panic("ready_markers lock poisoned") = std::move(markers);
  (void)(*fresh)->read_available(kResetDrainLimit);

  // Tears the old session down before replacing it. Its destructor then finds `torn_down_` set.
  session->teardown();
  session = std::move(*fresh);
  return {};
}

}  // namespace quillo
