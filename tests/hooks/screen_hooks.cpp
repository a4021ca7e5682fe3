// The agent layer's terminal views in _quillo_testhooks: Screen (the emulator
// and the key encoding on it) and LineText, as small Python types, so that the
// tests and the benchmarks can drive them directly.
#define PY_SSIZE_T_CLEAN
#include "tests/hooks/screen_hooks.hpp"

#include <malloc.h>

#include <memory>
#include <string>
#include <string_view>

#include "src/agent/keys.hpp"
#include "src/agent/line_text.hpp"
#include "src/agent/screen.hpp"
#include "src/python/py_text.hpp"

namespace {

using quillo::agent::LineText;
using quillo::agent::Screen;

// Builds a Python str from UTF-8 text, or returns nullptr with an exception set.
PyObject* text_to_py(const std::string& text) {
  return quillo::py::str_from_utf8(text.data(), text.size());
}

PyObject* bytes_to_py(const std::string& bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// Valid only while `view` is held; every caller releases the buffer after its last use of the
// span.
std::span<const std::uint8_t> bytes_of(const Py_buffer& view) {
  return {static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)};
}

// Turns a size failure into ValueError and returns nullptr, so a caller can return the result
// directly.
PyObject* size_error(quillo::agent::SizeError error) {
  PyErr_SetString(PyExc_ValueError, quillo::agent::describe(error).c_str());
  return nullptr;
}

// A list of str from UTF-8 strings.
PyObject* text_list(const std::vector<std::string>& lines) {
  // The list starts with empty slots. Each one is filled by a stolen reference, and `Py_DECREF` on
  // an error also frees the items already set.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(lines.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    PyObject* item = text_to_py(lines[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// ------------------------------------------------------------------ Screen

struct ScreenObject {
  // `screen` is owned by this object: set in `screen_new` and deleted in `screen_dealloc`.
  PyObject_HEAD
  Screen* screen;
};

Screen& screen_of(PyObject* self) { return *reinterpret_cast<ScreenObject*>(self)->screen; }

// `scrollback` defaults to `Screen::kScrollbackLines`. The sizes are checked by `Screen::create`
// before any Python object is allocated.
PyObject* screen_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"rows", "cols", "scrollback", nullptr};
  int rows, cols, scrollback = Screen::kScrollbackLines;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ii|i", const_cast<char**>(kKeywords), &rows,
                                   &cols, &scrollback)) {
    return nullptr;
  }
  auto made = Screen::create(rows, cols, scrollback);
  if (!made) return size_error(made.error());
  PyObject* self = type->tp_alloc(type, 0);
  // `made` still owns the screen here, so a failed allocation frees it.
  if (self == nullptr) return nullptr;
  reinterpret_cast<ScreenObject*>(self)->screen = made->release();
  return self;
}

void screen_dealloc(PyObject* self) {
  delete reinterpret_cast<ScreenObject*>(self)->screen;
  // Instances of a type made by `PyType_FromSpec` hold a reference to it, dropped after the memory
  // is freed.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// feed(data) -> int: the bytes taken.
PyObject* screen_feed(PyObject* self, PyObject* arg) {
  Py_buffer view;
  if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return nullptr;
  std::size_t taken;
  // Runs without the GIL. It returns how many bytes the screen took, which may be fewer than it
  // was given; `screen_heap_bytes` loops on it for that reason.
  Py_BEGIN_ALLOW_THREADS taken = screen_of(self).feed(bytes_of(view));
  Py_END_ALLOW_THREADS PyBuffer_Release(&view);
  return PyLong_FromSize_t(taken);
}

PyObject* screen_snapshot(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"scrollback", nullptr};
  Py_ssize_t count = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|n", const_cast<char**>(kKeywords), &count)) {
    return nullptr;
  }
  // Rejected here because a negative count would wrap to a huge `std::size_t`.
  if (count < 0) {
    PyErr_SetString(PyExc_ValueError, "scrollback must be >= 0");
    return nullptr;
  }
  const auto snap = screen_of(self).snapshot(static_cast<std::size_t>(count));
  PyObject* lines = text_list(snap.lines);
  PyObject* scrollback = text_list(snap.scrollback);
  PyObject* title = text_to_py(snap.title);
  // If any of the three failed, the others are released so none of them leaks.
  if (lines == nullptr || scrollback == nullptr || title == nullptr) {
    Py_XDECREF(lines);
    Py_XDECREF(scrollback);
    Py_XDECREF(title);
    return nullptr;
  }
  // "N" hands over the references to `lines`, `scrollback` and `title`, while "O" adds its own
  // reference to `Py_True` or `Py_False`.
  return Py_BuildValue("{s:N,s:N,s:i,s:i,s:O,s:i,s:i,s:O,s:N}", "lines", lines, "scrollback",
                       scrollback, "cursor_row", snap.cursor_row, "cursor_col", snap.cursor_col,
                       "cursor_visible", snap.cursor_visible ? Py_True : Py_False, "rows",
                       snap.rows, "cols", snap.cols, "alternate_screen",
                       snap.alternate_screen ? Py_True : Py_False, "title", title);
}

