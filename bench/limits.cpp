// _nimbo_limits: the bare mechanisms that the module's paths are made of,
// as a tiny extension module, so that the Python harness measures them in
// the same process and the same run as the module itself.
//
//   noop(obj)                a no-op call into C, convention tuple like the
//                            module's blocking entries; returns None
//   decode(obj)              convention one: the text of a 1024-byte buffer
//                            up to its first NUL, decoded as UTF-8 into a str
//   set_text(bytes)          what decode's buffer holds (at most 1023 bytes)
//   pingpong(n)              n request/answer round trips to a persistent C++
//                            thread on a mutex and condition variables, with
//                            the interpreter lock released; returns the
//                            nanoseconds they took
//   gil_calls_start(f, n)    a native thread that n times takes the
//                            interpreter lock with PyGILState_Ensure, calls
//                            f(1001) once and gives the lock back with
//                            PyGILState_Release; returns at once
//   gil_calls_join()         waits (lock released) for that thread's end
//   kept_calls_start(f, n)   the same with one thread state, made once and
//                            kept: n times PyEval_RestoreThread, f(1001),
//                            PyEval_SaveThread; joined by gil_calls_join
//
// Two floors that also hold the steps that the module's contract asks for
// beyond the bare mechanism, to tell them apart from the module's own cost:
//   reader_floor(obj)        convention one: a zero-filled 1024-byte buffer on
//                            the stack, the interpreter lock released while the
//                            text is copied in, decoded into a str
//   roundtrip_floor(obj)     convention tuple: one ping-pong round trip with
//                            the interpreter lock released; returns the int 0
//
// The stand-in library driven by a bare native callback (bare_callback.h),
// the denominators of the module's own ratios. They run here, in the
// process, thread and placement in which the module's SignIn and
// GetAccessToken are timed, with the same stand-in and its one delivery
// thread, so that a ratio holds the module's work and nothing else:
//   bare_attach(kernel, sid) takes over a kernel that the stand-in's factory
//                            made (its address, an int) and initialises it
//                            with the bare callback
//   bare_roundtrip(n)        n sign-ins, each started on that kernel and its
//                            outcome waited for by the bare callback, with
//                            the interpreter lock released for the run;
//                            returns the nanoseconds they took
//   bare_read(n)             n ReadAccessToken calls of that kernel into a
//                            1024-byte buffer; returns the nanoseconds
//   bare_detach()            uninitialises and releases the kernel
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "bare_callback.h"
#include "client/NimboInterfaces.h"
#include "pingpong.h"

namespace {

constexpr std::size_t kBufferSize = 1024;
char g_buffer[kBufferSize];

std::unique_ptr<nimbo_bench::PingPong> g_pingPong;
std::unique_ptr<std::thread> g_gilThread;
PyObject* g_gilCallable = nullptr;

// The bare kernel: made by the stand-in, initialised with g_bareCallback.
INimboKernel* g_bareKernel = nullptr;
nimbo_bench::BareCallback g_bareCallback;
std::uint64_t g_bareRequested = 0;

PyObject* Noop(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* Decode(PyObject*, PyObject*) {
    const void* end = std::memchr(g_buffer, 0, kBufferSize);
    const std::size_t length = end == nullptr ? kBufferSize : static_cast<const char*>(end) - g_buffer;
    return PyUnicode_DecodeUTF8(g_buffer, static_cast<Py_ssize_t>(length), nullptr);
}

PyObject* SetText(PyObject*, PyObject* arg) {
    char* bytes = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(arg, &bytes, &length) < 0) return nullptr;
    if (length >= static_cast<Py_ssize_t>(kBufferSize)) {
        PyErr_SetString(PyExc_ValueError, "at most 1023 bytes");
        return nullptr;
    }
    std::memset(g_buffer, 0, kBufferSize);
    std::memcpy(g_buffer, bytes, static_cast<std::size_t>(length));
    Py_RETURN_NONE;
}

PyObject* ReaderFloor(PyObject*, PyObject*) {
    char buffer[kBufferSize];
    std::memset(buffer, 0, sizeof(buffer));
    Py_BEGIN_ALLOW_THREADS
    std::memcpy(buffer, g_buffer, std::strlen(g_buffer) + 1);
    Py_END_ALLOW_THREADS
    const void* end = std::memchr(buffer, 0, kBufferSize);
    const std::size_t length = end == nullptr ? kBufferSize : static_cast<const char*>(end) - buffer;
    return PyUnicode_DecodeUTF8(buffer, static_cast<Py_ssize_t>(length), nullptr);
}

nimbo_bench::PingPong* ThePingPong() {
    if (!g_pingPong) g_pingPong.reset(new nimbo_bench::PingPong());
    return g_pingPong.get();
}

PyObject* RoundTripFloor(PyObject*, PyObject*) {
    nimbo_bench::PingPong* pingPong = ThePingPong();
    Py_BEGIN_ALLOW_THREADS
    pingPong->RoundTrip();
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(0);
}

PyObject* PingPongRun(PyObject*, PyObject* arg) {
    const long long n = PyLong_AsLongLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    nimbo_bench::PingPong* pingPong = ThePingPong();
    std::int64_t ns = 0;
    Py_BEGIN_ALLOW_THREADS
    const auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < n; ++i) pingPong->RoundTrip();
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    Py_END_ALLOW_THREADS
    return PyLong_FromLongLong(ns);
}

