// The probe in quillo_agent._engine: probe(), terminal_of(), its bounds
// (PROBE_MAX_*), and the private functions through which the tests reach its
// parts (each named with a leading underscore).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/agent/binding/probe_binding.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "src/agent/binding/contained.hpp"
#include "src/agent/probe/kept_files.hpp"
#include "src/agent/probe/probe.hpp"
#include "src/agent/probe/proc_stat.hpp"
#include "src/agent/probe/syscall_tables.hpp"
#include "src/agent/probe/thread_wait.hpp"

namespace quillo::agent::binding {
namespace {

namespace pr = quillo::agent::probe;

// A new reference taken in add_probe and kept for as long as the process runs; contained() hands
// it to contain_failures as the exception type for C++ failures.
PyObject* g_failure = nullptr;  // EngineFailure
// The state names, interned once: probe() hands out the same objects.
PyObject* g_states[6] = {};

// Runs `body` so that no C++ exception crosses into the interpreter.
template <class F>
PyObject* contained(F&& body) noexcept {
  return contain_failures(g_failure, std::forward<F>(body));
}

PyObject* text(std::string_view bytes) {
  // Program names are bytes to the kernel: what is not UTF-8 is replaced.
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
}

PyObject* optional_text(const std::optional<std::string>& value) {
  if (!value) Py_RETURN_NONE;
  return text(*value);
}

PyObject* optional_int(const std::optional<pid_t>& value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromLong(*value);
}

// The state's enum value indexes g_states, which add_probe fills in the order waiting, running,
// blocked, stopped, exited, unknown, so that order and the enum's numbering have to agree.
PyObject* as_tuple(const pr::Observation& seen) {
  PyObject* state = g_states[static_cast<int>(seen.state)];
  Py_INCREF(state);
  // None gets its own reference here, so every one of the eight items owns exactly one reference,
  // as the cleanup and PyTuple_SET_ITEM below expect.
  PyObject* timeout = seen.timeout_ms ? PyLong_FromLongLong(*seen.timeout_ms) : Py_NewRef(Py_None);
  PyObject* items[8] = {state,
                        optional_int(seen.pid),
                        optional_text(seen.program),
                        optional_text(seen.call),
                        optional_text(seen.reason),
                        optional_int(seen.tid),
                        optional_int(seen.empty_group),
                        timeout};
  PyObject* tuple = nullptr;
  bool complete = true;
  // Each conversion above may fail and leave nullptr; the tuple is only made when all eight
  // succeeded.
  for (PyObject* item : items) complete = complete && item != nullptr;
  if (complete) tuple = PyTuple_New(8);
  if (tuple == nullptr) {
    // Py_XDECREF skips the null slots and drops the items that were made, so a failed conversion
    // loses no reference.
    for (PyObject* item : items) Py_XDECREF(item);
    return nullptr;
  }
  // PyTuple_SET_ITEM steals each reference, so nothing is released after this loop.
  for (Py_ssize_t i = 0; i < 8; ++i) PyTuple_SET_ITEM(tuple, i, items[i]);
  return tuple;
}

// A refusal that asks a Python callable (refused(path) -> bool). The first
// exception it raises refuses that path and every later one, and is raised
// by probe() once the probe is done.
struct PythonRefusal {
  // Borrowed from the keyword values of the probe() call, which keep it alive while the probe
  // runs.
  PyObject* predicate;
  bool failed = false;

