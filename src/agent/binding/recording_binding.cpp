// quillo_agent._engine.Recording: a session as an asciicast file (see
// src/agent/recording.hpp). The session holds it, and hands it to each
// Engine it starts; its markers and a person's input come through it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/agent/binding/recording_binding.hpp"

#include <cerrno>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "src/agent/binding/contained.hpp"

namespace quillo::agent::binding {
namespace {

// Both are new references kept for the life of the process.
PyObject* g_failure = nullptr;      // EngineFailure
PyObject* g_recording_type = nullptr;  // Recording

// A C++ shared_ptr after the Python header: tp_alloc only zeroes the memory, so recording_new
// constructs it with placement new and recording_dealloc destroys it by hand.
struct RecordingObject {
  PyObject_HEAD
  std::shared_ptr<Recording> recording;
};

// Runs `body` so that no C++ exception crosses into the interpreter.
template <class F>
PyObject* contained(F&& body) noexcept {
  return contain_failures(g_failure, std::forward<F>(body));
}

// Hands back a reference to the stored pointer; the methods copy it with auto, so the Recording
// outlives a concurrent close of the Python object while the lock is released.
std::shared_ptr<Recording>& held(PyObject* self) {
  return reinterpret_cast<RecordingObject*>(self)->recording;
}

PyObject* recording_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"path", "cols", "rows", "command", "title", "term", "max_bytes",
                                 nullptr};
  const char* path = nullptr;
  Py_ssize_t path_size = 0;
  int cols = 80, rows = 24;
  const char* command = "";
  Py_ssize_t command_size = 0;
  const char* title = "";
  Py_ssize_t title_size = 0;
  const char* term = "";
  Py_ssize_t term_size = 0;
  long long max_bytes = static_cast<long long>(kDefaultMaxRecordingBytes);
  // The path is the one required argument, and it may be positional; the rest are keyword-only
  // (after $). max_bytes is read as a long long.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s#|$iis#s#s#L", const_cast<char**>(kNames),
                                   &path, &path_size, &cols, &rows, &command, &command_size,
                                   &title, &title_size, &term, &term_size, &max_bytes)) {
    return nullptr;
  }
  if (max_bytes < 0) {
    PyErr_Format(PyExc_ValueError, "max_bytes must not be negative, got %lld", max_bytes);
    return nullptr;
  }
  return contained([&]() -> PyObject* {
    RecordingHeader header{cols, rows, std::string(command, static_cast<std::size_t>(command_size)),
                           std::string(title, static_cast<std::size_t>(title_size)),
                           std::string(term, static_cast<std::size_t>(term_size))};
    std::string where(path, static_cast<std::size_t>(path_size));
    std::expected<std::shared_ptr<Recording>, RecordingError> made;
    // Creating the file and writing its header happen without the interpreter lock; the block
    // touches only C++ locals.
    Py_BEGIN_ALLOW_THREADS
    made = Recording::create(where, header, static_cast<std::uint64_t>(max_bytes));
    Py_END_ALLOW_THREADS
    if (!made) {
      // EINVAL becomes ValueError; any other code becomes OSError(code, message), which Python may
      // narrow to a subclass such as FileExistsError for EEXIST.
      if (made.error().err == EINVAL) {
        PyErr_SetString(PyExc_ValueError, made.error().message.c_str());
      } else {
        PyObject* error = Py_BuildValue("(is)", made.error().err, made.error().message.c_str());
        if (error != nullptr) {
          PyErr_SetObject(PyExc_OSError, error);
          Py_DECREF(error);
        }
      }
      return nullptr;
    }
    auto* self = reinterpret_cast<RecordingObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    // The zeroed memory gets a live shared_ptr only here, after creation succeeded.
    new (&self->recording) std::shared_ptr<Recording>(std::move(*made));
    return reinterpret_cast<PyObject*>(self);
  });
}

// Destroys the C++ member before the memory is freed. A type made by PyType_FromSpec is held by
// each of its instances, so the type's reference is dropped last.
void recording_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<RecordingObject*>(self);
  object->recording.~shared_ptr<Recording>();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* recording_marker(PyObject* self, PyObject* arg) {
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to arg, which the caller keeps alive across the unlocked section
  // below.
  const char* text = PyUnicode_Check(arg) ? PyUnicode_AsUTF8AndSize(arg, &size) : nullptr;
  if (text == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a marker's text must be a str");
    return nullptr;
  }
  return contained([&]() -> PyObject* {
    auto recording = held(self);
    std::string_view marked(text, static_cast<std::size_t>(size));
    Py_BEGIN_ALLOW_THREADS
    recording->marker(marked);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
  });
}

PyObject* recording_input(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"data", "person", nullptr};
  // y* fills the view from any bytes-like object; after a successful parse it has to be released
  // on every path.
  Py_buffer view;
  int person = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$p", const_cast<char**>(kNames), &view,
                                   &person)) {
    return nullptr;
  }
  PyObject* result = contained([&]() -> PyObject* {
    auto recording = held(self);
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view.buf),
                                        static_cast<std::size_t>(view.len));
    Py_BEGIN_ALLOW_THREADS
    recording->input(bytes, person != 0 ? InputSource::kPerson : InputSource::kAgent);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
  });
  // Runs whether the body succeeded or failed, so the buffer is never left held.
  PyBuffer_Release(&view);
  return result;
}

