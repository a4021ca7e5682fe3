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
#include <utility>
#include <vector>

#include "src/agent/binding/contained.hpp"
#include "src/agent/binding/probe_binding.hpp"
#include "src/agent/binding/recording_binding.hpp"
#include "src/agent/engine.hpp"
#include "src/agent/keys.hpp"
#include "src/agent/session_end.hpp"
#include "src/core/panic.hpp"
#include "src/python/py_text.hpp"
#include "src/text/sanitize.hpp"

namespace quillo::agent::binding {
namespace {

using Clock = std::chrono::steady_clock;

// Both types are created in PyInit__engine and kept for the life of the process. contained and
// raise read them, so no method may run before the module has initialised.
PyObject* g_error = nullptr;    // EngineError
PyObject* g_failure = nullptr;  // EngineFailure

// The interpreter runs no C++ constructor or destructor for this memory. engine_new builds the
// shared_ptr in place after tp_alloc, and engine_dealloc destroys it by hand.
struct EngineObject {
  PyObject_HEAD
  std::shared_ptr<Engine> engine;
};

// Runs `body` so that no C++ exception crosses into the interpreter.
template <class F>
PyObject* contained(F&& body) noexcept {
  return contain_failures(g_failure, std::forward<F>(body));
}

// Sets EngineError with the engine's message and returns null, so a method can end with `return
// raise(...)`.
PyObject* raise(const EngineError& error) {
  PyErr_SetString(g_error, error.message.c_str());
  return nullptr;
}

// Returns a copy, not a reference. Each call holds its own count on the Engine for its whole
// length, including the stretch where the interpreter lock is released.
std::shared_ptr<Engine> engine_of(PyObject* self) {
  return reinterpret_cast<EngineObject*>(self)->engine;
}

// Zero, negative and NaN (which fails every comparison) all mean now, a single attempt. Above 1e12
// ms, about 31 years, means never, which keeps the addition within the clock's range. Example: 250
// gives now + 250 ms.
Clock::time_point deadline_in(double timeout_ms) {
  if (!(timeout_ms > 0)) return Clock::now();
  if (timeout_ms > 1e12) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double, std::milli>(timeout_ms));
}

// Whether rows x cols is a terminal size the engine takes; ValueError set if not.
bool size_ok(int rows, int cols) {
  // Rows are checked first, so when both are out of range only the rows' error is reported.
  auto checked = check_rows(rows);
  if (checked) checked = check_cols(cols);
  if (checked) return true;
  PyErr_SetString(PyExc_ValueError, describe(checked.error()).c_str());
  return false;
}

// Any non-zero flag counts as a person. Callers parse it with 'p', so it arrives as 0 or 1.
InputSource source_of(int person) {
  return person != 0 ? InputSource::kPerson : InputSource::kAgent;
}

// A list of str as UTF-8 strings; false with TypeError set otherwise.
bool strings_of(PyObject* seq, const char* what, std::vector<std::string>& out) {
  // Accepts any sequence, such as a list or a tuple. Anything else raises TypeError with `what` as
  // its message.
  PyObject* fast = PySequence_Fast(seq, what);
  if (fast == nullptr) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast, i);
    Py_ssize_t size = 0;
    // A str that cannot become UTF-8 leaves the interpreter's own error set, and the check below
    // keeps it; a non-str item gets TypeError. Entries appended before the failure remain in
    // `out`.
    const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (text == nullptr) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "%s must hold only str", what);
      Py_DECREF(fast);
      return false;
    }
    // The explicit size keeps any text after an embedded NUL.
    out.emplace_back(text, static_cast<std::size_t>(size));
  }
  Py_DECREF(fast);
  return true;
}

