// _nimbo_peer: the smallest C-API extension that a user could write over
// NimboLib.dll instead of the module, meeting the same contract as the
// module's paths, so that the bench times the module beside it in the same
// process. It loads the library file, makes a kernel with the factory
// export and initialises it with a callback of its own, as the module does.
//
//   Kernel(library_path, sid)  loads library_path (str), makes a kernel and
//                              initialises it with product SID sid (bytes)
//   Kernel.get_access_token()  a zero-filled 1024-byte buffer, the
//                              interpreter lock released around
//                              ReadAccessToken, the text up to its first NUL
//                              decoded as UTF-8; None when the library
//                              refuses
//   Kernel.sign_in()           StartSignIn with the interpreter lock
//                              released, then waits (still released) for the
//                              sign-in outcome delivered on the library's
//                              thread; returns the status of StartSignIn
//   Kernel.set_sso(f)          f(code) is called for each single-sign-on
//                              event (1001, 1002) on the library's thread,
//                              with a fresh thread state per event taken by
//                              PyGILState_Ensure and given back by
//                              PyGILState_Release; None: no calls
//   Kernel.close()             uninitialises (lock released: a callback
//                              under way may need it) and releases the kernel
//
// No listener, no queue, no protection beyond what such an extension needs:
// the callable is read and referenced under the interpreter lock, and
// Uninitialize returns only when no callback runs.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

#include "bare_callback.h"
#include "client/NimboInterfaces.h"

namespace {

// Outcomes go to the bare waiter; single-sign-on events to the callable.
// Its Kernel object outlives the kernel's use of it.
class PeerCallback final : public nimbo_bench::UncountedCallback {
public:
    HRESULT NIMBO_STDMETHODCALLTYPE NimboCallback(ENIMBOACTION_CODE code, std::int32_t reason,
                                                  LONG_PTR data) override {
        if (code != NIMBO_ACTION_SSO_SIGNIN_RESULT && code != NIMBO_ACTION_SSO_SIGNOUT_RESULT) {
            return outcomes.NimboCallback(code, reason, data);
        }
        PyGILState_STATE state = PyGILState_Ensure();
        PyObject* callable = sso;
        if (callable != nullptr) {
            Py_INCREF(callable);
            PyObject* result = PyObject_CallFunction(callable, "(i)", static_cast<int>(code));
            if (result == nullptr) PyErr_WriteUnraisable(callable);
            Py_XDECREF(result);
            Py_DECREF(callable);
        }
        PyGILState_Release(state);
        return S_OK;
    }

    nimbo_bench::BareCallback outcomes;
    PyObject* sso = nullptr;  // read and written with the interpreter lock held
};

struct KernelObject {
    PyObject_HEAD
    INimboKernel* kernel;
    PeerCallback* callback;
    std::uint64_t requested;  // sign-ins asked for, under the interpreter lock
};

void CloseKernel(KernelObject* self) {
    INimboKernel* kernel = self->kernel;
    if (kernel != nullptr) {
        self->kernel = nullptr;
        Py_BEGIN_ALLOW_THREADS
        kernel->Uninitialize();
        kernel->Release();
        Py_END_ALLOW_THREADS
    }
    if (self->callback != nullptr) {
        Py_CLEAR(self->callback->sso);
        delete self->callback;
        self->callback = nullptr;
    }
}

INimboKernel* OpenKernel(KernelObject* self) {
    if (self->kernel == nullptr) PyErr_SetString(PyExc_RuntimeError, "the kernel is closed");
    return self->kernel;
}

int KernelInit(PyObject* obj, PyObject* args, PyObject*) {
    auto* self = reinterpret_cast<KernelObject*>(obj);
    const char* path = nullptr;
    const char* sid = nullptr;
    if (!PyArg_ParseTuple(args, "sy", &path, &sid)) return -1;
    if (self->kernel != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the kernel is made already");
        return -1;
    }
    // Never unloaded: a kernel's threads may outlive this object.
    void* library = dlopen(path, RTLD_NOW);
    if (library == nullptr) {
        PyErr_Format(PyExc_OSError, "cannot load %s: %s", path, dlerror());
        return -1;
    }
    auto factory = reinterpret_cast<PFN_CREATENIMBO2>(dlsym(library, NIMBO_FACTORY_EXPORT));
    if (factory == nullptr) {
        PyErr_Format(PyExc_OSError, "%s has no %s", path, NIMBO_FACTORY_EXPORT);
        return -1;
    }
    INimboKernel* kernel = nullptr;
    if (factory(&kernel) < 0 || kernel == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the library made no kernel");
        return -1;
    }
    self->callback = new PeerCallback();
    const HRESULT hr = kernel->Initialize(sid, self->callback);
    if (hr != S_OK) {
        kernel->Release();
        delete self->callback;
        self->callback = nullptr;
        PyErr_Format(PyExc_RuntimeError, "Initialize returned 0x%08x", static_cast<unsigned>(hr));
        return -1;
    }
    self->kernel = kernel;
    self->requested = 0;
    return 0;
}

void KernelDealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    CloseKernel(reinterpret_cast<KernelObject*>(obj));
    type->tp_free(obj);
    Py_DECREF(type);
}

