// quillo_agent._engine: the agent layer's own binding of the session core.
//
// One type, Engine: a program on a new pseudo-terminal, with its reader
// thread and its output. Unlike the `quillo` module's Quillo, an Engine is not
// bound to the thread that made it: every method may be called from any
// thread, at any time, also while another thread blocks in one (close then
// ends the blocked call at once). Blocking methods release the interpreter
// lock. Failures raise EngineError; a broken invariant raises
// EngineFailure (a BaseException, like the quillo module's PanicException).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "src/agent/binding/probe_binding.hpp"
#include "src/agent/engine.hpp"
#include "src/agent/session_end.hpp"
#include "src/core/panic.hpp"
#include "src/python/py_text.hpp"
#include "src/text/sanitize.hpp"

namespace quillo::agent::binding {
namespace {

using Clock = std::chrono::steady_clock;

PyObject* g_error = nullptr;    // EngineError
PyObject* g_failure = nullptr;  // EngineFailure

struct EngineObject {
  PyObject_HEAD
  std::shared_ptr<Engine> engine;
};

// Runs `body` so that no C++ exception crosses into the interpreter.
template <class F>
PyObject* contained(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    PyErr_SetString(g_failure, failure.what());
  } catch (...) {
    PyErr_SetString(g_failure, "unknown internal failure");
  }
  return nullptr;
}

PyObject* raise(const EngineError& error) {
  PyErr_SetString(g_error, error.message.c_str());
  return nullptr;
}

std::shared_ptr<Engine> engine_of(PyObject* self) {
  return reinterpret_cast<EngineObject*>(self)->engine;
}

Clock::time_point deadline_in(double timeout_ms) {
  if (!(timeout_ms > 0)) return Clock::now();
  if (timeout_ms > 1e12) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double, std::milli>(timeout_ms));
}

// A list of str as UTF-8 strings; false with TypeError set otherwise.
bool strings_of(PyObject* seq, const char* what, std::vector<std::string>& out) {
  PyObject* fast = PySequence_Fast(seq, what);
  if (fast == nullptr) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast, i);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (text == nullptr) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "%s must hold only str", what);
      Py_DECREF(fast);
      return false;
    }
    out.emplace_back(text, static_cast<std::size_t>(size));
  }
  Py_DECREF(fast);
  return true;
}

// ---------------------------------------------------------------- Engine

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"argv",         "env",           "cwd", "rows", "cols",
                                 "flow_control", "pending_bound", "history_bytes", nullptr};
  PyObject* argv = nullptr;
  PyObject* env = Py_None;
  PyObject* cwd = Py_None;
  int rows = 24, cols = 80, flow_control = 0;
  Py_ssize_t pending_bound = static_cast<Py_ssize_t>(kDefaultPendingBound);
  Py_ssize_t history_bytes = static_cast<Py_ssize_t>(kDefaultHistoryBytes);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOiipnn", const_cast<char**>(kNames), &argv,
                                   &env, &cwd, &rows, &cols, &flow_control, &pending_bound,
                                   &history_bytes)) {
    return nullptr;
  }
  return contained([&]() -> PyObject* {
    SpawnOptions options;
    auto& command = options.command;
    if (!strings_of(argv, "argv", command.args)) return nullptr;
    if (command.args.empty()) {
      PyErr_SetString(PyExc_ValueError, "argv is empty");
      return nullptr;
    }
    command.program = command.args[0];
    if (env != Py_None) {
      std::vector<std::string> entries;
      if (!strings_of(env, "env", entries)) return nullptr;
      command.env = std::move(entries);
    }
    if (cwd != Py_None) {
      const char* text = PyUnicode_Check(cwd) ? PyUnicode_AsUTF8(cwd) : nullptr;
      if (text == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "cwd must be a str or None");
        return nullptr;
      }
      command.cwd = text;
    }
    if (rows < 1 || cols < 1 || rows > kMaxRows || cols > kMaxCols) {
      PyErr_Format(PyExc_ValueError, "the terminal size must be 1 to %d rows and 1 to %d columns",
                   static_cast<int>(kMaxRows), static_cast<int>(kMaxCols));
      return nullptr;
    }
    if (pending_bound < 1 || history_bytes < 0) {
      PyErr_SetString(PyExc_ValueError, "the bounds must be positive");
      return nullptr;
    }
    command.rows = static_cast<unsigned short>(rows);
    command.cols = static_cast<unsigned short>(cols);
    command.flow_control = flow_control != 0;
    command.default_terminal_signals = true;
    options.pending_bound = static_cast<std::size_t>(pending_bound);
    options.history_bytes = static_cast<std::size_t>(history_bytes);

    std::expected<std::unique_ptr<Engine>, EngineError> spawned;
    Py_BEGIN_ALLOW_THREADS
    spawned = Engine::spawn(std::move(options));
    Py_END_ALLOW_THREADS
    if (!spawned) return raise(spawned.error());
    auto* self = reinterpret_cast<EngineObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
      std::shared_ptr<Engine> doomed(std::move(*spawned));
      Py_BEGIN_ALLOW_THREADS
      doomed->close();
      Py_END_ALLOW_THREADS
      return nullptr;
    }
    new (&self->engine) std::shared_ptr<Engine>(std::move(*spawned));
    return reinterpret_cast<PyObject*>(self);
  });
}

