#pragma once

#include <Python.h>

// Adds Screen, LineText, SCREEN_LIMITS and screen_heap_bytes() to the test
// hooks module; 0, or -1 with an exception set.
int add_screen_hooks(PyObject* module);
