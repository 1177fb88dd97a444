// What the Windows suites do with the interpreter stand-in of Python.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Python.h"

namespace pystandin {

// Starts the stand-in interpreter: the calling thread becomes its main
// thread and holds the lock. Stop ends it (the lock is released).
void Start();
void Stop();

// A callable whose calls run `body` with the arguments of each call (the
// int items of the tuple); it returns None, or raises `raise`
// (PyExc_RuntimeError, PyExc_SystemExit) when that is not null.
PyObject* NewCallable(std::function<void(const std::vector<long>& args)> body, PyObject* raise = nullptr);

// Reads back objects the module returned.
bool IsNone(PyObject* object);
bool IsDict(PyObject* object);
std::size_t DictSize(PyObject* object);
// The UTF-8 text of a str object, or of a dict's item; "<none>" when absent.
std::string Text(PyObject* object);
std::string DictText(PyObject* dict, const char* key);

// Objects alive (None not counted); lets tests check that nothing leaks.
long LiveObjects();
// Thread states that the interpreter has (those of threads that ended
// without giving theirs back stay until Stop), and errors printed so far.
long ThreadStates();
long PrintedErrors();
// Whether the calling thread holds the lock.
bool HoldsLock();
// Runs the functions registered with atexit.register, as at exit.
void RunExitFunctions();

}  // namespace pystandin
