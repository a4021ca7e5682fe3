#pragma once

// Included after <Python.h> (with PY_SSIZE_T_CLEAN) by the module's own source.
#include <Python.h>

namespace quillo::agent::binding {

// Adds the probe's functions and bounds to module quillo_agent._engine, whose
// EngineFailure must be in it already; -1 with an exception set on failure.
int add_probe(PyObject* module);

}  // namespace quillo::agent::binding
