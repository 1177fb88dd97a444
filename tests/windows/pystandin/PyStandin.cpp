// The interpreter stand-in of Python.h.
#include "PyStandinControl.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// One state per thread that uses the interpreter, named by that thread's t_state. Only the owning
// thread reads or writes holdsLock and ensureDepth; freed is the one field that another thread
// sets, in Stop.
struct _ts {
    bool holdsLock = false;
    // Tells PyGILState_Release whether it may delete the state at depth zero. It stays false for
    // the state Start makes, so Ensure and Release pairs on the main thread leave that one in
    // place until Stop.
    bool madeByEnsure = false;
    bool freed = false;  // by the interpreter's finalisation
    int ensureDepth = 0;
};

namespace {

std::atomic<long> g_live{0};
std::atomic<long> g_threadStates{0};
std::atomic<long> g_printed{0};
std::atomic<bool> g_initialized{false};
// Not recursive: a thread that already holds it must not lock it again, which is why
// PyGILState_Ensure looks at holdsLock first.
std::mutex g_lock;  // the interpreter lock
thread_local PyThreadState* t_state = nullptr;

// The states that PyGILState_Ensure made and nobody gave back: the
// interpreter keeps them in its list until it finalises (Stop), which frees
// them. Their memory stays, marked as freed, so that a thread that still
// names one is caught using it.
std::mutex g_madeMutex;
// No thread holds g_madeMutex and g_lock together: Ensure leaves the mutex before it takes the
// interpreter lock, and Release and Stop unlock the interpreter lock before they take the mutex.
// Keep it so, or two threads can block each other.
std::vector<PyThreadState*> g_made;

// Treats a state that Stop marked as freed like no state at all. A library thread that outlives
// one Start and Stop therefore gets a new state at its next Ensure.
PyThreadState* ThisThreadState() { return t_state != nullptr && !t_state->freed ? t_state : nullptr; }
thread_local PyObject* t_errorType = nullptr;  // null: no error set
thread_local std::string t_error;

// Base of the objects that LiveObjects counts. None and the exception types derive from _object
// directly, because they are static and would keep the count from returning to zero.
struct Counted : _object {
    Counted() { ++g_live; }
    ~Counted() override { --g_live; }
};

struct NoneObject : _object {};

struct IntObject : Counted {
    explicit IntObject(long v) : value(v) {}
    long value;
};

struct StrObject : Counted {
    explicit StrObject(std::string t) : text(std::move(t)) {}
    std::string text;  // UTF-8
};

struct TupleObject : Counted {
    // Runs when Py_DecRef deletes the tuple through its base pointer, and gives back the one
    // reference held for each item.
    ~TupleObject() override {
        for (PyObject* item : items) Py_DecRef(item);
    }
    std::vector<PyObject*> items;  // owned
};

struct DictObject : Counted {
    ~DictObject() override {
        for (auto& item : items) Py_DecRef(item.second);
    }
    std::map<std::string, PyObject*> items;  // owned
};

struct CallableObject : Counted {
    std::function<PyObject*(PyObject* args)> call;
};

struct ModuleObject : Counted {
    std::string name;
};

struct ExceptionType : _object {
    explicit ExceptionType(const char* n) : name(n) {}
    const char* name;
};

NoneObject g_none;
ExceptionType g_runtimeError("RuntimeError");
ExceptionType g_systemExit("SystemExit");
ExceptionType g_systemError("SystemError");
ExceptionType g_typeError("TypeError");
std::vector<PyObject*> g_exitFunctions;  // owned; guarded by the interpreter lock

// Replaces any error already set on this thread. The type is kept without a reference of its own,
// so it must outlive the error, as the static exception types do.
void SetError(PyObject* type, const std::string& text) {
    t_errorType = type;
    t_error = text;
}
// The type is SystemError whatever name the text begins with, and PyErr_ExceptionMatches compares
// the type, not the text.
void SetError(const std::string& text) { SetError(&g_systemError, text); }

// These objects did not come from new, so Py_DecRef must not delete them even when their count
// reaches zero.
bool IsStatic(PyObject* object) {
    return object == &g_none || object == &g_runtimeError || object == &g_systemExit || object == &g_systemError ||
           object == &g_typeError;
}

void PrintError(PyObject* type, const std::string& text) {
    const ExceptionType* t = dynamic_cast<const ExceptionType*>(type);
    std::fprintf(stderr, "%s: %s\n", t != nullptr ? t->name : "Exception", text.c_str());
    std::fflush(stderr);
    ++g_printed;
}

PyObject* NewNone() {
    Py_IncRef(&g_none);
    return &g_none;
}

// Builds one value of a Py_BuildValue format; advances `format`.
PyObject* BuildOne(const char*& format, va_list& values);

// Entered with the opening parenthesis already consumed. For "(is)" the loop builds the int and
// the string, stops at the closing character and steps over it, so the caller goes on with what
// follows the tuple.
PyObject* BuildTuple(const char*& format, va_list& values, char close) {
    TupleObject* tuple = new TupleObject();
    while (*format != close) {
        if (*format == '\0') {
            Py_DecRef(tuple);
            SetError("unmatched parenthesis in format");
            return nullptr;
        }
        PyObject* item = BuildOne(format, values);
        if (item == nullptr) {
            // The items built so far belong to the tuple, so releasing it releases them too.
            Py_DecRef(tuple);
            return nullptr;
        }
        tuple->items.push_back(item);
    }
    ++format;
    return tuple;
}

// Returns a new reference, or null with an error set. Both the format and the argument list are
// taken by reference, so that nested tuples and the caller carry on where this value ended.
PyObject* BuildOne(const char*& format, va_list& values) {
    while (*format == ' ' || *format == ',' || *format == ':') ++format;
    const char c = *format++;
    switch (c) {
    case 'i':
        return new IntObject(va_arg(values, int));
    case 'l':
        return new IntObject(va_arg(values, long));
    case 's': {
        const char* text = va_arg(values, const char*);
        if (text == nullptr) return NewNone();
        return new StrObject(text);
    }
    case 'O': {
        PyObject* object = va_arg(values, PyObject*);
        if (object == nullptr) {
            SetError("NULL object passed to Py_BuildValue");
            return nullptr;
        }
        // The built value owns this reference; the caller keeps its own and still has to release
        // it.
        Py_IncRef(object);
        return object;
    }
    case '(':
        return BuildTuple(format, values, ')');
    default:
        SetError(std::string("bad format char '") + c + "' for the stand-in");
        return nullptr;
    }
}

}  // namespace

