/*
 * Wraps a C method definition in a Python function object and passes it to a registrar looked up
 * by name in a Python module; a failing step skips those after it and falls through to one shared
 * cleanup.
 */
#include "callbacks/PyHooks.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

// moduleName.registrar(function) or, with a keyword, registrar(keyword=function).
void Register(const char* moduleName, const char* registrar, const char* keyword, PyMethodDef* def) {
    PyObject* module = PyImport_ImportModule(moduleName);
    // The function object keeps the pointer to def, not a copy, so def must outlive it, as a
    // static does.
    PyObject* function = module != nullptr ? PyCFunction_New(def, nullptr) : nullptr;
    PyObject* result = nullptr;
    if (function != nullptr && keyword == nullptr) {
        result = PyObject_CallMethod(module, registrar, "O", function);
    } else if (function != nullptr) {
        PyObject* callable = PyObject_GetAttrString(module, registrar);
        PyObject* args = callable != nullptr ? PyTuple_New(0) : nullptr;
        PyObject* kwargs = args != nullptr ? Py_BuildValue("{sO}", keyword, function) : nullptr;
        if (kwargs != nullptr) result = PyObject_Call(callable, args, kwargs);
        Py_XDECREF(kwargs);
        Py_XDECREF(args);
        Py_XDECREF(callable);
    }
    Py_XDECREF(result);
    Py_XDECREF(function);
    Py_XDECREF(module);
    // Only the pointer's value is tested, since its reference is already gone; null means that one
    // of the steps above failed.
    if (result == nullptr) PyErr_Clear();
}

}  // namespace

void RegisterAtExit(PyMethodDef* function) { Register("atexit", "register", nullptr, function); }

void RegisterAfterForkInChild(PyMethodDef* function) {
    // os.register_at_fork exists only where processes fork.
    Register("os", "register_at_fork", "after_in_child", function);
}