  bool operator()(std::string_view path) {
    // Once the predicate has raised, it is not called again, so its exception stays the pending
    // one until py_probe returns.
    if (failed) return true;
    PyObject* name = PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    PyObject* answer = name != nullptr ? PyObject_CallOneArg(predicate, name) : nullptr;
    Py_XDECREF(name);
    // PyObject_IsTrue gives -1 on error; -1 is nonzero, so a predicate that raises, or a path that
    // cannot become a str, counts as refused.
    int refused = answer != nullptr ? PyObject_IsTrue(answer) : -1;
    Py_XDECREF(answer);
    if (refused < 0) failed = true;
    return refused != 0;
  }
};

bool bound_of(PyObject* value, const char* name, std::size_t& out) {
  // Sizes too large for Py_ssize_t raise OverflowError, and non-integers raise TypeError; both
  // come back as -1 with an error set.
  Py_ssize_t number = PyNumber_AsSsize_t(value, PyExc_OverflowError);
  if (number == -1 && PyErr_Occurred()) return false;
  // For example, max_threads=-1 converts to -1 with no error set and lands here: ValueError
  // "max_threads must not be negative".
  if (number < 0) {
    PyErr_Format(PyExc_ValueError, "%s must not be negative", name);
    return false;
  }
  out = static_cast<std::size_t>(number);
  return true;
}

// Fills `out` with a named InFlight value or, for an OSError, with std::unexpected holding its
// errno; on false an exception is set.
bool in_flight_of(PyObject* value, std::optional<std::expected<pr::InFlight, int>>& out) {
  if (PyUnicode_Check(value)) {
    const char* name = PyUnicode_AsUTF8(value);
    if (name == nullptr) return false;
    if (std::strcmp(name, "none") == 0) {
      out = pr::InFlight::kNone;
    } else if (std::strcmp(name, "input") == 0) {
      out = pr::InFlight::kInput;
    } else if (std::strcmp(name, "output") == 0) {
      out = pr::InFlight::kOutput;
    } else {
      PyErr_SetString(PyExc_ValueError, "in_flight must be 'none', 'input', 'output' or an OSError");
      return false;
    }
    return true;
  }
  if (PyObject_IsInstance(value, PyExc_OSError) == 1) {
    PyObject* number = PyObject_GetAttrString(value, "errno");
    if (number == nullptr) return false;
    // An OSError built without a code, such as OSError("x"), has errno None and is taken as EIO.
    long code = number == Py_None ? EIO : PyLong_AsLong(number);
    Py_DECREF(number);
    if (code == -1 && PyErr_Occurred()) return false;
    out = std::unexpected(static_cast<int>(code));
    return true;
  }
  PyErr_SetString(PyExc_TypeError, "in_flight must be 'none', 'input', 'output' or an OSError");
  return false;
}

// The keywords of probe() that only tests pass.
bool settings_of(PyObject* const* values, PyObject* names, pr::Settings& settings,
                 PyObject*& refused) {
  // With vectorcall, the values of the keyword arguments follow the positionals in the argument
  // array in the same order as the names in `names`, so values[i] belongs to names[i].
  Py_ssize_t count = PyTuple_GET_SIZE(names);
  for (Py_ssize_t i = 0; i < count; ++i) {
    const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(names, i));
    if (name == nullptr) return false;
    PyObject* value = values[i];
    auto& bounds = settings.bounds;
    bool ok = true;
    if (std::strcmp(name, "refused") == 0) {
      if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "refused must be a callable or None");
        return false;
      }
      // None clears a predicate that an earlier keyword set; otherwise the reference stays
      // borrowed.
      refused = value == Py_None ? nullptr : value;
    } else if (std::strcmp(name, "max_processes") == 0) {
      ok = bound_of(value, name, bounds.processes);
    } else if (std::strcmp(name, "max_threads") == 0) {
      ok = bound_of(value, name, bounds.threads);
    } else if (std::strcmp(name, "max_polled_fds") == 0) {
      ok = bound_of(value, name, bounds.polled_fds);
    } else if (std::strcmp(name, "max_epoll_depth") == 0) {
      ok = bound_of(value, name, bounds.epoll_depth);
    } else if (std::strcmp(name, "max_relay_depth") == 0) {
      ok = bound_of(value, name, bounds.relay_depth);
    } else if (std::strcmp(name, "max_scanned_fds") == 0) {
      ok = bound_of(value, name, bounds.scanned_fds);
    } else if (std::strcmp(name, "in_flight") == 0) {
      // None leaves settings.in_flight as the Settings default; anything else has to pass
      // in_flight_of.
      ok = value == Py_None || in_flight_of(value, settings.in_flight);
    } else {
      // Any other name is refused with the message Python itself gives for an unknown keyword.
      PyErr_Format(PyExc_TypeError, "probe() got an unexpected keyword argument '%s'", name);
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

// probe(leader, terminal, /, **test_settings) -> (state, pid, program, call,
// reason, tid, empty_group)
PyObject* py_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // With METH_FASTCALL | METH_KEYWORDS, args holds nargs positionals followed by one value per
  // name in kwnames, and kwnames is null when there are no keywords.
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "probe() takes 2 positional arguments (%zd given)", nargs);
    return nullptr;
  }
  // The leader is read as a C long, then narrowed to pid_t when it is passed to the probe.
  long leader = PyLong_AsLong(args[0]);
  if (leader == -1 && PyErr_Occurred()) return nullptr;
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to the str object and stays valid while args[1] is alive, that is,
  // for the whole call.
  const char* terminal = PyUnicode_Check(args[1]) ? PyUnicode_AsUTF8AndSize(args[1], &size) : nullptr;
  if (terminal == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "terminal must be a str");
    return nullptr;
  }
  return contained([&]() -> PyObject* {
    // The interpreter lock stays held: the probe never blocks, and taking the
    // lock back after a few tens of microseconds may wait a whole switch
    // interval behind a busy thread (bench/probe_cost.py measures both).
    std::string_view tty(terminal, static_cast<std::size_t>(size));
    // Without keywords, probe runs with the settings that its two-argument form chooses.
    if (kwnames == nullptr) return as_tuple(pr::probe(static_cast<pid_t>(leader), tty));
    pr::Settings settings;
    PyObject* predicate = nullptr;
    if (!settings_of(args + nargs, kwnames, settings, predicate)) return nullptr;
    PythonRefusal refusal{predicate};
    if (predicate != nullptr) settings.refused = std::ref(refusal);
    pr::Observation seen = pr::probe(static_cast<pid_t>(leader), tty, settings);
    // Returning nullptr leaves the predicate's exception set, so it is raised in place of the
    // observation.
    if (refusal.failed) return nullptr;
    return as_tuple(seen);
  });
}