PyObject* BareAttach(PyObject*, PyObject* args) {
    unsigned long long address = 0;
    const char* sid = nullptr;
    if (!PyArg_ParseTuple(args, "Ky", &address, &sid)) return nullptr;
    if (g_bareKernel != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "a bare kernel is attached; detach it first");
        return nullptr;
    }
    if (address == 0) {
        PyErr_SetString(PyExc_ValueError, "no kernel");
        return nullptr;
    }
    INimboKernel* kernel = reinterpret_cast<INimboKernel*>(static_cast<std::uintptr_t>(address));
    const HRESULT hr = kernel->Initialize(sid, &g_bareCallback);
    if (hr != S_OK) {
        PyErr_Format(PyExc_RuntimeError, "Initialize of the bare kernel returned 0x%08x", static_cast<unsigned>(hr));
        return nullptr;
    }
    g_bareKernel = kernel;
    // Outcomes of an earlier kernel, if any, are counted already.
    g_bareRequested = g_bareCallback.Answered();
    Py_RETURN_NONE;
}

INimboKernel* TheBareKernel() {
    if (g_bareKernel == nullptr) PyErr_SetString(PyExc_RuntimeError, "no bare kernel attached");
    return g_bareKernel;
}

PyObject* BareRoundTrip(PyObject*, PyObject* arg) {
    const long long n = PyLong_AsLongLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    INimboKernel* kernel = TheBareKernel();
    if (kernel == nullptr) return nullptr;
    std::int64_t ns = 0;
    HRESULT refused = S_OK;
    Py_BEGIN_ALLOW_THREADS
    const auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < n; ++i) {
        const HRESULT hr = kernel->StartSignIn(nullptr);
        if (hr != S_OK) {
            refused = hr;
            break;
        }
        g_bareCallback.WaitFor(++g_bareRequested);
    }
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    Py_END_ALLOW_THREADS
    if (refused != S_OK) {
        PyErr_Format(PyExc_RuntimeError, "StartSignIn of the bare kernel returned 0x%08x",
                     static_cast<unsigned>(refused));
        return nullptr;
    }
    return PyLong_FromLongLong(ns);
}

PyObject* BareRead(PyObject*, PyObject* arg) {
    const long long n = PyLong_AsLongLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    INimboKernel* kernel = TheBareKernel();
    if (kernel == nullptr) return nullptr;
    char buffer[kBufferSize];
    int length = 0;
    HRESULT hr = S_OK;
    const auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < n && hr == S_OK; ++i) {
        // A call into another library through its table: nothing to hoist.
        hr = kernel->ReadAccessToken(buffer, static_cast<int>(kBufferSize), &length);
    }
    const std::int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    if (hr != S_OK) {
        PyErr_Format(PyExc_RuntimeError, "ReadAccessToken of the bare kernel returned 0x%08x", static_cast<unsigned>(hr));
        return nullptr;
    }
    return PyLong_FromLongLong(ns);
}