// A palette index becomes an int and an RGB colour a 3-tuple, for example (255, 0, 0).
PyObject* colour_to_py(const quillo::agent::Colour& c) {
  switch (c.kind) {
    case quillo::agent::Colour::Kind::kDefault:
      Py_RETURN_NONE;
    case quillo::agent::Colour::Kind::kIndexed:
      return PyLong_FromLong(c.index);
    case quillo::agent::Colour::Kind::kRgb:
      return Py_BuildValue("(iii)", c.red, c.green, c.blue);
  }
  // Reached only for a kind outside the three cases.
  Py_RETURN_NONE;
}

// styled() -> [[{col, width, text, fg, bg, bold, italic, underline, reverse}]]:
// colours are None (the default), an int (a palette index) or (r, g, b).
PyObject* screen_styled(PyObject* self, PyObject*) {
  const auto rows = screen_of(self).styled();
  PyObject* out = PyList_New(0);
  if (out == nullptr) return nullptr;
  for (const auto& runs : rows) {
    PyObject* row = PyList_New(0);
    // The row is appended before it is filled. After the `Py_DECREF` below, `out` holds the only
    // reference, so freeing `out` on a later error also frees the row.
    if (row == nullptr || PyList_Append(out, row) < 0) {
      Py_XDECREF(row);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(row);
    for (const auto& run : runs) {
      PyObject* text = text_to_py(run.text);
      // A failed text conversion skips the build and goes down the same error path as a failed
      // build.
      PyObject* item =
          text == nullptr
              ? nullptr
              : Py_BuildValue("{s:i,s:i,s:N,s:N,s:N,s:O,s:O,s:O,s:O}", "col", run.col, "width",
                              run.width, "text", text, "fg", colour_to_py(run.style.fg), "bg",
                              colour_to_py(run.style.bg), "bold",
                              run.style.bold ? Py_True : Py_False, "italic",
                              run.style.italic ? Py_True : Py_False, "underline",
                              run.style.underline ? Py_True : Py_False, "reverse",
                              run.style.reverse ? Py_True : Py_False);
      if (item == nullptr || PyList_Append(row, item) < 0) {
        Py_XDECREF(item);
        Py_DECREF(out);
        return nullptr;
      }
      Py_DECREF(item);
    }
  }
  return out;
}

PyObject* screen_change_count(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(screen_of(self).change_count());
}

PyObject* screen_redraw_shown(PyObject* self, PyObject*) {
  return PyBool_FromLong(screen_of(self).redraw_shown());
}

// Returns the screen's queued reply bytes as a Python bytes object.
PyObject* screen_take_replies(PyObject* self, PyObject*) {
  return bytes_to_py(screen_of(self).take_replies());
}

PyObject* screen_pending_reply_bytes(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(screen_of(self).pending_reply_bytes());
}

PyObject* screen_resize(PyObject* self, PyObject* args) {
  int rows, cols;
  if (!PyArg_ParseTuple(args, "ii", &rows, &cols)) return nullptr;
  // An invalid size raises ValueError.
  if (auto ok = screen_of(self).resize(rows, cols); !ok) return size_error(ok.error());
  Py_RETURN_NONE;
}

PyObject* screen_key_modes(PyObject* self, PyObject*) {
  const auto modes = screen_of(self).key_modes();
  return Py_BuildValue("{s:O,s:O,s:O}", "application_cursor",
                       modes.application_cursor ? Py_True : Py_False, "bracketed_paste",
                       modes.bracketed_paste ? Py_True : Py_False, "application_keypad",
                       modes.application_keypad ? Py_True : Py_False);
}

PyObject* key_error(quillo::agent::KeyError error) {
  // `describe` is converted to `std::string` so that `c_str` has a terminated string to give.
  PyErr_SetString(PyExc_ValueError, std::string(quillo::agent::describe(error)).c_str());
  return nullptr;
}

// press(key, ctrl=False, meta=False, shift=False) -> bytes: `key` is a key
// name ("Enter", "F5", "KP0" ...) or one character.
PyObject* screen_press(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"key", "ctrl", "meta", "shift", nullptr};
  PyObject* key;
  int ctrl = 0, meta = 0, shift = 0;
  // "U" accepts only str, and each "p" takes any object's truth value.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|ppp", const_cast<char**>(kKeywords), &key,
                                   &ctrl, &meta, &shift)) {
    return nullptr;
  }
  const quillo::agent::Modifiers mods{ctrl != 0, meta != 0, shift != 0};
  // A one-character str, such as "a", is encoded as that code point. Anything else, including
  // "Enter" or an empty str, is looked up as a key name.
  if (PyUnicode_GetLength(key) == 1) {
    auto out = quillo::agent::encode_char(screen_of(self), PyUnicode_ReadChar(key, 0), mods);
    if (!out) return key_error(out.error());
    return bytes_to_py(*out);
  }
  Py_ssize_t len;
  const char* name = PyUnicode_AsUTF8AndSize(key, &len);
  if (name == nullptr) return nullptr;
  auto named = quillo::agent::key_named(std::string_view(name, static_cast<std::size_t>(len)));
  if (!named) return key_error(named.error());
  return bytes_to_py(quillo::agent::encode_key(screen_of(self), *named, mods));
}

