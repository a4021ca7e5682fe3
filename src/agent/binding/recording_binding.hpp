#pragma once

// Included after <Python.h> (with PY_SSIZE_T_CLEAN) by the module's own source.
#include <Python.h>

#include <memory>

#include "src/agent/recording.hpp"

namespace quillo::agent::binding {

// Adds the type Recording and its bounds (MAX_RECORDING_BYTES ...) to module
// quillo_agent._engine, whose EngineFailure must be in it already; -1 with an
// exception set on failure.
int add_recording(PyObject* module);

// The recording behind `object`, a Recording; null with TypeError set if it
// is none.
std::shared_ptr<Recording> recording_of(PyObject* object);

}  // namespace quillo::agent::binding
