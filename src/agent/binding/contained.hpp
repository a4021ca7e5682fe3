#pragma once

// The one way the engine's binding runs C++ for the interpreter.

#include <Python.h>

#include <exception>
#include <new>

namespace quillo::agent::binding {

// Runs `body` so that no C++ exception crosses into the interpreter: out of
// memory becomes MemoryError, any other internal failure the exception type
// `failure` (EngineFailure) with the failure's text.
template <class F>
PyObject* contain_failures(PyObject* failure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& what) {
    PyErr_SetString(failure, what.what());
  } catch (...) {
    PyErr_SetString(failure, "unknown internal failure");
  }
  return nullptr;
}

}  // namespace quillo::agent::binding