// ---------------------------------------------------------------- Engine

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"argv",          "env",           "cwd",
                                 "rows",          "cols",          "flow_control",
                                 "pending_bound", "history_bytes", "raw_history_bytes",
                                 "scrollback_lines", "screen_backlog_bytes", "recording", nullptr};
  PyObject* argv = nullptr;
  PyObject* env = Py_None;
  PyObject* cwd = Py_None;
  // flow_control defaults to off here, unlike Command's own default of on.
  int rows = 24, cols = 80, flow_control = 0, scrollback = Screen::kScrollbackLines;
  Py_ssize_t pending_bound = static_cast<Py_ssize_t>(kDefaultPendingBound);
  Py_ssize_t history_bytes = static_cast<Py_ssize_t>(kDefaultHistoryBytes);
  Py_ssize_t raw_history_bytes = static_cast<Py_ssize_t>(kDefaultRawHistoryBytes);
  Py_ssize_t screen_backlog = static_cast<Py_ssize_t>(kMaxScreenBacklog);
  PyObject* recording = Py_None;
  // Only argv is positional; the '$' makes every later name keyword-only. The codes follow kNames
  // in order: three objects, rows and cols as int, flow_control as 'p', three Py_ssize_t bounds,
  // scrollback as int, backlog as Py_ssize_t, then recording.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOiipnnninO", const_cast<char**>(kNames),
                                   &argv, &env, &cwd, &rows, &cols, &flow_control, &pending_bound,
                                   &history_bytes, &raw_history_bytes, &scrollback,
                                   &screen_backlog, &recording)) {
    return nullptr;
  }
  // The work runs inside contained, so a C++ exception while building the options becomes
  // MemoryError or EngineFailure instead of leaving this function.
  return contained([&]() -> PyObject* {
    SpawnOptions options;
    auto& command = options.command;
    if (!strings_of(argv, "argv", command.args)) return nullptr;
    if (command.args.empty()) {
      PyErr_SetString(PyExc_ValueError, "argv is empty");
      return nullptr;
    }
    // argv[0] is both the program executed and the name the program sees, never split or passed to
    // a shell.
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
    // Checks run in order: size, then scrollback, then the bounds. The first failure raises
    // ValueError and nothing is spawned.
    if (!size_ok(rows, cols)) return nullptr;
    if (auto checked = check_scrollback(scrollback); !checked) {
      PyErr_SetString(PyExc_ValueError, describe(checked.error()).c_str());
      return nullptr;
    }
    // pending and screen_backlog must be at least 1; the two history bounds may be 0.
    if (pending_bound < 1 || history_bytes < 0 || raw_history_bytes < 0 || screen_backlog < 1) {
      PyErr_SetString(PyExc_ValueError, "the bounds must be positive");
      return nullptr;
    }
    // The narrowing to unsigned short happens only after size_ok has accepted both values.
    command.rows = static_cast<unsigned short>(rows);
    command.cols = static_cast<unsigned short>(cols);
    command.flow_control = flow_control != 0;
    // Set for every Engine, whatever the caller passed, so the program starts with SIGHUP, SIGINT,
    // SIGQUIT and SIGTERM at their defaults and nothing blocked.
    command.default_terminal_signals = true;
    options.bounds.pending = static_cast<std::size_t>(pending_bound);
    options.bounds.history = static_cast<std::size_t>(history_bytes);
    options.bounds.raw_history = static_cast<std::size_t>(raw_history_bytes);
    options.bounds.screen_backlog = static_cast<std::size_t>(screen_backlog);
    options.scrollback_lines = scrollback;
    if (recording != Py_None) {
      // An empty result ends construction with the error recording_of left set.
      options.recording = recording_of(recording);
      if (!options.recording) return nullptr;
    }

    std::expected<std::unique_ptr<Engine>, EngineError> spawned;
    // Spawning runs without the interpreter lock so other Python threads keep running; only C++
    // values are touched until the lock is taken back.
    Py_BEGIN_ALLOW_THREADS
    spawned = Engine::spawn(std::move(options));
    Py_END_ALLOW_THREADS
    if (!spawned) return raise(spawned.error());
    // If the Python object cannot be allocated, the new engine is closed at once, ending its
    // program, rather than left running with no owner.
    auto* self = reinterpret_cast<EngineObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
      std::shared_ptr<Engine> doomed(std::move(*spawned));
      Py_BEGIN_ALLOW_THREADS
      doomed->close();
      Py_END_ALLOW_THREADS
      return nullptr;
    }
    // Constructs the field in the raw memory tp_alloc returned; engine_dealloc pairs this with an
    // explicit destructor call.
    new (&self->engine) std::shared_ptr<Engine>(std::move(*spawned));
    return reinterpret_cast<PyObject*>(self);
  });
}