PyObject* GetAccessToken(PyObject* obj, PyObject*) {
    INimboKernel* kernel = OpenKernel(reinterpret_cast<KernelObject*>(obj));
    if (kernel == nullptr) return nullptr;
    char buffer[NIMBO_TEXT_BUFFER_SIZE];
    std::memset(buffer, 0, sizeof(buffer));
    int length = 0;
    HRESULT hr = S_OK;
    Py_BEGIN_ALLOW_THREADS
    hr = kernel->ReadAccessToken(buffer, NIMBO_TEXT_BUFFER_SIZE, &length);
    Py_END_ALLOW_THREADS
    if (hr != S_OK) Py_RETURN_NONE;
    const void* end = std::memchr(buffer, 0, sizeof(buffer));
    const std::size_t size = end == nullptr ? sizeof(buffer) : static_cast<const char*>(end) - buffer;
    return PyUnicode_DecodeUTF8(buffer, static_cast<Py_ssize_t>(size), nullptr);
}

PyObject* SignIn(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<KernelObject*>(obj);
    INimboKernel* kernel = OpenKernel(self);
    if (kernel == nullptr) return nullptr;
    PeerCallback* callback = self->callback;
    const std::uint64_t answer = ++self->requested;
    HRESULT hr = S_OK;
    Py_BEGIN_ALLOW_THREADS
    hr = kernel->StartSignIn(nullptr);
    if (hr == S_OK) callback->outcomes.WaitFor(answer);
    Py_END_ALLOW_THREADS
    if (hr != S_OK) --self->requested;
    return PyLong_FromLong(hr);
}

PyObject* SetSSO(PyObject* obj, PyObject* callable) {
    auto* self = reinterpret_cast<KernelObject*>(obj);
    if (OpenKernel(self) == nullptr) return nullptr;
    if (callable != Py_None && !PyCallable_Check(callable)) {
        PyErr_SetString(PyExc_TypeError, "set_sso takes a callable or None");
        return nullptr;
    }
    PyObject* old = self->callback->sso;
    self->callback->sso = callable == Py_None ? nullptr : (Py_INCREF(callable), callable);
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

PyObject* Close(PyObject* obj, PyObject*) {
    CloseKernel(reinterpret_cast<KernelObject*>(obj));
    Py_RETURN_NONE;
}

PyMethodDef g_kernelMethods[] = {
    {"get_access_token", GetAccessToken, METH_NOARGS, "get_access_token(): the access token, or None."},
    {"sign_in", SignIn, METH_NOARGS, "sign_in(): starts a sign-in and waits for its outcome."},
    {"set_sso", SetSSO, METH_O, "set_sso(f): f(code) for each single-sign-on event; None: none."},
    {"close", Close, METH_NOARGS, "close(): uninitialises and releases the kernel."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot g_kernelSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(KernelInit)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(KernelDealloc)},
    {Py_tp_methods, g_kernelMethods},
    {Py_tp_doc, const_cast<char*>("Kernel(library_path, sid): a kernel of the library, initialised.")},
    {0, nullptr}};

PyType_Spec g_kernelSpec = {"_nimbo_peer.Kernel", sizeof(KernelObject), 0, Py_TPFLAGS_DEFAULT, g_kernelSlots};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_nimbo_peer", "A minimal C extension over the library.", -1,
                        nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__nimbo_peer(void) {
    PyObject* module = PyModule_Create(&g_module);
    if (module == nullptr) return nullptr;
    PyObject* type = PyType_FromSpec(&g_kernelSpec);
    if (type == nullptr || PyModule_AddObject(module, "Kernel", type) < 0) {
        Py_XDECREF(type);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