PyObject* recording_close(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    auto recording = held(self);
    Py_BEGIN_ALLOW_THREADS
    recording->close();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
  });
}

PyObject* recording_state(PyObject* self, PyObject*) {
  return contained([&]() -> PyObject* {
    RecordingState state = held(self)->state();
    // The path goes through the filesystem encoding, so bytes that are not valid there survive as
    // surrogate escapes instead of failing.
    PyObject* path = PyUnicode_DecodeFSDefaultAndSize(state.path.data(),
                                                      static_cast<Py_ssize_t>(state.path.size()));
    if (path == nullptr) return nullptr;
    PyObject* stopped = nullptr;
    // An empty stop reason means the recording did not stop early and shows as None.
    if (state.stopped.empty()) {
      stopped = Py_NewRef(Py_None);
    } else {
      stopped = PyUnicode_DecodeUTF8(state.stopped.data(),
                                     static_cast<Py_ssize_t>(state.stopped.size()), "replace");
    }
    if (stopped == nullptr) {
      Py_DECREF(path);
      return nullptr;
    }
    // N hands over the references to path and stopped, and K passes the byte counts as unsigned
    // 64-bit values.
    return Py_BuildValue("{s:N,s:K,s:K,s:N,s:O}", "path", path, "bytes",
                         static_cast<unsigned long long>(state.bytes), "max_bytes",
                         static_cast<unsigned long long>(state.max_bytes), "stopped", stopped,
                         "closed", state.closed ? Py_True : Py_False);
  });
}

PyMethodDef kRecordingMethods[] = {
    {"marker", recording_marker, METH_O,
     "marker(text): a marker event (\"m\"), its text cut at MAX_MARKER_BYTES."},
    {"input", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(recording_input)),
     METH_VARARGS | METH_KEYWORDS,
     "input(data, *, person=False): input that reached the program (\"i\"), the agent's or, "
     "after a \"person typed\" marker, a person's."},
    {"close", recording_close, METH_NOARGS,
     "Writes what is held (an unfinished character as U+FFFD, the program's exit) and closes "
     "the file; later events are dropped. Idempotent."},
    {"state", recording_state, METH_NOARGS,
     "state() -> dict: path, bytes (written), max_bytes, stopped (why it stopped early, or "
     "None), closed."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kRecordingSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(recording_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(recording_dealloc)},
    {Py_tp_methods, kRecordingMethods},
    {Py_tp_doc,
     const_cast<char*>("Recording(path, *, cols=80, rows=24, command='', title='', term='', "
                       "max_bytes=MAX_RECORDING_BYTES)\n--\n\n"
                       "A session as an asciicast v2 file: created at path (mode 0600, never "
                       "through a symbolic link nor over an existing file: OSError), its header "
                       "written; an Engine given it records its output, input, resizes and exit. "
                       "Past max_bytes it stops, with a marker saying so.")},
    {0, nullptr},
};

// The basic size includes the shared_ptr member. Without Py_TPFLAGS_BASETYPE, Recording cannot be
// subclassed from Python.
PyType_Spec kRecordingSpec{"quillo_agent._engine.Recording", sizeof(RecordingObject), 0,
                           Py_TPFLAGS_DEFAULT, kRecordingSlots};

// Each limit is exposed as a Python int under its given name.
int add_constant(PyObject* module, const char* name, unsigned long long value) {
  return PyModule_AddObject(module, name, PyLong_FromUnsignedLongLong(value));
}

}  // namespace

// Hands back a copy of the pointer, so the caller, such as an Engine given the recording, shares
// ownership with the Python object.
std::shared_ptr<Recording> recording_of(PyObject* object) {
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(g_recording_type))) {
    PyErr_Format(PyExc_TypeError, "recording must be a Recording or None, not %s",
                 Py_TYPE(object)->tp_name);
    return nullptr;
  }
  return held(object);
}

int add_recording(PyObject* module) {
  g_failure = PyObject_GetAttrString(module, "EngineFailure");
  if (g_failure == nullptr) return -1;
  // A new reference kept in g_recording_type; PyModule_AddObjectRef adds another for the module,
  // so each holds its own.
  g_recording_type = PyType_FromSpec(&kRecordingSpec);
  if (g_recording_type == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "Recording", g_recording_type) < 0 ||
      add_constant(module, "MAX_RECORDING_BYTES", kDefaultMaxRecordingBytes) < 0 ||
      add_constant(module, "MIN_RECORDING_BYTES", kMinRecordingBytes) < 0 ||
      add_constant(module, "MAX_MARKER_BYTES", kMaxMarkerBytes) < 0 ||
      add_constant(module, "MAX_EVENT_BYTES", kMaxEventBytes) < 0 ||
      add_constant(module, "MAX_STOP_MARKER_BYTES", kMaxStopMarkerBytes) < 0 ||
      add_constant(module, "MAX_HEADER_TEXT_BYTES", kMaxHeaderTextBytes) < 0) {
    return -1;
  }
  return 0;
}

}  // namespace quillo::agent::binding