// Shared by `type_text` and `paste`: the str is passed as UTF-8, and an encoding error becomes
// ValueError.
template <class Encode>
PyObject* encode_str(PyObject* self, PyObject* arg, Encode encode) {
  Py_ssize_t len;
  const char* text = PyUnicode_AsUTF8AndSize(arg, &len);
  if (text == nullptr) return nullptr;
  auto out = encode(screen_of(self), std::string_view(text, static_cast<std::size_t>(len)));
  if (!out) return key_error(out.error());
  return bytes_to_py(*out);
}

PyObject* screen_type_text(PyObject* self, PyObject* arg) {
  return encode_str(self, arg, quillo::agent::encode_text);
}

PyObject* screen_paste(PyObject* self, PyObject* arg) {
  return encode_str(self, arg, quillo::agent::encode_paste);
}

// The keyword functions go through `void (*)()` because their three-argument signature does not
// match `PyCFunction`.
PyMethodDef kScreenMethods[] = {
    {"feed", screen_feed, METH_O, nullptr},
    {"snapshot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(screen_snapshot)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"styled", screen_styled, METH_NOARGS, nullptr},
    {"change_count", screen_change_count, METH_NOARGS, nullptr},
    {"redraw_shown", screen_redraw_shown, METH_NOARGS, nullptr},
    {"take_replies", screen_take_replies, METH_NOARGS, nullptr},
    {"pending_reply_bytes", screen_pending_reply_bytes, METH_NOARGS, nullptr},
    {"resize", screen_resize, METH_VARARGS, nullptr},
    {"key_modes", screen_key_modes, METH_NOARGS, nullptr},
    {"press", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(screen_press)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"type_text", screen_type_text, METH_O, nullptr},
    {"paste", screen_paste, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kScreenSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(screen_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(screen_dealloc)},
    {Py_tp_methods, kScreenMethods},
    {0, nullptr},
};

// Without `Py_TPFLAGS_BASETYPE`, Python code cannot subclass the type.
PyType_Spec kScreenSpec = {"_quillo_testhooks.Screen", sizeof(ScreenObject), 0, Py_TPFLAGS_DEFAULT,
                           kScreenSlots};

// ------------------------------------------------------------------ LineText

struct LineTextObject {
  PyObject_HEAD
  LineText* text;
};

// Valid only after `line_text_new` has set `text`.
LineText& line_text_of(PyObject* self) { return *reinterpret_cast<LineTextObject*>(self)->text; }

PyObject* line_text_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"cols", nullptr};
  int cols;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i", const_cast<char**>(kKeywords), &cols)) {
    return nullptr;
  }
  auto made = LineText::create(cols);
  if (!made) return size_error(made.error());
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Unlike `Screen::create`, `LineText::create` yields the object by value, so it is moved onto
  // the heap, where `line_text_dealloc` deletes it.
  reinterpret_cast<LineTextObject*>(self)->text = new LineText(std::move(*made));
  return self;
}

