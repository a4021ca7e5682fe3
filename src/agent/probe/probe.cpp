/*
 * Decides what the foreground program on a session's terminal is doing, from /proc alone. probe
 * reads the leader's stat line through the session's kept descriptors, settles the exited and
 * unreadable cases, walks the session's process tree and hands the foreground group to a Judge.
 * Judge::group reads each member's threads, files them into Answers by kind and position, and
 * picks one by a fixed precedence. A process that reads the terminal while holding pseudo-terminal
 * masters is followed into the inner terminal, where follow calls group again one level deeper.
 * Threads whose state must be read late wait as Deferred and are read by resolve only when the
 * answer could depend on them.
 */
#include "src/agent/probe/probe.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "src/agent/probe/far_ends.hpp"
#include "src/agent/probe/kept_files.hpp"
#include "src/agent/probe/process_tree.hpp"
#include "src/agent/probe/syscall_tables.hpp"
#include "src/agent/probe/thread_wait.hpp"

namespace quillo::agent::probe {
namespace {

using Threads = std::vector<std::pair<pid_t, ThreadSeen>>;

// "gdb (1234)": how reasons name a process.
std::string who(const std::string& comm, pid_t pid) {
  return comm + " (" + std::to_string(pid) + ")";
}

// An empty call string means the thread is in no system call, which becomes an absent field rather
// than an empty one.
std::optional<std::string> call_of(const std::string& call) {
  if (call.empty()) return std::nullopt;
  return call;
}

Observation about(State state, pid_t pid, const std::string& comm,
                  std::optional<std::string> call = std::nullopt) {
  Observation seen;
  seen.state = state;
  seen.pid = pid;
  seen.program = comm;
  seen.call = std::move(call);
  return seen;
}

// The state stays kUnknown and no pid is named, because the failure is not tied to one process.
Observation unknown(std::string reason) {
  Observation seen;
  seen.reason = std::move(reason);
  return seen;
}

// The first answer of each kind found in a foreground group, in the order
// of its processes and threads.
struct Answers {
  // denied is set directly by Judge, never through add, and keeps only the first failure seen.
  std::optional<Observation> waiting, running, blocked, stopped, denied;
  // What a relay leads to that cannot be judged: beats everything.
  std::optional<Observation> relayed;
  // Where in that order each answer came from: a thread whose state is read
  // late (ThreadSeen) takes the place it had.
  std::size_t order[4] = {SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX};

  void add(Observation seen, std::size_t at) {
    std::optional<Observation>* slots[] = {&waiting, &running, &blocked, &stopped};
    // The state's value is the slot index (see the static_assert below). kExited and kUnknown fall
    // to relayed, where the first one kept wins.
    auto kind = static_cast<std::size_t>(seen.state);
    if (kind >= 4) {
      if (!relayed) relayed = std::move(seen);
      return;
    }
    // An earlier position replaces a later one. A Deferred thread resolved at position 0 to
    // kBlocked displaces a kBlocked already stored from position 2, as if it had been read in
    // turn.
    if (!*slots[kind] || at < order[kind]) {
      *slots[kind] = std::move(seen);
      order[kind] = at;
    }
  }
};
// add indexes its slots by these values, so reordering State would mix up the kinds.
static_assert(static_cast<int>(State::kWaiting) == 0 && static_cast<int>(State::kRunning) == 1 &&
              static_cast<int>(State::kBlocked) == 2 && static_cast<int>(State::kStopped) == 3);

// A thread blocked in a call that is no input wait, whose state is read only
// if the answer needs it.
struct Deferred {
  // The position reserved during the walk, handed to add once the state is read.
  std::size_t at;
  // Points into tree_.processes, so it stays valid only while that ProcessTree lives.
  const Member* member;
  pid_t tid;
  std::string call;
};

// The judgement of foreground groups over one walk of the tree.
class Judge {
 public:
  Judge(const ProcFiles& files, const ProcessTree& tree, std::span<const Syscall> table,
        const Settings& settings)
      : files_(files), tree_(tree), table_(table), settings_(settings) {}