void engine_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<EngineObject*>(self);
  {
    // Moving the engine out leaves the field empty, so the destructor call below releases nothing.
    // close and the reset both run without the interpreter lock.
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
  // Instances of a type built by PyType_FromSpec hold a reference to it; that reference is dropped
  // only after the memory is freed.
  Py_DECREF(type);
}

PyObject* engine_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The two empty names make data and timeout_ms positional-only; person is keyword-only.
  static const char* kNames[] = {"", "", "person", nullptr};
  Py_buffer view;
  double timeout_ms = 0;
  int person = 0;
  // 'y*' takes any bytes-like object and pins its buffer until PyBuffer_Release. The span below
  // therefore points at stable memory while the lock is released.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*d|$p", const_cast<char**>(kNames), &view,
                                   &timeout_ms, &person)) {
    return nullptr;
  }
  PyObject* result = contained([&]() -> PyObject* {
    auto engine = engine_of(self);
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view.buf),
                                        static_cast<std::size_t>(view.len));
    std::expected<Written, EngineError> written;
    Py_BEGIN_ALLOW_THREADS
    written = engine->write(bytes, deadline_in(timeout_ms), source_of(person));
    Py_END_ALLOW_THREADS
    if (!written) return raise(written.error());
    return Py_BuildValue("nO", static_cast<Py_ssize_t>(written->bytes),
                         written->stalled ? Py_True : Py_False);
  });
  // Released after contained returns, on success and on every failure path alike.
  PyBuffer_Release(&view);
  return result;
}

// record_input(data, *, person=False): input that reached the program by
// another way than write().
PyObject* engine_record_input(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Same argument handling as write, without a timeout. The bytes go only to the session's
  // recording.
  static const char* kNames[] = {"", "person", nullptr};
  Py_buffer view;
  int person = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$p", const_cast<char**>(kNames), &view,
                                   &person)) {
    return nullptr;
  }
  PyObject* result = contained([&]() -> PyObject* {
    auto engine = engine_of(self);
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view.buf),
                                        static_cast<std::size_t>(view.len));
    Py_BEGIN_ALLOW_THREADS
    engine->record_input(bytes, source_of(person));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
  });
  PyBuffer_Release(&view);
  return result;
}

PyObject* engine_wait(PyObject* self, PyObject* arg) {
  // Accepts a float or anything convertible to one. -1.0 is a valid timeout, so only the error
  // indicator marks failure.
  double timeout_ms = PyFloat_AsDouble(arg);
  if (timeout_ms == -1.0 && PyErr_Occurred()) return nullptr;
  return contained([&]() -> PyObject* {
    auto engine = engine_of(self);
    // Zero, negative and NaN all become a zero timeout, that is, a poll. Example: 1.5 becomes
    // 1,500,000 ns.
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
    // Interned, so a caller comparing against these four names compares cheaply. Any end other
    // than the three named ones reads as "timeout".
    return PyUnicode_InternFromString(name);
  });
}

PyObject* str_of(const std::string& text) {
  return quillo::py::str_from_utf8(text.data(), text.size());
}

// take_text() -> str: the text made since the last take (it joins the history).
PyObject* engine_take_text(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* { return str_of(engine_of(self)->output().take_text()); });
}

PyObject* engine_history(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    std::uint64_t lost = 0;
    // history fills `lost` through the pointer. 'N' hands the new str to the tuple without taking
    // another reference.
    std::string text = engine_of(self)->output().history(&lost);
    PyObject* str = str_of(text);
    if (str == nullptr) return nullptr;
    return Py_BuildValue("NK", str, static_cast<unsigned long long>(lost));
  });
}

PyObject* engine_raw_history(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    std::uint64_t lost = 0;
    // Raw output goes out as bytes, not str, so it reaches Python undecoded.
    auto raw = engine_of(self)->output().raw_history(&lost);
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(raw.data()),
                                                static_cast<Py_ssize_t>(raw.size()));
    if (bytes == nullptr) return nullptr;
    return Py_BuildValue("NK", bytes, static_cast<unsigned long long>(lost));
  });
}