void Py_IncRef(PyObject* object) {
    if (object != nullptr) ++object->ob_refcnt;
}

void Py_DecRef(PyObject* object) {
    if (object == nullptr) return;
    if (IsStatic(object)) {
        --object->ob_refcnt;
        return;
    }
    // The count is a plain number, so an object shared between threads must be released with the
    // interpreter lock held.
    const Py_ssize_t left = --object->ob_refcnt;
    if (left < 0) std::abort();  // released once too often
    if (left == 0) delete object;
}

PyObject* PyStandin_None() { return &g_none; }
PyObject* PyStandin_NewNoneReference() { return NewNone(); }

PyObject* PyDict_New() { return new DictObject(); }

// Gives a borrowed reference, which the caller must not release. A missing key gives null without
// setting an error.
PyObject* PyDict_GetItemString(PyObject* dict, const char* key) {
    DictObject* d = dynamic_cast<DictObject*>(dict);
    if (d == nullptr || key == nullptr) return nullptr;
    auto found = d->items.find(key);
    return found != d->items.end() ? found->second : nullptr;
}

int PyDict_SetItemString(PyObject* dict, const char* key, PyObject* value) {
    DictObject* d = dynamic_cast<DictObject*>(dict);
    if (d == nullptr || key == nullptr || value == nullptr) {
        SetError("bad argument to PyDict_SetItemString");
        return -1;
    }
    // Taken before the old value is released. If the same object is stored again and the
    // dictionary holds its only reference, the count goes 1, 2, 1; in the other order it would
    // reach 0 and the object would be deleted while still in use.
    Py_IncRef(value);
    auto found = d->items.find(key);
    if (found != d->items.end()) {
        Py_DecRef(found->second);
        found->second = value;
    } else {
        d->items.emplace(key, value);
    }
    return 0;
}

