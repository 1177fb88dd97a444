// A test-only stand-in for the few interpreter services that the module's
// C++ code calls, so that the client, callback and desktop units build for
// Windows (where no interpreter is available to link) and run under Wine
// unchanged. It is our own small model, not an interpreter:
//  - objects are reference-counted C++ objects (None, int, str, tuple,
//    dict, callables) and are freed when their count drops to 0;
//  - the interpreter lock is a real lock with per-thread states, so that
//    releasing it around blocking calls and taking it on foreign threads
//    behave as the module relies on;
//  - one error indicator per thread; PyErr_Print writes it to stderr.
// Tests drive it through pystandin/PyStandinControl.h.
#pragma once

#include <cstdarg>
#include <cstddef>

typedef std::ptrdiff_t Py_ssize_t;

struct _object {
    _object() = default;
    virtual ~_object() = default;
    _object(const _object&) = delete;
    _object& operator=(const _object&) = delete;
    Py_ssize_t ob_refcnt = 1;
};
typedef struct _object PyObject;

struct _ts;
typedef struct _ts PyThreadState;
struct _is;
typedef struct _is PyInterpreterState;

typedef enum { PyGILState_LOCKED, PyGILState_UNLOCKED } PyGILState_STATE;

typedef PyObject* (*PyCFunction)(PyObject*, PyObject*);
struct PyMethodDef {
    const char* ml_name;
    PyCFunction ml_meth;
    int ml_flags;
    const char* ml_doc;
};
#define METH_NOARGS 0x0004

// References.
void Py_IncRef(PyObject* object);
void Py_DecRef(PyObject* object);
inline void Py_INCREF(PyObject* object) { Py_IncRef(object); }
inline void Py_DECREF(PyObject* object) { Py_DecRef(object); }
inline void Py_XINCREF(PyObject* object) {
    if (object != nullptr) Py_IncRef(object);
}
inline void Py_XDECREF(PyObject* object) {
    if (object != nullptr) Py_DecRef(object);
}

PyObject* PyStandin_None();
PyObject* PyStandin_NewNoneReference();
#define Py_None (PyStandin_None())
#define Py_RETURN_NONE return PyStandin_NewNoneReference()

// Objects.
PyObject* PyDict_New();
int PyDict_SetItemString(PyObject* dict, const char* key, PyObject* value);
PyObject* PyDict_GetItemString(PyObject* dict, const char* key);
PyObject* PyUnicode_DecodeUTF8(const char* bytes, Py_ssize_t length, const char* errors);
PyObject* Py_VaBuildValue(const char* format, va_list values);
PyObject* PyObject_CallObject(PyObject* callable, PyObject* args);
PyObject* PyObject_CallMethod(PyObject* object, const char* name, const char* format, ...);
PyObject* PyImport_ImportModule(const char* name);
PyObject* PyCFunction_New(PyMethodDef* definition, PyObject* self);
// Attributes, tuples, calls with keywords: the stand-in's modules have none
// that these reach, so each fails with an error set.
PyObject* PyObject_GetAttrString(PyObject* object, const char* name);
PyObject* PyTuple_New(Py_ssize_t size);
PyObject* Py_BuildValue(const char* format, ...);
PyObject* PyObject_Call(PyObject* callable, PyObject* args, PyObject* kwargs);
PyObject* PyObject_CallFunctionObjArgs(PyObject* callable, ...);
int PyLong_Check(PyObject* object);
unsigned long PyLong_AsUnsignedLong(PyObject* object);
// sys: no hooks are set; writing to stderr goes to the process's stderr.
PyObject* PySys_GetObject(const char* name);
int PySys_SetObject(const char* name, PyObject* value);
void PySys_WriteStderr(const char* format, ...);

// Errors: one pending exception per thread, of one of these types.
extern PyObject* const PyExc_RuntimeError;
extern PyObject* const PyExc_SystemExit;
PyObject* PyErr_Occurred();
int PyErr_ExceptionMatches(PyObject* type);
int PyErr_GivenExceptionMatches(PyObject* given, PyObject* type);
// No signals arrive in the stand-in.
int PyErr_CheckSignals();
// Prints the pending exception and clears it; SystemExit ends the process,
// as the interpreter's own does.
void PyErr_Print();
void PyErr_Clear();
void PyErr_Fetch(PyObject** type, PyObject** value, PyObject** traceback);
void PyErr_NormalizeException(PyObject** type, PyObject** value, PyObject** traceback);
int PyException_SetTraceback(PyObject* exception, PyObject* traceback);
void PyErr_Display(PyObject* type, PyObject* value, PyObject* traceback);

// The interpreter and its lock.
unsigned long PyThread_get_thread_ident();
int Py_IsInitialized();
// The one interpreter, and its own dictionary.
PyInterpreterState* PyInterpreterState_Get();
PyObject* PyInterpreterState_GetDict(PyInterpreterState* interpreter);
PyThreadState* PyGILState_GetThisThreadState();
int PyGILState_Check();
// The state running on the calling thread, null while it holds no lock.
PyThreadState* _PyThreadState_UncheckedGet();
PyThreadState* PyEval_SaveThread();
void PyEval_RestoreThread(PyThreadState* state);
PyGILState_STATE PyGILState_Ensure();
void PyGILState_Release(PyGILState_STATE state);

#define Py_BEGIN_ALLOW_THREADS { PyThreadState* _pystandin_save = PyEval_SaveThread();
#define Py_END_ALLOW_THREADS PyEval_RestoreThread(_pystandin_save); }
