#include "callbacks/PyHooks.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

// moduleName.registrar(function) or, with a keyword, registrar(keyword=function).
void Register(const char* moduleName, const char* registrar, const char* keyword, PyMethodDef* def) {
    PyObject* module = PyImport_ImportModule(moduleName);
    PyObject* callable = module != nullptr ? PyObject_GetAttrString(module, registrar) : nullptr;
    PyObject* function = callable != nullptr ? PyCFunction_New(def, nullptr) : nullptr;
    PyObject* result = nullptr;
    if (function != nullptr) {
        PyObject* args = keyword == nullptr ? PyTuple_Pack(1, function) : PyTuple_New(0);
        PyObject* kwargs = keyword == nullptr ? nullptr : Py_BuildValue("{sO}", keyword, function);
        if (args != nullptr && (keyword == nullptr || kwargs != nullptr)) result = PyObject_Call(callable, args, kwargs);
        Py_XDECREF(kwargs);
        Py_XDECREF(args);
    }
    Py_XDECREF(result);
    Py_XDECREF(function);
    Py_XDECREF(callable);
    Py_XDECREF(module);
    if (result == nullptr) PyErr_Clear();
}

}  // namespace

void RegisterAtExit(PyMethodDef* function) { Register("atexit", "register", nullptr, function); }

void RegisterAfterForkInChild(PyMethodDef* function) {
    // os.register_at_fork exists only where processes fork.
    Register("os", "register_at_fork", "after_in_child", function);
}