PyObject* PyUnicode_DecodeUTF8(const char* bytes, Py_ssize_t length, const char* errors) {
    if (bytes == nullptr || length < 0) {
        SetError("bad argument to PyUnicode_DecodeUTF8");
        return nullptr;
    }
    // Strict decoding refuses bytes that are not UTF-8; "replace" is what
    // the module asks for where it accepts any bytes. The stand-in checks
    // only the lead bytes' shape, which is enough for the suites' texts.
    const bool replace = errors != nullptr && std::string(errors) == "replace";
    std::string text;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        // The number of continuation bytes that the lead byte announces, or -1 for a byte that
        // cannot lead. For 0xC3 0xA9, 0xC3 >> 5 is 6, so one byte follows, and 0xA9 >> 6 is 2,
        // which marks it as a continuation.
        int follow = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        bool ok = follow >= 0 && i + follow < length;
        for (int k = 1; ok && k <= follow; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 2;
        if (!ok) {
            if (!replace) {
                SetError("UnicodeDecodeError: 'utf-8' codec can't decode");
                return nullptr;
            }
            // One replacement character for one refused byte; the next byte is then judged by
            // itself. A text cut off after 0xE2 0x82 gives two of them, since 0x82 cannot lead
            // either.
            text += "\xEF\xBF\xBD";
            continue;
        }
        text.append(bytes + i, static_cast<std::size_t>(follow) + 1);
        // Skips the continuation bytes; the loop's own step skips the lead byte.
        i += follow;
    }
    return new StrObject(text);
}

PyObject* Py_VaBuildValue(const char* format, va_list values) {
    va_list copy;
    // BuildOne advances the list it is given, so it works on a copy and the caller's list stays
    // where it was.
    va_copy(copy, values);
    const char* f = format == nullptr ? "" : format;
    PyObject* result = nullptr;
    // Several items at the top level make a tuple; none makes None.
    std::vector<PyObject*> items;
    bool failed = false;
    while (*f != '\0') {
        PyObject* item = BuildOne(f, copy);
        if (item == nullptr) {
            failed = true;
            break;
        }
        items.push_back(item);
    }
    va_end(copy);
    if (failed) {
        for (PyObject* item : items) Py_DecRef(item);
        return nullptr;
    }
    if (items.empty()) return NewNone();
    // A single item is returned bare: "i" gives an int, while "(i)" gives a tuple of one, because
    // the parentheses already built it, and "ii" gives a tuple of two.
    if (items.size() == 1) return items[0];
    TupleObject* tuple = new TupleObject();
    // The references move to the tuple with the pointers, so nothing is incremented or released
    // here.
    tuple->items = items;
    result = tuple;
    return result;
}

// The arguments are borrowed and may be null, as in RunExitFunctions. The result is a new
// reference, or null with an error set.
PyObject* PyObject_CallObject(PyObject* callable, PyObject* args) {
    CallableObject* c = dynamic_cast<CallableObject*>(callable);
    if (c == nullptr) {
        SetError(&g_typeError, "object is not callable");
        return nullptr;
    }
    if (!PyGILState_Check()) std::abort();  // called without the lock
    return c->call(args);
}

PyObject* PyObject_CallMethod(PyObject* object, const char* name, const char* format, ...) {
    ModuleObject* module = dynamic_cast<ModuleObject*>(object);
    if (module == nullptr || module->name != "atexit" || std::string(name) != "register" ||
        std::string(format) != "O") {
        SetError("AttributeError: the stand-in knows only atexit.register(function)");
        return nullptr;
    }
    va_list values;
    va_start(values, format);
    PyObject* function = va_arg(values, PyObject*);
    va_end(values);
    // Two references are taken: this one for g_exitFunctions, released in Stop, and a second one
    // for the caller as the result.
    Py_IncRef(function);
    g_exitFunctions.push_back(function);
    Py_IncRef(function);
    return function;
}