PyObject* engine_history_lost(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    return PyLong_FromUnsignedLongLong(engine_of(self)->output().history_lost());
  });
}

PyObject* engine_wake(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    engine_of(self)->output().wake();
    Py_RETURN_NONE;
  });
}

// True when a wait would end at once. Otherwise fileno() is armed to become readable, so an event
// loop can select on it and then call clear_notify.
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
  // Writes go through this descriptor; once the engine is closed it is -1.
  return contained([&]() -> PyObject* { return PyLong_FromLong(engine_of(self)->writer_fd()); });
}

PyObject* engine_screen_backlog(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    return PyLong_FromSize_t(engine_of(self)->output().screen_backlog());
  });
}

PyObject* engine_pending(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    return PyLong_FromSize_t(engine_of(self)->output().pending());
  });
}

PyObject* engine_held(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    // Reports whether the reader waits for room.
    return PyBool_FromLong(engine_of(self)->output().room_waiting());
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
    // 'iII' sends pending as an int and the two mode words as unsigned ints. 'y#' copies the
    // control-character array as bytes of its own length.
    return Py_BuildValue("iIIy#", state->pending, static_cast<unsigned int>(state->iflag),
                         static_cast<unsigned int>(state->lflag),
                         reinterpret_cast<const char*>(state->special.data()),
                         static_cast<Py_ssize_t>(state->special.size()));
  });
}

PyObject* engine_flush_input(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    auto done = engine_of(self)->flush_input();
    if (!done) return raise(done.error());
    Py_RETURN_NONE;
  });
}

PyObject* engine_resize(PyObject* self, PyObject* args) {
  int rows = 0, cols = 0;
  if (!PyArg_ParseTuple(args, "ii", &rows, &cols)) return nullptr;
  return contained([&]() -> PyObject* {
    // The size is checked inside contained before narrowing, so a bad size raises ValueError and
    // the engine is not touched.
    if (!size_ok(rows, cols)) return nullptr;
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
    // alive runs without the interpreter lock, like close and closed below.
    Py_BEGIN_ALLOW_THREADS
    alive = engine->alive();
    Py_END_ALLOW_THREADS
    return PyBool_FromLong(alive);
  });
}