// terminal_of(pid) -> str | None
PyObject* py_terminal_of(PyObject*, PyObject* arg) {
  // A pid that does not fit a C long raises OverflowError here, before the probe runs.
  long pid = PyLong_AsLong(arg);
  if (pid == -1 && PyErr_Occurred()) return nullptr;
  return contained([&]() -> PyObject* { return optional_text(pr::terminal_of(static_cast<pid_t>(pid))); });
}

// _in_flight(relay, master, inner) -> 'input' | 'output' | None; OSError when
// it cannot be checked.
PyObject* py_in_flight(PyObject*, PyObject* args) {
  // "iis" takes the relay and master as C ints and inner as a UTF-8 str.
  int relay = 0, master = 0;
  const char* inner = nullptr;
  if (!PyArg_ParseTuple(args, "iis", &relay, &master, &inner)) return nullptr;
  return contained([&]() -> PyObject* {
    pr::ProcFiles files(nullptr);
    auto moving = pr::in_flight(files, relay, master, pr::ProcPath(inner));
    if (!moving) {
      // Putting the code into errno lets PyErr_SetFromErrno build the OSError with that code and
      // its system message.
      errno = moving.error();
      return PyErr_SetFromErrno(PyExc_OSError);
    }
    if (*moving == pr::InFlight::kInput) return PyUnicode_FromString("input");
    if (*moving == pr::InFlight::kOutput) return PyUnicode_FromString("output");
    Py_RETURN_NONE;
  });
}