  // What foreground group `tpgid` of `terminal` does; nothing when none of
  // its processes is alive in the tree.
  std::optional<Observation> group(pid_t tpgid, std::string_view terminal, std::size_t depth);

 private:
  std::expected<Observation, Denied> follow(const ProcessView& process, const Threads& threads,
                                            const std::string& call, std::size_t depth);
  std::optional<std::string> relayed_elsewhere(const ProcessView& process,
                                               const Threads& threads);

  const ProcFiles& files_;
  const ProcessTree& tree_;
  std::span<const Syscall> table_;
  void resolve(const std::vector<Deferred>& deferred, std::string_view terminal,
               Answers& answers);

  const Settings& settings_;
  // Reused by every relayed_elsewhere call of this walk, nested relays included.
  SocketDiag diag_;
};

// The indices of its threads in the order they are judged: the main thread
// first (its call is the one worth naming), then by number.
std::vector<std::size_t> judged_order(pid_t pid, const std::vector<pid_t>& tids) {
  // For pid 10 with tids {12, 10, 11}, the indices come out as 1, 2, 0: thread 10, then 11, then
  // 12.
  std::vector<std::size_t> order(tids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    bool a_main = tids[a] == pid, b_main = tids[b] == pid;
    if (a_main != b_main) return a_main;
    return tids[a] < tids[b];
  });
  return order;
}

std::optional<Observation> Judge::group(pid_t tpgid, std::string_view terminal,
                                        std::size_t depth) {
  Answers answers;
  std::vector<Deferred> deferred;
  // at counts positions across all processes of the group, so an earlier process's threads precede
  // a later one's.
  std::size_t at = 0;
  for (const Member& member : tree_.processes) {
    // Members of other groups are skipped. A group with no member in the tree yields no answer at
    // all.
    if (member.stat.pgrp != tpgid) continue;
    ProcessView process(files_, member.pid, terminal, member.stat, table_, settings_.bounds);
    const pid_t pid = member.pid;
    const std::string& comm = member.stat.comm;
    auto deny = [&](const Denied& denied) {
      if (!answers.denied) {
        answers.denied = about(State::kUnknown, pid, comm);
        answers.denied->reason = "cannot inspect " + who(comm, pid) + ": " + denied.why;
      }
    };
    // The threads read before one that may not be inspected still count.
    Threads threads;
    for (std::size_t index : judged_order(pid, member.tids)) {
      pid_t tid = member.tids[index];
      auto thread = process.thread(tid, member.lines[index]);
      // A denial stops this process's thread reads. A gone thread (an empty optional) is only
      // skipped.
      if (!thread) {
        deny(thread.error());
        break;
      }
      if (*thread) threads.emplace_back(tid, std::move(**thread));
    }
    const ThreadSeen* reader = nullptr;
    bool masters = false;
    for (const auto& [tid, thread] : threads) {
      // The reader is the first waiting thread in judged order, so the main thread's call is used
      // when it waits.
      if (thread.waiting && reader == nullptr) reader = &thread;
      masters = masters || !thread.masters.empty();
    }
    // Reading the terminal while holding a pseudo-terminal master makes the process a relay,
    // judged by what waits behind that master.
    const bool relay = reader != nullptr && masters;
    if (relay) {
      auto behind = follow(process, threads, reader->call, depth);
      // A denied follow skips this process's remaining threads. The denial is recorded and weighed
      // with the other answers.
      if (!behind) {
        deny(behind.error());
        continue;
      }
      answers.add(std::move(*behind), at++);
    }
    std::optional<std::string> elsewhere;
    // Only a reader that holds no master is checked for pipes or sockets feeding another process.
    if (reader != nullptr && !relay) elsewhere = relayed_elsewhere(process, threads);
    for (const auto& [tid, thread] : threads) {
      // The reader and the master holders were answered by follow. The other threads still add
      // their own kinds.
      if (relay && (thread.waiting || !thread.masters.empty())) continue;  // followed above
      // This Observation is kUnknown, so add stores it as relayed, which beats every other answer.
      if (thread.waiting && elsewhere) {
        Observation seen = about(State::kUnknown, pid, comm, call_of(thread.call));
        seen.reason = elsewhere;
        seen.tid = tid;
        answers.add(std::move(seen), at++);
      } else if (thread.waiting) {
        Observation seen = about(State::kWaiting, pid, comm, call_of(thread.call));
        seen.tid = tid;
        seen.timeout_ms = thread.timeout_ms;
        answers.add(std::move(seen), at++);
      } else if (thread.state == '?') {
        deferred.push_back(Deferred{at++, &member, tid, thread.call});
      } else if (thread.state == 'T' || thread.state == 't') {
        answers.add(about(State::kStopped, pid, comm, call_of(thread.call)), at++);
      } else if (thread.call.empty()) {
        answers.add(about(State::kRunning, pid, comm), at++);
      } else {
        answers.add(about(State::kBlocked, pid, comm, thread.call), at++);
      }
    }
  }
  // Precedence runs as follows: a relay that cannot be judged; then waiting, unless some thread
  // runs; then a denial, the tree's denial or truncation; then running, blocked and stopped.
  if (answers.relayed) return answers.relayed;
  // A thread on a processor may be working on what a waiting one just read.
  if (answers.waiting && !answers.running) return answers.waiting;
  // resolve runs only when its answers can still be returned. Each skipped case either returns
  // before blocked or stopped is reached, or has a running thread that beats them.
  if (!answers.denied && !tree_.denied && !tree_.truncated && !answers.running) {
    resolve(deferred, terminal, answers);
  }
  if (answers.denied) return answers.denied;
  if (tree_.denied) return unknown(*tree_.denied);
  if (tree_.truncated) {
    return unknown("more than " + std::to_string(settings_.bounds.processes) + " processes");
  }
  if (answers.running) return answers.running;
  if (answers.blocked) return answers.blocked;
  // Nothing is returned when every member was gone or skipped, which callers report as a group
  // with no live member.
  return answers.stopped;
}

void Judge::resolve(const std::vector<Deferred>& deferred, std::string_view terminal,
                    Answers& answers) {
  for (const Deferred& thread : deferred) {
    const Member& member = *thread.member;
    ProcessView process(files_, member.pid, terminal, member.stat, table_, settings_.bounds);
    // The thread's state letter is read now. An empty result means the thread is gone.
    auto state = process.state_of(thread.tid);
    if (!state) {
      if (!answers.denied) {
        answers.denied = about(State::kUnknown, member.pid, member.stat.comm);
        answers.denied->reason =
            "cannot inspect " + who(member.stat.comm, member.pid) + ": " + state.error().why;
      }
      continue;
    }
    if (!*state || **state == 'Z' || **state == 'X') continue;  // gone meanwhile
    char letter = **state;
    // Only 'R' counts as running. Any other live letter, 'S' or 'D' for instance, leaves the
    // thread blocked in its call.
    if (letter == 'R') {
      answers.add(about(State::kRunning, member.pid, member.stat.comm), thread.at);
    } else if (letter == 'T' || letter == 't') {
      answers.add(about(State::kStopped, member.pid, member.stat.comm, thread.call), thread.at);
    } else {
      answers.add(about(State::kBlocked, member.pid, member.stat.comm, thread.call), thread.at);
    }
  }
}

std::expected<Observation, Denied> Judge::follow(const ProcessView& process,
                                                 const Threads& threads,
                                                 const std::string& call, std::size_t depth) {
  const pid_t pid = process.pid();
  const std::string& comm = process.comm();
  auto give_up = [&](std::string reason) {
    Observation seen = about(State::kUnknown, pid, comm, call_of(call));
    seen.reason = std::move(reason);
    return seen;
  };
  // Each inner terminal once, with the first master descriptor found for it.
  std::vector<std::pair<int, int>> indices;
  // Masters that index no pseudo-terminal are skipped. One index reached through several
  // descriptors is counted once, with the first of them.
  for (const auto& [tid, thread] : threads) {
    for (int fd : thread.masters) {
      auto index = process.tty_index(fd);
      if (!index) return std::unexpected(index.error());
      if (!*index) continue;
      bool known = std::any_of(indices.begin(), indices.end(),
                               [&](const auto& seen) { return seen.first == **index; });
      if (!known) indices.emplace_back(**index, fd);
    }
  }
  // Zero or several inner terminals cannot be followed, and the kUnknown answer says which.
  if (indices.size() != 1) {
    std::string what = indices.empty() ? "an unknown pseudo-terminal"
                                       : std::to_string(indices.size()) + " pseudo-terminals";
    return give_up(who(comm, pid) + " relays the terminal to " + what);
  }
  auto [index, master] = indices.front();
  ProcPath inner = ProcPath("/dev/pts/").add(index);
  std::string relays = who(comm, pid) + " relays the terminal to " + std::string(inner.view());
  // depth counts the relays already followed. With relay_depth 2, the third nested relay gives up
  // instead of recursing.
  if (depth >= settings_.bounds.relay_depth) {
    return give_up(relays + ", more than " + std::to_string(settings_.bounds.relay_depth) +
                   " relays deep");
  }
  // nullopt means no process of the tree has that terminal. A value of 0 or less means it has no
  // foreground group.
  std::optional<pid_t> tpgid = tree_.foreground_of(index);
  if (!tpgid || *tpgid <= 0) {
    return give_up(relays + ", which has " +
                   (tpgid ? "no foreground process group" : "no process of the session"));
  }
  // The inner group is judged over the same tree, and its answer stands for this process.
  std::optional<Observation> seen = group(*tpgid, inner.view(), depth + 1);
  // An inner group with no live member counts as this relay running, naming that group.
  if (!seen) {
    Observation running = about(State::kRunning, pid, comm);
    running.empty_group = *tpgid;
    return running;
  }
  // Only a waiting answer needs the check below. Any other answer, kUnknown included, passes up
  // unchanged.
  if (seen->state != State::kWaiting) return std::move(*seen);
  // A forced answer from the settings replaces the real check of bytes in flight between the
  // master and the inner terminal.
  std::expected<InFlight, int> moving = settings_.in_flight
                                            ? *settings_.in_flight
                                            : in_flight(files_, pid, master, inner);
  if (!moving) {
    return give_up("cannot check the terminal " + std::string(inner.view()) + " that " +
                   who(comm, pid) + " relays to: " + describe(moving.error()));
  }
  // Woken meanwhile: it has bytes to copy that the checks above did not see.
  bool awake = std::any_of(threads.begin(), threads.end(), [&](const auto& entry) {
    const auto& [tid, thread] = entry;
    return (thread.waiting || !thread.masters.empty()) && !process.parked(tid, thread.nr);
  });
  // Either way the relay has input to pass on, so the inner program is reported running, under its
  // own pid and name and with no call.
  if (*moving != InFlight::kNone || awake) {
    Observation running;
    running.state = State::kRunning;
    running.pid = seen->pid;
    running.program = seen->program;
    return running;
  }
  return std::move(*seen);
}

std::optional<std::string> Judge::relayed_elsewhere(const ProcessView& process,
                                                    const Threads& threads) {
  // The first feed found leading to another process decides. Threads and their feeds are looked
  // through in order.
  for (const auto& [tid, thread] : threads) {
    ProcPath task = process.task(tid);
    for (const auto& [fd, link] : thread.feeds) {
      if (!leads_elsewhere(files_, diag_, task, fd, link, settings_.bounds.scanned_fds)) continue;
      // From "pipe:[123]" this takes "pipe", the kind named in the reason.
      std::string_view kind = std::string_view(link).substr(0, link.find(':'));
      return who(process.comm(), process.pid()) + " relays the terminal to a " +
             std::string(kind) + " (" + link + ", descriptor " + std::to_string(fd) +
             "): what waits behind it cannot be seen";
    }
  }
  return std::nullopt;
}

// Whether a process whose main thread has ended (a zombie leader) still has
// a thread that runs: pthread_exit in main leaves the rest going.
bool has_live_thread(const ProcFiles& files, pid_t pid, const Bounds& bounds) {
  ProcPath base = ProcPath("/proc/").add(pid);
  std::vector<pid_t> tids;
  // numbers lists one entry beyond the bound when there are more. A list longer than
  // bounds.threads therefore counts as having a live thread without reading any.
  if (auto listed = files.numbers(base.with("/task"), bounds.threads, tids); !listed) {
    return !gone(listed.error());  // cannot tell: let the threads' own answers decide
  }
  if (tids.size() > bounds.threads) return true;
  char buffer[kSmallFileBytes];
  for (pid_t tid : tids) {
    auto text = files.read(base.with("/task/", tid).add("/stat"), buffer);
    if (!text) {
      // A thread gone between listing and reading is skipped. Any other failure counts as live.
      if (gone(text.error())) continue;
      return true;
    }
    auto stat = parse_stat(*text);
    // An unparsable stat line also counts as live. The process counts as ended only when every
    // thread read shows 'Z' or 'X'.
    if (!stat || (stat->state != 'Z' && stat->state != 'X')) return true;
  }
  return false;
}

}  // namespace