PyObject* engine_close(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    auto engine = engine_of(self);
    // Runs without the interpreter lock, so other threads, including ones blocked in this engine's
    // wait or write, can go on while the program is ended.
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

// ---------------------------------------------------------------- the screen

PyObject* list_of_str(const std::vector<std::string>& items) {
  // Each PyList_SET_ITEM hands the item's reference to the list. On a failed conversion the partly
  // filled list is dropped whole.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = str_of(items[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// snapshot(scrollback=0) -> dict: what a person sees now.
PyObject* engine_snapshot(PyObject* self, PyObject* args) {
  Py_ssize_t scrollback = 0;
  // scrollback is optional. It is clamped at 0 before the size_t cast, so -1 asks for none instead
  // of an enormous count.
  if (!PyArg_ParseTuple(args, "|n", &scrollback)) return nullptr;
  return contained([&]() -> PyObject* {
    ScreenSnapshot shot =
        engine_of(self)->output().snapshot(static_cast<std::size_t>(scrollback < 0 ? 0 : scrollback));
    // Each conversion runs only if the one before it succeeded. A null title therefore stands for
    // any of the three failing, and Py_XDECREF frees whichever were made.
    PyObject* lines = list_of_str(shot.lines);
    PyObject* above = lines == nullptr ? nullptr : list_of_str(shot.scrollback);
    PyObject* title = above == nullptr ? nullptr : str_of(shot.title);
    if (title == nullptr) {
      Py_XDECREF(lines);
      Py_XDECREF(above);
      return nullptr;
    }
    // 'N' moves lines, scrollback and title into the dict without another reference; the booleans
    // go as 'O', which adds one.
    return Py_BuildValue("{s:N,s:N,s:i,s:i,s:O,s:i,s:i,s:O,s:N}", "lines", lines, "scrollback",
                         above, "cursor_row", shot.cursor_row, "cursor_col", shot.cursor_col,
                         "cursor_visible", shot.cursor_visible ? Py_True : Py_False, "rows",
                         shot.rows, "cols", shot.cols, "alternate_screen",
                         shot.alternate_screen ? Py_True : Py_False, "title", title);
  });
}

// Maps a colour to None for the default, an int for a palette index, or an (r, g, b) tuple. A kind
// outside the switch also gives None.
PyObject* colour_of(const Colour& colour) {
  switch (colour.kind) {
    case Colour::Kind::kIndexed:
      return PyLong_FromLong(colour.index);
    case Colour::Kind::kRgb:
      return Py_BuildValue("(iii)", colour.red, colour.green, colour.blue);
    case Colour::Kind::kDefault:
      break;
  }
  Py_RETURN_NONE;
}

// styled() -> [[(col, width, text, fg, bg, flags)]]: each row as runs of one
// style; fg and bg None (the default), a palette index or (r, g, b); flags
// bold 1, italic 2, underline 4, reverse 8.
PyObject* engine_styled(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    auto rows = engine_of(self)->output().styled();
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(rows.size()));
    if (out == nullptr) return nullptr;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      PyObject* row = PyList_New(static_cast<Py_ssize_t>(rows[r].size()));
      if (row == nullptr) {
        Py_DECREF(out);
        return nullptr;
      }
      // Each row goes into out before its runs are built. Dropping out on a failure therefore
      // frees the row and the runs already in it.
      PyList_SET_ITEM(out, static_cast<Py_ssize_t>(r), row);
      for (std::size_t i = 0; i < rows[r].size(); ++i) {
        const StyledRun& run = rows[r][i];
        // Example: a bold, underlined run gets 1 | 4 = 5.
        int flags = (run.style.bold ? 1 : 0) | (run.style.italic ? 2 : 0) |
                    (run.style.underline ? 4 : 0) | (run.style.reverse ? 8 : 0);
        PyObject* text = str_of(run.text);
        // Same chained conversion as in snapshot: a null bg stands for any of text, fg or bg
        // failing.
        PyObject* fg = text == nullptr ? nullptr : colour_of(run.style.fg);
        PyObject* bg = fg == nullptr ? nullptr : colour_of(run.style.bg);
        if (bg == nullptr) {
          Py_XDECREF(text);
          Py_XDECREF(fg);
          Py_DECREF(out);
          return nullptr;
        }
        PyList_SET_ITEM(row, static_cast<Py_ssize_t>(i),
                        Py_BuildValue("(iiNNNi)", run.col, run.width, text, fg, bg, flags));
      }
    }
    return out;
  });
}

PyObject* engine_screen_changes(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    return PyLong_FromUnsignedLongLong(engine_of(self)->output().screen_changes());
  });
}

PyObject* engine_cursor_line(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* { return str_of(engine_of(self)->output().cursor_line()); });
}

PyObject* engine_alternate_screen(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    return PyBool_FromLong(engine_of(self)->output().alternate_screen());
  });
}

PyObject* engine_redraws_taken(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    return PyLong_FromUnsignedLongLong(engine_of(self)->output().redraws_taken());
  });
}

PyObject* engine_redraw_shown(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    return PyBool_FromLong(engine_of(self)->output().redraw_shown());
  });
}

PyObject* engine_answers_dropped(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    return PyLong_FromUnsignedLongLong(engine_of(self)->output().answers_dropped());
  });
}

PyObject* engine_key_modes(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    // with_screen hands the lambda the engine's screen, and the modes are copied out as plain
    // values.
    KeyModes modes = engine_of(self)->output().with_screen([](Screen& s) { return s.key_modes(); });
    return Py_BuildValue("{s:O,s:O,s:O}", "application_cursor",
                         modes.application_cursor ? Py_True : Py_False, "bracketed_paste",
                         modes.bracketed_paste ? Py_True : Py_False, "application_keypad",
                         modes.application_keypad ? Py_True : Py_False);
  });
}