PyObject* BareDetach(PyObject*, PyObject*) {
    INimboKernel* kernel = g_bareKernel;
    if (kernel != nullptr) {
        g_bareKernel = nullptr;
        // Uninitialize may wait for a delivery under way.
        Py_BEGIN_ALLOW_THREADS
        kernel->Uninitialize();
        kernel->Release();
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

void GilCalls(PyObject* callable, long long n) {
    for (long long i = 0; i < n; ++i) {
        PyGILState_STATE state = PyGILState_Ensure();
        PyObject* result = PyObject_CallFunction(callable, "(i)", 1001);
        if (result == nullptr) PyErr_Print();
        Py_XDECREF(result);
        PyGILState_Release(state);
    }
}

void KeptCalls(PyObject* callable, long long n) {
    PyGILState_STATE made = PyGILState_Ensure();
    PyThreadState* kept = PyEval_SaveThread();
    for (long long i = 0; i < n; ++i) {
        PyEval_RestoreThread(kept);
        PyObject* result = PyObject_CallFunction(callable, "(i)", 1001);
        if (result == nullptr) PyErr_Print();
        Py_XDECREF(result);
        PyEval_SaveThread();
    }
    PyEval_RestoreThread(kept);
    PyGILState_Release(made);
}

PyObject* GilCallsJoin(PyObject*, PyObject*) {
    if (g_gilThread) {
        std::thread* thread = g_gilThread.get();
        Py_BEGIN_ALLOW_THREADS
        thread->join();
        Py_END_ALLOW_THREADS
        g_gilThread.reset();
    }
    Py_CLEAR(g_gilCallable);
    Py_RETURN_NONE;
}

PyObject* StartCalls(PyObject* args, void (*calls)(PyObject*, long long)) {
    PyObject* callable = nullptr;
    long long n = 0;
    if (!PyArg_ParseTuple(args, "OL", &callable, &n)) return nullptr;
    if (g_gilThread) {
        PyErr_SetString(PyExc_RuntimeError, "a run is still going on; join it first");
        return nullptr;
    }
    Py_INCREF(callable);
    g_gilCallable = callable;
    g_gilThread.reset(new std::thread(calls, callable, n));
    Py_RETURN_NONE;
}

PyObject* GilCallsStart(PyObject*, PyObject* args) { return StartCalls(args, GilCalls); }

PyObject* KeptCallsStart(PyObject*, PyObject* args) { return StartCalls(args, KeptCalls); }

PyMethodDef g_methods[] = {
    {"noop", Noop, METH_VARARGS, "noop(*args): returns None."},
    {"decode", Decode, METH_O, "decode(obj): the buffer's text as a str."},
    {"set_text", SetText, METH_O, "set_text(bytes): what the buffer holds."},
    {"reader_floor", ReaderFloor, METH_O, "reader_floor(obj): the reader's contract without a library."},
    {"roundtrip_floor", RoundTripFloor, METH_VARARGS, "roundtrip_floor(*args): one round trip, lock released."},
    {"pingpong", PingPongRun, METH_O, "pingpong(n): nanoseconds of n round trips."},
    {"gil_calls_start", GilCallsStart, METH_VARARGS, "gil_calls_start(f, n): n calls f(1001) from a native thread."},
    {"kept_calls_start", KeptCallsStart, METH_VARARGS, "kept_calls_start(f, n): the same with one kept thread state."},
    {"gil_calls_join", GilCallsJoin, METH_NOARGS, "gil_calls_join(): waits for the native thread."},
    {"bare_attach", BareAttach, METH_VARARGS, "bare_attach(kernel, sid): the stand-in kernel with a bare callback."},
    {"bare_roundtrip", BareRoundTrip, METH_O, "bare_roundtrip(n): nanoseconds of n sign-ins, bare callback."},
    {"bare_read", BareRead, METH_O, "bare_read(n): nanoseconds of n ReadAccessToken calls."},
    {"bare_detach", BareDetach, METH_NOARGS, "bare_detach(): uninitialises and releases the bare kernel."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_nimbo_limits", "The bare mechanisms, for comparison.", -1, g_methods,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__nimbo_limits(void) { return PyModule_Create(&g_module); }