// _syscall_table(machine) -> {number: name}; empty for a machine without one.
PyObject* py_syscall_table(PyObject*, PyObject* arg) {
  const char* machine = PyUnicode_Check(arg) ? PyUnicode_AsUTF8(arg) : nullptr;
  if (machine == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "machine must be a str");
    return nullptr;
  }
  return contained([&]() -> PyObject* {
    // A machine that has no table gets this dict back empty.
    PyObject* table = PyDict_New();
    if (table == nullptr) return nullptr;
    for (const auto& call : pr::syscall_table(machine)) {
      PyObject* nr = PyLong_FromLong(call.nr);
      PyObject* name = text(call.name);
      // PyDict_SetItem does not steal, so nr and name are released whether or not it succeeded.
      int failed = nr == nullptr || name == nullptr || PyDict_SetItem(table, nr, name) < 0;
      Py_XDECREF(nr);
      Py_XDECREF(name);
      if (failed) {
        Py_DECREF(table);
        return nullptr;
      }
    }
    return table;
  });
}

// Only bytes objects pass; anything else raises TypeError. The view borrows the object's buffer
// and is valid while arg is alive.
bool bytes_of(PyObject* arg, std::string_view& out) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(arg, &data, &size) < 0) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// _parse_stat(line: bytes) -> (comm, state, ppid, pgrp, tty_nr, tpgid, flags) | None
PyObject* py_parse_stat(PyObject*, PyObject* arg) {
  std::string_view line;
  if (!bytes_of(arg, line)) return nullptr;
  return contained([&]() -> PyObject* {
    auto stat = pr::parse_stat(line);
    if (!stat) Py_RETURN_NONE;
    PyObject* comm = text(stat->comm);
    if (comm == nullptr) return nullptr;
    return Py_BuildValue("(NCiiiiI)", comm, static_cast<int>(stat->state), stat->ppid,
                         stat->pgrp, stat->tty_nr, stat->tpgid, stat->flags);
  });
}

// _parse_syscall_line(line: bytes) -> ('running',) | ('outside',) |
// ('call', nr, (a1, ..., a6), compat) | None
PyObject* py_parse_syscall_line(PyObject*, PyObject* arg) {
  std::string_view text_line;
  if (!bytes_of(arg, text_line)) return nullptr;
  return contained([&]() -> PyObject* {
    auto line = pr::parse_syscall_line(text_line);
    if (!line) Py_RETURN_NONE;
    if (line->kind == pr::SyscallLine::Kind::kRunning) return Py_BuildValue("(s)", "running");
    if (line->kind == pr::SyscallLine::Kind::kOutside) return Py_BuildValue("(s)", "outside");
    const auto& a = line->args;
    using ull = unsigned long long;
    // K passes the six arguments as unsigned 64-bit values, and O takes its own reference to
    // Py_True or Py_False.
    return Py_BuildValue("(sl(KKKKKK)O)", "call", line->nr, ull{a[0]}, ull{a[1]}, ull{a[2]},
                         ull{a[3]}, ull{a[4]}, ull{a[5]}, line->compat ? Py_True : Py_False);
  });
}