PyObject* PyImport_ImportModule(const char* name) {
    if (name == nullptr || std::string(name) != "atexit") {
        SetError("ModuleNotFoundError: the stand-in has only atexit");
        return nullptr;
    }
    ModuleObject* module = new ModuleObject();
    module->name = name;
    return module;
}

PyObject* PyCFunction_New(PyMethodDef* definition, PyObject* self) {
    CallableObject* function = new CallableObject();
    // Both pointers are captured as they are, without a reference to self, so the definition and
    // self must outlive the function. The arguments of the call are dropped and the method
    // receives null.
    function->call = [definition, self](PyObject*) { return definition->ml_meth(self, nullptr); };
    return function;
}

PyObject* PyObject_GetAttrString(PyObject*, const char* name) {
    SetError(std::string("AttributeError: the stand-in has no attribute ") + (name != nullptr ? name : ""));
    return nullptr;
}

PyObject* PyTuple_New(Py_ssize_t size) {
    TupleObject* tuple = new TupleObject();
    // Every slot holds a reference to None from the start, so the destructor finds no null item.
    for (Py_ssize_t i = 0; i < size; ++i) tuple->items.push_back(NewNone());
    return tuple;
}

PyObject* Py_BuildValue(const char* format, ...) {
    va_list values;
    va_start(values, format);
    PyObject* built = Py_VaBuildValue(format, values);
    va_end(values);
    return built;
}

PyObject* PyObject_Call(PyObject* callable, PyObject* args, PyObject* kwargs) {
    if (kwargs != nullptr) {
        SetError(&g_typeError, "the stand-in's callables take no keywords");
        return nullptr;
    }
    return PyObject_CallObject(callable, args);
}

PyObject* PyObject_CallFunctionObjArgs(PyObject* callable, ...) {
    TupleObject* args = new TupleObject();
    va_list values;
    va_start(values, callable);
    // The list must end with a null pointer, which stops the loop.
    for (PyObject* item = va_arg(values, PyObject*); item != nullptr; item = va_arg(values, PyObject*)) {
        Py_IncRef(item);
        args->items.push_back(item);
    }
    va_end(values);
    PyObject* result = PyObject_CallObject(callable, args);
    Py_DecRef(args);
    return result;
}

int PyLong_Check(PyObject* object) { return dynamic_cast<IntObject*>(object) != nullptr ? 1 : 0; }

unsigned long PyLong_AsUnsignedLong(PyObject* object) {
    IntObject* number = dynamic_cast<IntObject*>(object);
    // An object that is not an int gives 0 and sets no error, so PyLong_Check is what tells it
    // from a real 0.
    return number != nullptr ? static_cast<unsigned long>(number->value) : 0;
}

PyObject* PySys_GetObject(const char*) { return nullptr; }

int PySys_SetObject(const char*, PyObject*) { return 0; }

void PySys_WriteStderr(const char* format, ...) {
    va_list values;
    va_start(values, format);
    std::vfprintf(stderr, format, values);
    va_end(values);
}

int PyErr_GivenExceptionMatches(PyObject* given, PyObject* type) { return given != nullptr && given == type ? 1 : 0; }

int PyErr_CheckSignals() { return 0; }