PyObject* bytes_of_string(const std::string& bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// The description is copied into a std::string so c_str yields a terminated string, whatever type
// describe returns.
PyObject* raise_key(KeyError error) {
  PyErr_SetString(PyExc_ValueError, std::string(describe(error)).c_str());
  return nullptr;
}

// encode_key(name, ctrl=False, meta=False, shift=False) -> bytes: a named key
// as the terminal's current modes send it.
PyObject* engine_encode_key(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"name", "ctrl", "meta", "shift", nullptr};
  const char* name = nullptr;
  Py_ssize_t size = 0;
  int ctrl = 0, meta = 0, shift = 0;
  // 's#' gives the str's UTF-8 bytes and their length; each 'p' takes any object's truth value.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s#|ppp", const_cast<char**>(kNames), &name,
                                   &size, &ctrl, &meta, &shift)) {
    return nullptr;
  }
  return contained([&]() -> PyObject* {
    // An unknown name raises ValueError with key_named's description.
    auto key = key_named(std::string_view(name, static_cast<std::size_t>(size)));
    if (!key) return raise_key(key.error());
    Modifiers mods{ctrl != 0, meta != 0, shift != 0};
    return bytes_of_string(engine_of(self)->output().with_screen(
        [&](Screen& s) { return encode_key(s, *key, mods); }));
  });
}

// encode_char(codepoint, ctrl=False, meta=False, shift=False) -> bytes.
PyObject* engine_encode_char(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"codepoint", "ctrl", "meta", "shift", nullptr};
  // 'I' reads codepoint as an unsigned int.
  unsigned int codepoint = 0;
  int ctrl = 0, meta = 0, shift = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "I|ppp", const_cast<char**>(kNames), &codepoint,
                                   &ctrl, &meta, &shift)) {
    return nullptr;
  }
  return contained([&]() -> PyObject* {
    Modifiers mods{ctrl != 0, meta != 0, shift != 0};
    auto encoded = engine_of(self)->output().with_screen(
        [&](Screen& s) { return encode_char(s, static_cast<char32_t>(codepoint), mods); });
    // encode_char may refuse a codepoint or modifier combination; that surfaces as ValueError.
    if (!encoded) return raise_key(encoded.error());
    return bytes_of_string(*encoded);
  });
}

PyObject* engine_encode_text(PyObject* self, PyObject* args) {
  const char* text = nullptr;
  Py_ssize_t size = 0;
  int paste = 0;
  // text and paste are both positional here, unlike the keyword flags of encode_key.
  if (!PyArg_ParseTuple(args, "s#|p", &text, &size, &paste)) return nullptr;
  return contained([&]() -> PyObject* {
    std::string_view utf8(text, static_cast<std::size_t>(size));
    auto encoded = engine_of(self)->output().with_screen([&](Screen& s) {
      // encode_paste when paste is true, encode_text otherwise. Both encode against the screen's
      // current modes.
      return paste != 0 ? encode_paste(s, utf8) : encode_text(s, utf8);
    });
    if (!encoded) return raise_key(encoded.error());
    return bytes_of_string(*encoded);
  });
}

// Getters run with the interpreter lock held and outside contained.
PyObject* engine_pid(PyObject* self, void*) {
  return PyLong_FromLong(engine_of(self)->pid());
}

PyObject* engine_tty(PyObject* self, void*) {
  const std::string& tty = engine_of(self)->tty();
  return PyUnicode_FromStringAndSize(tty.data(), static_cast<Py_ssize_t>(tty.size()));
}