void engine_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<EngineObject*>(self);
  {
    std::shared_ptr<Engine> engine = std::move(object->engine);
    if (engine) {
      Py_BEGIN_ALLOW_THREADS
      engine->close();
      engine.reset();
      Py_END_ALLOW_THREADS
    }
  }
  object->engine.~shared_ptr<Engine>();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* engine_write(PyObject* self, PyObject* args) {
  Py_buffer view;
  double timeout_ms = 0;
  if (!PyArg_ParseTuple(args, "y*d", &view, &timeout_ms)) return nullptr;
  PyObject* result = contained([&]() -> PyObject* {
    auto engine = engine_of(self);
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view.buf),
                                        static_cast<std::size_t>(view.len));
    std::expected<Written, EngineError> written;
    Py_BEGIN_ALLOW_THREADS
    written = engine->write(bytes, deadline_in(timeout_ms));
    Py_END_ALLOW_THREADS
    if (!written) return raise(written.error());
    return Py_BuildValue("nO", static_cast<Py_ssize_t>(written->bytes),
                         written->stalled ? Py_True : Py_False);
  });
  PyBuffer_Release(&view);
  return result;
}

PyObject* engine_wait(PyObject* self, PyObject* arg) {
  double timeout_ms = PyFloat_AsDouble(arg);
  if (timeout_ms == -1.0 && PyErr_Occurred()) return nullptr;
  return contained([&]() -> PyObject* {
    auto engine = engine_of(self);
    auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(timeout_ms > 0 ? timeout_ms : 0));
    WaitEnd end;
    Py_BEGIN_ALLOW_THREADS
    end = engine->output().wait(timeout);
    Py_END_ALLOW_THREADS
    const char* name = end == WaitEnd::kOutput  ? "output"
                       : end == WaitEnd::kEnded ? "ended"
                       : end == WaitEnd::kWoken ? "woken"
                                                : "timeout";
    return PyUnicode_InternFromString(name);
  });
}

PyObject* engine_take(PyObject* self, PyObject* arg) {
  Py_ssize_t max_bytes = PyNumber_AsSsize_t(arg, PyExc_OverflowError);
  if (max_bytes == -1 && PyErr_Occurred()) return nullptr;
  return contained([&]() -> PyObject* {
    auto taken = engine_of(self)->output().take(static_cast<std::size_t>(max_bytes < 0 ? 0 : max_bytes));
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(taken.data()),
                                     static_cast<Py_ssize_t>(taken.size()));
  });
}

// take_text(max_bytes) -> str: the pending output, cleaned.
PyObject* engine_take_text(PyObject* self, PyObject* arg) {
  Py_ssize_t max_bytes = PyNumber_AsSsize_t(arg, PyExc_OverflowError);
  if (max_bytes == -1 && PyErr_Occurred()) return nullptr;
  return contained([&]() -> PyObject* {
    auto taken = engine_of(self)->output().take(static_cast<std::size_t>(max_bytes < 0 ? 0 : max_bytes));
    std::string text = sanitize_for_agent(taken);
    return quillo::py::str_from_utf8(text.data(), text.size());
  });
}

PyObject* engine_history(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    std::uint64_t lost = 0;
    auto raw = engine_of(self)->output().history(&lost);
    std::string text = sanitize_for_agent(raw);
    PyObject* str = quillo::py::str_from_utf8(text.data(), text.size());
    if (str == nullptr) return nullptr;
    return Py_BuildValue("NK", str, static_cast<unsigned long long>(lost));
  });
}

PyObject* engine_raw_history(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    std::uint64_t lost = 0;
    auto raw = engine_of(self)->output().history(&lost);
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(raw.data()),
                                                static_cast<Py_ssize_t>(raw.size()));
    if (bytes == nullptr) return nullptr;
    return Py_BuildValue("NK", bytes, static_cast<unsigned long long>(lost));
  });
}

PyObject* engine_wake(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    engine_of(self)->output().wake();
    Py_RETURN_NONE;
  });
}