unsigned long PyThread_get_thread_ident() {
    return static_cast<unsigned long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

PyObject* const PyExc_RuntimeError = &g_runtimeError;
PyObject* const PyExc_SystemExit = &g_systemExit;

PyObject* PyErr_Occurred() { return t_errorType; }

int PyErr_ExceptionMatches(PyObject* type) { return t_errorType != nullptr && t_errorType == type ? 1 : 0; }

void PyErr_Print() {
    if (t_errorType == nullptr) return;
    PyObject* type = t_errorType;
    const std::string text = t_error;
    // Type and text are copied first, because this clears them. The error is gone from the thread
    // before anything is printed.
    PyErr_Clear();
    PrintError(type, text);
    // SystemExit ends the whole process with code 3, so a test whose callable raises it goes on
    // only if the error is shown by another way, such as PyErr_Display.
    if (type == &g_systemExit) std::exit(3);
}

void PyErr_Clear() {
    t_errorType = nullptr;
    t_error.clear();
}

// Hands the error over and leaves the thread without one. The caller owns the type and value
// references; with no error set, all three pointers become null.
void PyErr_Fetch(PyObject** type, PyObject** value, PyObject** traceback) {
    *type = t_errorType;
    Py_XINCREF(*type);
    *value = t_errorType != nullptr ? new StrObject(t_error) : nullptr;
    *traceback = nullptr;
    PyErr_Clear();
}

void PyErr_NormalizeException(PyObject**, PyObject**, PyObject**) {}

int PyException_SetTraceback(PyObject*, PyObject*) { return 0; }

void PyErr_Display(PyObject* type, PyObject* value, PyObject*) {
    StrObject* text = dynamic_cast<StrObject*>(value);
    PrintError(type, text != nullptr ? text->text : std::string());
}

int Py_IsInitialized() { return g_initialized.load() ? 1 : 0; }

// The stand-in has one interpreter for the life of the process; its
// dictionary is never freed.
PyInterpreterState* PyInterpreterState_Get() {
    static char interpreter;
    return reinterpret_cast<PyInterpreterState*>(&interpreter);
}

// The reference is borrowed: the dictionary keeps a single count for the whole process, and a
// release by the caller would delete it.
PyObject* PyInterpreterState_GetDict(PyInterpreterState*) {
    static PyObject* dict = PyDict_New();
    return dict;
}

PyThreadState* PyGILState_GetThisThreadState() { return ThisThreadState(); }

int PyGILState_Check() { return ThisThreadState() != nullptr && t_state->holdsLock ? 1 : 0; }

PyThreadState* _PyThreadState_UncheckedGet() { return PyGILState_Check() ? ThisThreadState() : nullptr; }

PyThreadState* PyEval_SaveThread() {
    PyThreadState* state = t_state;
    if (state == nullptr || !state->holdsLock) std::abort();  // must hold the lock
    // Cleared while the lock is still held, so the flag never claims a lock that another thread
    // may already have.
    state->holdsLock = false;
    g_lock.unlock();
    return state;
}

void PyEval_RestoreThread(PyThreadState* state) {
    // Only the thread that saved the state may restore it. A state that Stop marked as freed fails
    // this test too, because ThisThreadState then gives null.
    if (state == nullptr || state != ThisThreadState() || state->holdsLock) std::abort();
    g_lock.lock();
    state->holdsLock = true;
}

// The result tells the matching Release whether to unlock. A first call on a library thread
// returns UNLOCKED, a nested one returns LOCKED, and only the outer Release lets the lock go.
PyGILState_STATE PyGILState_Ensure() {
    if (ThisThreadState() == nullptr) {
        t_state = new PyThreadState();
        t_state->madeByEnsure = true;
        ++g_threadStates;
        std::lock_guard<std::mutex> lock(g_madeMutex);
        g_made.push_back(t_state);
    }
    ++t_state->ensureDepth;
    if (t_state->holdsLock) return PyGILState_LOCKED;
    g_lock.lock();
    t_state->holdsLock = true;
    return PyGILState_UNLOCKED;
}

void PyGILState_Release(PyGILState_STATE state) {
    PyThreadState* ts = t_state;
    if (ts == nullptr || !ts->holdsLock || ts->ensureDepth == 0) std::abort();
    --ts->ensureDepth;
    if (state == PyGILState_UNLOCKED) {
        ts->holdsLock = false;
        g_lock.unlock();
    }
    if (ts->ensureDepth == 0 && ts->madeByEnsure) {
        // The outermost Release must carry the UNLOCKED of the first Ensure; otherwise the state
        // would be deleted with the lock still taken.
        if (ts->holdsLock) std::abort();
        {
            std::lock_guard<std::mutex> lock(g_madeMutex);
            g_made.erase(std::find(g_made.begin(), g_made.end(), ts));
        }
        delete ts;
        t_state = nullptr;
        --g_threadStates;
    }
}

namespace pystandin {

void Start() {
    // A thread starts the interpreter once and must call Stop before it starts it again.
    if (ThisThreadState() != nullptr) std::abort();
    t_state = new PyThreadState();
    ++g_threadStates;
    g_lock.lock();
    t_state->holdsLock = true;
    g_initialized = true;
}

void Stop() {
    PyThreadState* ts = t_state;
    if (ts == nullptr || !ts->holdsLock) std::abort();
    // The functions are released, not run; a test that wants them to run calls RunExitFunctions
    // before Stop.
    for (PyObject* function : g_exitFunctions) Py_DecRef(function);
    g_exitFunctions.clear();
    g_initialized = false;
    ts->holdsLock = false;
    g_lock.unlock();
    delete ts;
    t_state = nullptr;
    --g_threadStates;
    std::lock_guard<std::mutex> lock(g_madeMutex);
    for (PyThreadState* left : g_made) {
        // Marked rather than deleted, because the owning thread's t_state still points here and
        // ThisThreadState reads this flag through it.
        left->freed = true;
        --g_threadStates;
    }
    g_made.clear();
}

PyObject* NewCallable(std::function<void(const std::vector<long>& args)> body, PyObject* raise) {
    CallableObject* callable = new CallableObject();
    // The type to raise is captured without a reference. Items that are not ints are left out, so
    // a call with the tuple (1001) passes {1001} and a call without a tuple passes an empty list.
    callable->call = [body, raise](PyObject* args) -> PyObject* {
        std::vector<long> ints;
        if (TupleObject* tuple = dynamic_cast<TupleObject*>(args)) {
            for (PyObject* item : tuple->items)
                if (IntObject* number = dynamic_cast<IntObject*>(item)) ints.push_back(number->value);
        }
        // Runs before the error is set, so a callable that raises has still recorded its call.
        body(ints);
        if (raise != nullptr) {
            SetError(raise, "raised by the test's callable");
            return nullptr;
        }
        return NewNone();
    };
    return callable;
}

bool IsNone(PyObject* object) { return object == &g_none; }
bool IsDict(PyObject* object) { return dynamic_cast<DictObject*>(object) != nullptr; }

std::size_t DictSize(PyObject* object) {
    DictObject* d = dynamic_cast<DictObject*>(object);
    return d == nullptr ? 0 : d->items.size();
}

std::string Text(PyObject* object) {
    StrObject* s = dynamic_cast<StrObject*>(object);
    return s == nullptr ? std::string("<none>") : s->text;
}

std::string DictText(PyObject* dict, const char* key) {
    DictObject* d = dynamic_cast<DictObject*>(dict);
    if (d == nullptr) return "<none>";
    auto found = d->items.find(key);
    return found == d->items.end() ? std::string("<none>") : Text(found->second);
}

long LiveObjects() { return g_live.load(); }
long ThreadStates() { return g_threadStates.load(); }
long PrintedErrors() { return g_printed.load(); }
bool HoldsLock() { return PyGILState_Check() != 0; }

void RunExitFunctions() {
    // A copy, because a function that registers another one would grow g_exitFunctions during the
    // loop. The interpreter lock must be held, or PyObject_CallObject aborts.
    std::vector<PyObject*> functions = g_exitFunctions;
    for (PyObject* function : functions) {
        PyObject* result = PyObject_CallObject(function, nullptr);
        if (result == nullptr) PyErr_Print();
        Py_XDECREF(result);
    }
}

}  // namespace pystandin