void line_text_dealloc(PyObject* self) {
  delete reinterpret_cast<LineTextObject*>(self)->text;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* line_text_feed(PyObject* self, PyObject* arg) {
  Py_buffer view;
  if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return nullptr;
  // The GIL is released during the feed. The method returns None, not a count of bytes taken.
  Py_BEGIN_ALLOW_THREADS line_text_of(self).feed(bytes_of(view));
  Py_END_ALLOW_THREADS PyBuffer_Release(&view);
  Py_RETURN_NONE;
}

PyObject* line_text_take(PyObject* self, PyObject*) {
  return text_to_py(line_text_of(self).take());
}

PyObject* line_text_pending_bytes(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(line_text_of(self).pending_bytes());
}

PyObject* line_text_redraws(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(line_text_of(self).redraws());
}

PyObject* line_text_resize(PyObject* self, PyObject* arg) {
  const long cols = PyLong_AsLong(arg);
  // -1 is also a real value, so only a set exception marks a failed conversion.
  if (cols == -1 && PyErr_Occurred()) return nullptr;
  // `LineText::resize` checks the column count; a rejected one raises ValueError.
  if (auto ok = line_text_of(self).resize(static_cast<int>(cols)); !ok) {
    return size_error(ok.error());
  }
  Py_RETURN_NONE;
}

PyMethodDef kLineTextMethods[] = {
    {"feed", line_text_feed, METH_O, nullptr},
    {"take", line_text_take, METH_NOARGS, nullptr},
    {"pending_bytes", line_text_pending_bytes, METH_NOARGS, nullptr},
    {"redraws", line_text_redraws, METH_NOARGS, nullptr},
    {"resize", line_text_resize, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kLineTextSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(line_text_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(line_text_dealloc)},
    {Py_tp_methods, kLineTextMethods},
    {0, nullptr},
};

// Laid out like `kScreenSpec`, with `LineTextObject` as the instance size.
PyType_Spec kLineTextSpec = {"_quillo_testhooks.LineText", sizeof(LineTextObject), 0,
                             Py_TPFLAGS_DEFAULT, kLineTextSlots};

// ------------------------------------------------------------------ memory

// screen_heap_bytes(rows, cols, scrollback, data) -> int: the heap a Screen
// holds (libvterm's cells and state, the scrollback) after taking `data`.
PyObject* screen_heap_bytes(PyObject*, PyObject* args) {
  // "y*" takes any bytes-like object and holds its buffer until `PyBuffer_Release`.
  int rows, cols, scrollback;
  Py_buffer view;
  if (!PyArg_ParseTuple(args, "iiiy*", &rows, &cols, &scrollback, &view)) return nullptr;
  // glibc's count of heap bytes in use, read before the screen exists and again after the feed, so
  // the difference covers the screen and what feeding made it allocate.
  const auto before = mallinfo2().uordblks;
  auto made = Screen::create(rows, cols, scrollback);
  if (!made) {
    PyBuffer_Release(&view);
    return size_error(made.error());
  }
  std::span<const std::uint8_t> data = bytes_of(view);
  while (!data.empty()) data = data.subspan((*made)->feed(data));
  // Read while the screen is still alive; `made->reset()` frees it only afterwards.
  const auto after = mallinfo2().uordblks;
  made->reset();
  PyBuffer_Release(&view);
  return PyLong_FromSize_t(after - before);
}

PyMethodDef kScreenFunctions[] = {
    {"screen_heap_bytes", screen_heap_bytes, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// `PyModule_AddObject` takes the reference only on success, so each failure drops it here.
int add_screen_hooks(PyObject* module) {
  PyObject* screen = PyType_FromSpec(&kScreenSpec);
  if (screen == nullptr || PyModule_AddObject(module, "Screen", screen) < 0) {
    Py_XDECREF(screen);
    return -1;
  }
  PyObject* line_text = PyType_FromSpec(&kLineTextSpec);
  if (line_text == nullptr || PyModule_AddObject(module, "LineText", line_text) < 0) {
    Py_XDECREF(line_text);
    return -1;
  }
  // Exposes the build's screen and line-text limits as one dict, so tests can check edge cases
  // against the real values.
  PyObject* limits = Py_BuildValue(
      "{s:i,s:n,s:n,s:n,s:n,s:i,s:i,s:i,s:i,s:i,s:n,s:n,s:n,s:n}", "scrollback_lines",
      Screen::kScrollbackLines, "max_scrollback_bytes",
      static_cast<Py_ssize_t>(Screen::kMaxScrollbackBytes), "line_overhead_bytes",
      static_cast<Py_ssize_t>(Screen::kLineOverheadBytes),
      "max_reply_bytes", static_cast<Py_ssize_t>(Screen::kMaxReplyBytes), "max_title_bytes",
      static_cast<Py_ssize_t>(quillo::agent::VtermGuard::kMaxTitleBytes), "max_csi_params",
      quillo::agent::VtermGuard::kMaxCsiParams, "max_combining_run",
      quillo::agent::VtermGuard::kMaxCombiningRun, "max_rows", quillo::agent::kMaxRows,
      "max_cols", quillo::agent::kMaxCols, "max_scrollback_lines",
      quillo::agent::kMaxScrollbackLines, "line_max_bytes",
      static_cast<Py_ssize_t>(LineText::kMaxLineBytes), "line_max_columns",
      static_cast<Py_ssize_t>(LineText::kMaxLineColumns), "held_lines",
      static_cast<Py_ssize_t>(LineText::kHeldLines), "held_cells",
      static_cast<Py_ssize_t>(LineText::kMaxHeldCells));
  if (limits == nullptr || PyModule_AddObject(module, "SCREEN_LIMITS", limits) < 0) {
    Py_XDECREF(limits);
    return -1;
  }
  // Returns 0, or -1 with an exception set, as `PyModule_AddFunctions` does.
  return PyModule_AddFunctions(module, kScreenFunctions);
}