PyObject* engine_ready_or_arm(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    return PyBool_FromLong(engine_of(self)->output().ready_or_arm());
  });
}

PyObject* engine_clear_notify(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    engine_of(self)->output().clear_notify();
    Py_RETURN_NONE;
  });
}

PyObject* engine_fileno(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    return PyLong_FromLong(engine_of(self)->output().notify_fd());
  });
}

PyObject* engine_write_fileno(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* { return PyLong_FromLong(engine_of(self)->writer_fd()); });
}

PyObject* engine_pending(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    return PyLong_FromSize_t(engine_of(self)->output().pending());
  });
}

PyObject* engine_received(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    return PyLong_FromUnsignedLongLong(engine_of(self)->output().received());
  });
}

PyObject* engine_ended(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    return PyBool_FromLong(engine_of(self)->output().ended());
  });
}

PyObject* engine_in_flight(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* { return PyBool_FromLong(engine_of(self)->in_flight()); });
}

PyObject* engine_input_state(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    auto state = engine_of(self)->input_state();
    if (!state) return raise(state.error());
    return Py_BuildValue("iOOOy#", state->pending, state->canonical ? Py_True : Py_False,
                         state->echo ? Py_True : Py_False, state->extended ? Py_True : Py_False,
                         reinterpret_cast<const char*>(state->special.data()),
                         static_cast<Py_ssize_t>(state->special.size()));
  });
}

PyObject* engine_resize(PyObject* self, PyObject* args) {
  int rows = 0, cols = 0;
  if (!PyArg_ParseTuple(args, "ii", &rows, &cols)) return nullptr;
  return contained([&]() -> PyObject* {
    if (rows < 1 || cols < 1 || rows > kMaxRows || cols > kMaxCols) {
      PyErr_Format(PyExc_ValueError, "the terminal size must be 1 to %d rows and 1 to %d columns",
                   static_cast<int>(kMaxRows), static_cast<int>(kMaxCols));
      return nullptr;
    }
    auto done = engine_of(self)->resize(static_cast<unsigned short>(rows),
                                        static_cast<unsigned short>(cols));
    if (!done) return raise(done.error());
    Py_RETURN_NONE;
  });
}

PyObject* engine_size(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    auto [rows, cols] = engine_of(self)->size();
    return Py_BuildValue("ii", rows, cols);
  });
}

PyObject* engine_alive(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    auto engine = engine_of(self);
    bool alive;
    Py_BEGIN_ALLOW_THREADS
    alive = engine->alive();
    Py_END_ALLOW_THREADS
    return PyBool_FromLong(alive);
  });
}

PyObject* engine_close(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    auto engine = engine_of(self);
    Py_BEGIN_ALLOW_THREADS
    engine->close();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
  });
}

PyObject* engine_closed(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    auto engine = engine_of(self);
    bool closed;
    Py_BEGIN_ALLOW_THREADS
    closed = engine->closed();
    Py_END_ALLOW_THREADS
    return PyBool_FromLong(closed);
  });
}

PyObject* engine_pid(PyObject* self, void*) {
  return PyLong_FromLong(engine_of(self)->pid());
}

PyObject* engine_tty(PyObject* self, void*) {
  const std::string& tty = engine_of(self)->tty();
  return PyUnicode_FromStringAndSize(tty.data(), static_cast<Py_ssize_t>(tty.size()));
}