// Keyword methods are stored through a plain function pointer type because this slot has the
// two-argument PyCFunction type. METH_KEYWORDS makes the interpreter call them with three
// arguments.
PyMethodDef kEngineMethods[] = {
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_write)),
     METH_VARARGS | METH_KEYWORDS,
     "write(data, timeout_ms, *, person=False) -> (written, stalled): writes what the terminal "
     "accepts before the deadline, waiting for room in its input queue; never reads. The "
     "session's recording, if any, records what it wrote as the agent's input, or a person's."},
    {"record_input", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_record_input)),
     METH_VARARGS | METH_KEYWORDS,
     "record_input(data, *, person=False): records input that reached the program by another "
     "way than write() (nothing without a recording)."},
    {"wait", engine_wait, METH_O,
     "wait(timeout_ms) -> 'output' | 'ended' | 'woken' | 'timeout': until output is pending, the "
     "reader has ended, wake() was called, or the timeout."},
    {"take_text", engine_take_text, METH_NOARGS,
     "take_text() -> str: the text made since the last take, under the terminal's line rules; "
     "it joins the history."},
    {"history", engine_history, METH_NOARGS,
     "history() -> (str, lost): the text the calls took (the newest), and the characters no "
     "longer kept."},
    {"raw_history", engine_raw_history, METH_NOARGS,
     "raw_history() -> (bytes, lost): the kept raw output and the bytes no longer kept."},
    {"history_lost", engine_history_lost, METH_NOARGS,
     "Characters of text the history no longer holds."},
    {"wake", engine_wake, METH_NOARGS, "Ends the current (or next) wait."},
    {"ready_or_arm", engine_ready_or_arm, METH_NOARGS,
     "True if a wait would end at once; else fileno() becomes readable when it would."},
    {"clear_notify", engine_clear_notify, METH_NOARGS, "Resets fileno()'s readiness."},
    {"fileno", engine_fileno, METH_NOARGS, "The descriptor ready_or_arm() makes readable."},
    {"write_fileno", engine_write_fileno, METH_NOARGS,
     "The descriptor writes go through (poll it for room); -1 once closed."},
    {"pending", engine_pending, METH_NOARGS, "Bytes of text made and not taken yet."},
    {"screen_backlog", engine_screen_backlog, METH_NOARGS,
     "Bytes of raw output the screen has not been fed yet."},
    {"received", engine_received, METH_NOARGS, "Raw bytes the reader has read in all."},
    {"held", engine_held, METH_NOARGS,
     "Whether the reader waits for room: the text not taken (or the screen's backlog) is at its "
     "bound, and the program blocks on its writes until some is taken."},
    {"ended", engine_ended, METH_NOARGS, "Whether the reader has ended (no more output comes)."},
    {"in_flight", engine_in_flight, METH_NOARGS,
     "Whether output may still be on its way to pending()."},
    {"input_state", engine_input_state, METH_NOARGS,
     "input_state() -> (pending, iflag, lflag, cc): unread input bytes, the termios input and "
     "local modes, and the control characters."},
    {"flush_input", engine_flush_input, METH_NOARGS,
     "Discards the input the program has not read yet."},
    {"resize", engine_resize, METH_VARARGS,
     "resize(rows, cols): the emulator follows, and the program gets SIGWINCH."},
    {"snapshot", engine_snapshot, METH_VARARGS,
     "snapshot(scrollback=0) -> dict: lines, scrollback, cursor_row, cursor_col, "
     "cursor_visible, rows, cols, alternate_screen, title: what a person sees now."},
    {"styled", engine_styled, METH_NOARGS,
     "styled() -> rows of runs (col, width, text, fg, bg, flags): the screen with its colours."},
    {"screen_changes", engine_screen_changes, METH_NOARGS,
     "A count that grows with every change of the screen."},
    {"cursor_line", engine_cursor_line, METH_NOARGS, "The screen's row at the cursor."},
    {"alternate_screen", engine_alternate_screen, METH_NOARGS,
     "Whether the program is on the alternate screen."},
    {"redraws_taken", engine_redraws_taken, METH_NOARGS,
     "How many redraws on the main screen (the cursor sent to the first row, or the whole "
     "screen erased: top, clear) the text taken so far holds."},
    {"redraw_shown", engine_redraw_shown, METH_NOARGS,
     "Whether the main screen shows the last redraw, no line scrolled off the top since."},
    {"answers_dropped", engine_answers_dropped, METH_NOARGS,
     "Bytes of the terminal's answers dropped because the program did not read its input."},
    {"key_modes", engine_key_modes, METH_NOARGS,
     "key_modes() -> dict: application_cursor, bracketed_paste, application_keypad."},
    {"encode_key", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_encode_key)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_key(name, ctrl=False, meta=False, shift=False) -> bytes: a named key as the "
     "terminal's modes send it."},
    {"encode_char", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_encode_char)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_char(codepoint, ctrl=False, meta=False, shift=False) -> bytes: a character key."},
    {"encode_text", engine_encode_text, METH_VARARGS,
     "encode_text(text, paste=False) -> bytes: typed, or pasted (bracketed where the program "
     "asked for it)."},
    {"size", engine_size, METH_NOARGS, "size() -> (rows, cols)."},
    {"alive", engine_alive, METH_NOARGS, "Whether the program is running."},
    {"close", engine_close, METH_NOARGS,
     "Ends the program and every process of its terminal session; ends every wait."},
    {"closed", engine_closed, METH_NOARGS, "Whether close() was called."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter: pid and tty are read-only from Python.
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
                       "pending_bound=..., history_bytes=..., recording=None)\n--\n\n"
                       "A program on a new pseudo-terminal. argv[0] is executed as given (a "
                       "path, or a name looked up in env's PATH).")},
    {0, nullptr},
};