Observation probe(pid_t leader, std::string_view terminal, const Settings& settings) {
  // The hold lasts the whole probe, and its destructor closes the kept files this probe did not
  // use.
  KeptFilesHold kept(leader);
  // kept.get() is null while another probe of the session holds its files, and reads then open and
  // close each file.
  ProcFiles files(&settings.refused, kept.get());
  ProcPath path = ProcPath("/proc/").add(leader).add("/stat");
  char buffer[kSmallFileBytes];
  auto text = files.read_kept(path, buffer);
  // Only a failure meaning the process is gone counts as exited. Other failures fall to the
  // unreadable case below.
  if (!text && gone(text.error())) {
    kept.drop_all();
    Observation exited;
    exited.state = State::kExited;
    return exited;
  }
  std::optional<ProcStat> head;
  if (text) head = parse_stat(*text);
  // The state stays kUnknown: a denied or garbled stat line gives a reason naming the path.
  if (!head) {
    Observation seen;
    seen.pid = leader;
    seen.reason = "cannot read the program's state: " + std::string(path.view()) + ": " +
                  (text ? std::string("not a stat line") : describe(text.error()));
    return seen;
  }
  // A zombie leader whose other threads still run is judged like a live one.
  if ((head->state == 'Z' || head->state == 'X') &&
      !has_live_thread(files, leader, settings.bounds)) {
    kept.drop_all();
    return about(State::kExited, leader, head->comm);
  }
  std::span<const Syscall> table = native_syscall_table();
  // Without a table for this machine, the threads' system calls cannot be named.
  if (table.empty()) {
    return unknown("no system call table for " + std::string(native_machine()));
  }
  if (head->tpgid <= 0 && (head->flags & kExitingFlag) != 0) {
    // Its last thread is exiting, and has let go of the terminal on its way:
    // it is not a zombie yet, but it has ended.
    return about(State::kExited, leader, head->comm);
  }
  if (head->tpgid <= 0) {
    Observation seen = about(State::kUnknown, leader, head->comm);
    seen.reason = "no foreground process group";
    return seen;
  }
  // The tree and the Judge are built once, and every nested relay reuses them.
  ProcessTree tree = walk_tree(files, leader, *head, settings.bounds);
  Judge judge(files, tree, table, settings);
  if (auto found = judge.group(head->tpgid, terminal, 0)) return std::move(*found);
  // No live member: a group changing hands (a shell between jobs), or one
  // whose processes are not in the session's tree.
  Observation running = about(State::kRunning, leader, head->comm);
  running.empty_group = head->tpgid;
  return running;
}

std::optional<std::string> terminal_of(pid_t pid) {
  // There is no refusal and there are no kept files here, so this works without a session.
  ProcFiles files(nullptr);
  char buffer[kSmallFileBytes];
  auto text = files.read(ProcPath("/proc/").add(pid).add("/stat"), buffer);
  if (!text) return std::nullopt;
  auto stat = parse_stat(*text);
  if (!stat) return std::nullopt;
  auto index = pts_index(stat->tty_nr);
  // A controlling terminal that is no pseudo-terminal gives nothing, as if there were none.
  if (!index) return std::nullopt;
  return "/dev/pts/" + std::to_string(*index);
}

}  // namespace quillo::agent::probe