PyMethodDef kEngineMethods[] = {
    {"write", engine_write, METH_VARARGS,
     "write(data, timeout_ms) -> (written, stalled): writes what the terminal accepts before the "
     "deadline, waiting for room in its input queue; never reads."},
    {"wait", engine_wait, METH_O,
     "wait(timeout_ms) -> 'output' | 'ended' | 'woken' | 'timeout': until output is pending, the "
     "reader has ended, wake() was called, or the timeout."},
    {"take", engine_take, METH_O, "take(max_bytes) -> bytes: pending raw output, oldest first."},
    {"take_text", engine_take_text, METH_O,
     "take_text(max_bytes) -> str: pending output, cleaned."},
    {"history", engine_history, METH_NOARGS,
     "history() -> (str, lost): the kept output, cleaned, and the raw bytes no longer kept."},
    {"raw_history", engine_raw_history, METH_NOARGS,
     "raw_history() -> (bytes, lost): the kept raw output and the bytes no longer kept."},
    {"wake", engine_wake, METH_NOARGS, "Ends the current (or next) wait."},
    {"ready_or_arm", engine_ready_or_arm, METH_NOARGS,
     "True if a wait would end at once; else fileno() becomes readable when it would."},
    {"clear_notify", engine_clear_notify, METH_NOARGS, "Resets fileno()'s readiness."},
    {"fileno", engine_fileno, METH_NOARGS, "The descriptor ready_or_arm() makes readable."},
    {"write_fileno", engine_write_fileno, METH_NOARGS,
     "The descriptor writes go through (poll it for room); -1 once closed."},
    {"pending", engine_pending, METH_NOARGS, "Raw bytes of output pending."},
    {"received", engine_received, METH_NOARGS, "Raw bytes the reader has read in all."},
    {"ended", engine_ended, METH_NOARGS, "Whether the reader has ended (no more output comes)."},
    {"in_flight", engine_in_flight, METH_NOARGS,
     "Whether output may still be on its way to pending()."},
    {"input_state", engine_input_state, METH_NOARGS,
     "input_state() -> (pending, canonical, echo, extended, special): the terminal's input side."},
    {"resize", engine_resize, METH_VARARGS, "resize(rows, cols): the program gets SIGWINCH."},
    {"size", engine_size, METH_NOARGS, "size() -> (rows, cols)."},
    {"alive", engine_alive, METH_NOARGS, "Whether the program is running."},
    {"close", engine_close, METH_NOARGS,
     "Ends the program and every process of its terminal session; ends every wait."},
    {"closed", engine_closed, METH_NOARGS, "Whether close() was called."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kEngineGetSet[] = {
    {"pid", engine_pid, nullptr, "The program's process id (its session and group leader).",
     nullptr},
    {"tty", engine_tty, nullptr, "The path of the program's terminal, /dev/pts/N.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kEngineSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, kEngineMethods},
    {Py_tp_getset, kEngineGetSet},
    {Py_tp_doc,
     const_cast<char*>("Engine(argv, *, env=None, cwd=None, rows=24, cols=80, flow_control=False, "
                       "pending_bound=..., history_bytes=...)\n--\n\n"
                       "A program on a new pseudo-terminal. argv[0] is executed as given (a "
                       "path, or a name looked up in env's PATH).")},
    {0, nullptr},
};

PyType_Spec kEngineSpec{"quillo_agent._engine.Engine", sizeof(EngineObject), 0,
                        Py_TPFLAGS_DEFAULT, kEngineSlots};

// session_members(sid) -> list[int]: the live processes of a terminal session.
PyObject* py_session_members(PyObject*, PyObject* arg) {
  long sid = PyLong_AsLong(arg);
  if (sid == -1 && PyErr_Occurred()) return nullptr;
  return contained([&]() -> PyObject* {
    auto members = session_members(static_cast<pid_t>(sid));
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(members.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < members.size(); ++i) {
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), PyLong_FromLong(members[i]));
    }
    return list;
  });
}

PyMethodDef kFunctions[] = {
    {"session_members", py_session_members, METH_O,
     "session_members(sid) -> list of the live processes of terminal session sid, but sid."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule{PyModuleDef_HEAD_INIT, "quillo_agent._engine",
                    "The agent layer's binding of the session core (private).", -1, kFunctions,
                    nullptr, nullptr, nullptr, nullptr};

int add_constant(PyObject* module, const char* name, long long value) {
  return PyModule_AddObject(module, name, PyLong_FromLongLong(value));
}

}  // namespace
}  // namespace quillo::agent::binding

PyMODINIT_FUNC PyInit__engine(void) {
  using namespace quillo::agent;
  using namespace quillo::agent::binding;
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  g_error = PyErr_NewExceptionWithDoc("quillo_agent._engine.EngineError",
                                      "A session operation failed.", PyExc_RuntimeError, nullptr);
  g_failure = PyErr_NewExceptionWithDoc(
      "quillo_agent._engine.EngineFailure",
      "An internal failure (a broken invariant); a BaseException, so `except Exception` does not "
      "swallow it.",
      PyExc_BaseException, nullptr);
  PyObject* type = PyType_FromSpec(&kEngineSpec);
  if (g_error == nullptr || g_failure == nullptr || type == nullptr ||
      PyModule_AddObjectRef(module, "EngineError", g_error) < 0 ||
      PyModule_AddObjectRef(module, "EngineFailure", g_failure) < 0 ||
      PyModule_AddObject(module, "Engine", type) < 0 ||
      add_constant(module, "MAX_ROWS", kMaxRows) < 0 ||
      add_constant(module, "MAX_COLS", kMaxCols) < 0 ||
      add_constant(module, "DEFAULT_PENDING_BOUND", kDefaultPendingBound) < 0 ||
      add_constant(module, "DEFAULT_HISTORY_BYTES", kDefaultHistoryBytes) < 0 ||
      add_probe(module) < 0) {
    Py_XDECREF(type);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
