// Registering the module's own functions with the interpreter's exit and
// fork hooks. Both run with the interpreter lock held; a hook that cannot
// be registered is left out (the module still works) and no error is left
// pending.
#pragma once

struct PyMethodDef;

// atexit.register(function)
void RegisterAtExit(PyMethodDef* function);
// os.register_at_fork(after_in_child=function), where processes fork.
void RegisterAfterForkInChild(PyMethodDef* function);