// _kept_files(leader=None) -> int
PyObject* py_kept_files(PyObject*, PyObject* args) {
  PyObject* leader = Py_None;
  if (!PyArg_ParseTuple(args, "|O", &leader)) return nullptr;
  // Called with no argument or with None, it counts the kept descriptors across all sessions.
  if (leader == Py_None) return PyLong_FromSize_t(pr::kept_file_count());
  long pid = PyLong_AsLong(leader);
  if (pid == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSize_t(pr::kept_file_count(static_cast<pid_t>(pid)));
}

// _pts_index(tty_nr) -> int | None
PyObject* py_pts_index(PyObject*, PyObject* arg) {
  long tty_nr = PyLong_AsLong(arg);
  if (tty_nr == -1 && PyErr_Occurred()) return nullptr;
  // The tty_nr is narrowed to int before it is looked up; None means it names no /dev/pts/N.
  auto index = pr::pts_index(static_cast<int>(tty_nr));
  if (!index) Py_RETURN_NONE;
  return PyLong_FromLong(*index);
}

// The casts through void(*)() make the fastcall-with-keywords signature fit PyCFunction; the flags
// tell the interpreter how to call it. The null entry ends the table.
PyMethodDef kProbeFunctions[] = {
    {"probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_probe)),
     METH_FASTCALL | METH_KEYWORDS,
     "probe(leader, terminal) -> (state, pid, program, call, reason, tid, empty_group): what the "
     "foreground program on terminal (the /dev/pts/N of the session led by leader) does now, "
     "read from /proc (quillo_agent.waiting.probe says how). The keywords refused, max_processes, "
     "max_threads, max_polled_fds, max_epoll_depth, max_relay_depth, max_scanned_fds and "
     "in_flight are for tests."},
    {"terminal_of", py_terminal_of, METH_O,
     "terminal_of(pid) -> the /dev/pts/N that is process pid's controlling terminal, or None."},
    {"_in_flight", py_in_flight, METH_VARARGS,
     "_in_flight(relay, master, inner) -> 'input' | 'output' | None: the relayed terminal's "
     "check."},
    {"_syscall_table", py_syscall_table, METH_O,
     "_syscall_table(machine) -> {number: name}: the probe's system call table."},
    {"_parse_stat", py_parse_stat, METH_O,
     "_parse_stat(line) -> (comm, state, ppid, pgrp, tty_nr, tpgid, flags) | None."},
    {"_parse_syscall_line", py_parse_syscall_line, METH_O,
     "_parse_syscall_line(line) -> ('running',) | ('outside',) | ('call', nr, args, compat) | "
     "None."},
    {"_pts_index", py_pts_index, METH_O, "_pts_index(tty_nr) -> N of /dev/pts/N | None."},
    {"_kept_files", py_kept_files, METH_VARARGS,
     "_kept_files(leader=None) -> how many descriptors probes keep open now, all sessions "
     "together or those of the session led by leader."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_probe(PyObject* module) {
  g_failure = PyObject_GetAttrString(module, "EngineFailure");
  if (g_failure == nullptr) return -1;
  // The order of these names is the order of the probe's state values, which as_tuple uses as
  // indexes.
  static const char* kNames[] = {"waiting", "running", "blocked", "stopped", "exited", "unknown"};
  for (int i = 0; i < 6; ++i) {
    // A name is only interned while its slot is empty, so a second add_probe reuses the objects it
    // made the first time.
    if (g_states[i] == nullptr) g_states[i] = PyUnicode_InternFromString(kNames[i]);
    if (g_states[i] == nullptr) return -1;
  }
  if (PyModule_AddFunctions(module, kProbeFunctions) < 0) return -1;
  struct Bound {
    const char* name;
    std::size_t value;
  };
  const Bound bounds[] = {
      {"PROBE_MAX_PROCESSES", pr::kMaxProcesses},   {"PROBE_MAX_THREADS", pr::kMaxThreads},
      {"PROBE_MAX_POLLED_FDS", pr::kMaxPolledFds},  {"PROBE_MAX_EPOLL_DEPTH", pr::kMaxEpollDepth},
      {"PROBE_MAX_RELAY_DEPTH", pr::kMaxRelayDepth}, {"PROBE_MAX_SCANNED_FDS", pr::kMaxScannedFds},
      {"PROBE_MAX_KEPT_FILES", pr::kMaxKeptFiles},
  };
  for (const auto& bound : bounds) {
    // Each probe constant becomes a Python int, for example pr::kMaxThreads as PROBE_MAX_THREADS.
    // PROBE_MAX_KEPT_FILES has no matching keyword in settings_of.
    if (PyModule_AddObject(module, bound.name, PyLong_FromSize_t(bound.value)) < 0) return -1;
  }
  return 0;
}

}  // namespace quillo::agent::binding