// Py_TPFLAGS_DEFAULT alone, without Py_TPFLAGS_BASETYPE, so Python code cannot subclass Engine.
PyType_Spec kEngineSpec{"quillo_agent._engine.Engine", sizeof(EngineObject), 0,
                        Py_TPFLAGS_DEFAULT, kEngineSlots};

// session_members(sid) -> list[int]: the live processes of a terminal session.
PyObject* py_session_members(PyObject*, PyObject* arg) {
  // The pid is narrowed to pid_t only after PyLong_AsLong has accepted it as a C long.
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

// m_size -1: the module keeps its state in the globals above instead of per-module storage.
PyModuleDef kModule{PyModuleDef_HEAD_INIT, "quillo_agent._engine",
                    "The agent layer's binding of the session core (private).", -1, kFunctions,
                    nullptr, nullptr, nullptr, nullptr};

// PyModule_AddObject takes over the new int's reference when it succeeds.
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
  // EngineError derives from RuntimeError, so ordinary `except Exception` handlers catch it;
  // EngineFailure below does not.
  g_error = PyErr_NewExceptionWithDoc("quillo_agent._engine.EngineError",
                                      "A session operation failed.", PyExc_RuntimeError, nullptr);
  g_failure = PyErr_NewExceptionWithDoc(
      "quillo_agent._engine.EngineFailure",
      "An internal failure (a broken invariant); a BaseException, so `except Exception` does not "
      "swallow it.",
      PyExc_BaseException, nullptr);
  PyObject* type = PyType_FromSpec(&kEngineSpec);
  // Evaluation stops at the first failing step. PyModule_AddObjectRef adds its own reference, so
  // g_error and g_failure keep theirs for raise and contained.
  if (g_error == nullptr || g_failure == nullptr || type == nullptr ||
      PyModule_AddObjectRef(module, "EngineError", g_error) < 0 ||
      PyModule_AddObjectRef(module, "EngineFailure", g_failure) < 0 ||
      PyModule_AddObject(module, "Engine", type) < 0 ||
      add_constant(module, "MAX_ROWS", kMaxRows) < 0 ||
      add_constant(module, "MAX_COLS", kMaxCols) < 0 ||
      add_constant(module, "MIN_COLS", kMinCols) < 0 ||
      add_constant(module, "MAX_SCROLLBACK_LINES", kMaxScrollbackLines) < 0 ||
      add_constant(module, "SCROLLBACK_LINES", Screen::kScrollbackLines) < 0 ||
      add_constant(module, "DEFAULT_PENDING_BOUND", kDefaultPendingBound) < 0 ||
      add_constant(module, "DEFAULT_HISTORY_BYTES", kDefaultHistoryBytes) < 0 ||
      add_constant(module, "DEFAULT_RAW_HISTORY_BYTES", kDefaultRawHistoryBytes) < 0 ||
      add_constant(module, "MAX_ANSWER_BYTES", kMaxAnswerBytes) < 0 ||
      add_constant(module, "DEFAULT_SCREEN_BACKLOG", kMaxScreenBacklog) < 0 || add_probe(module) < 0 ||
      add_recording(module) < 0) {
    Py_XDECREF(type);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
