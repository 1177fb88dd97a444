// The proxy module's methods and free functions without a Python frame of
// their own.
//
// SWIG writes each of them as a def whose body passes its parameters, in
// order, to the flat function: `return _PyNimboWrapper.PyNimboWrapper_X(self,
// a, b)` (`(self, *args)` for a def that takes *args). A method object holds
// that def and its flat function. A call that brings no keywords and as many
// positional arguments as the def takes (the missing ones filled from its
// defaults, any number more for *args) goes straight to the flat function
// with the arguments the def would pass; every other call is the def's own,
// with its messages. Everything else that users and tools see of the def is
// the def's: its name, docstring, signature (inspect and help() read the
// def's code, defaults and annotations through the method object), and its
// attributes, read and written through the method object; it binds to an
// instance as a function does, and a call through an instance needs no bound
// method (a method descriptor: `w.GetAccessToken()` calls the object with w
// first).
//
// The type is not one of the module's entries: the proxy module finds it as
// the module's attribute __proxy_method__, and %nimbo_frameless_proxy (at the
// end of PyNimboWrapper.i, after the last def) puts it to work.
// It is static, made ready when the module starts (the module lives in the
// main interpreter only).
%header %{
namespace {

struct Nimbo_ProxyMethod {
  PyObject_HEAD
  PyObject *function;  // the def
  PyObject *code;      // the def's code when the method was made
  PyObject *flat;      // the flat function the def's body calls
  Py_ssize_t argcount; // the def's positional parameters
  bool varargs;        // the def takes *args
  vectorcallfunc vectorcall;
  // The flat function's C function where it is a built-in function taking
  // one object (the class functions without further parameters), and the
  // self it is called with (the flat function holds it); null otherwise.
  PyCFunction direct;
  PyObject *direct_self;
};

// The most positional arguments that a call with defaults to fill takes the
// quick way; the defs here have at most three parameters.
const Py_ssize_t NIMBO_QUICK_ARGS = 8;

#if PY_VERSION_HEX >= 0x03090000
#define Nimbo_Vectorcall PyObject_Vectorcall
#define Nimbo_VectorcallFunction PyVectorcall_Function
#define NIMBO_TPFLAGS_HAVE_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#else
#define Nimbo_Vectorcall _PyObject_Vectorcall
#define Nimbo_VectorcallFunction _PyVectorcall_Function
#define NIMBO_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif

// The flat function called with the arguments the def would pass, the way
// the interpreter calls a built-in function of its convention where it knows
// it (one object: straight to the C function, as the interpreter's own
// specialised call does) and through its vectorcall entry otherwise; the
// interpreter checks the result where it called the method object.
bool Nimbo_IsOneObjectFunction(PyObject *flat) {
  return Py_TYPE(flat) == &PyCFunction_Type && (PyCFunction_GET_FLAGS(flat) & ~METH_COEXIST) == METH_O;
}

PyObject *Nimbo_CallFlat(PyObject *flat, PyObject *const *args, size_t nargsf) {
  if (PyVectorcall_NARGS(nargsf) == 1 && Nimbo_IsOneObjectFunction(flat)) {
    return PyCFunction_GET_FUNCTION(flat)(PyCFunction_GET_SELF(flat), args[0]);
  }
  vectorcallfunc entry = Nimbo_VectorcallFunction(flat);
  return entry ? entry(flat, args, nargsf, NULL) : Nimbo_Vectorcall(flat, args, nargsf, NULL);
}

PyTypeObject Nimbo_ProxyMethodType = {PyVarObject_HEAD_INIT(NULL, 0)};

Nimbo_ProxyMethod *Nimbo_AsProxyMethod(PyObject *object) {
  return reinterpret_cast<Nimbo_ProxyMethod *>(object);
}

PyObject *Nimbo_ProxyMethodCall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  Nimbo_ProxyMethod *method = Nimbo_AsProxyMethod(callable);
  if (!method->function) {
    PyErr_SetString(PyExc_ReferenceError, "the method's function is gone");
    return NULL;
  }
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  bool quick = (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) && PyFunction_GET_CODE(method->function) == method->code;
  if (quick && (nargs == method->argcount || (nargs > method->argcount && method->varargs))) {
    if (nargs == 1 && method->direct) return method->direct(method->direct_self, args[0]);
    return Nimbo_CallFlat(method->flat, args, nargsf);
  }
  PyObject *defaults = quick && nargs < method->argcount ? PyFunction_GET_DEFAULTS(method->function) : 0;
  if (defaults && PyTuple_Check(defaults) && method->argcount - nargs <= PyTuple_GET_SIZE(defaults) &&
      method->argcount <= NIMBO_QUICK_ARGS) {
    // The def's own filling: the last parameters take the last defaults.
    // The tuple is held for the call, whatever the call does to the def.
    PyObject *stack[NIMBO_QUICK_ARGS + 1];
    Py_ssize_t first = PyTuple_GET_SIZE(defaults) - method->argcount;
    for (Py_ssize_t i = 0; i < method->argcount; ++i) {
      stack[i + 1] = i < nargs ? args[i] : PyTuple_GET_ITEM(defaults, first + i);
    }
    Py_INCREF(defaults);
    PyObject *result =
        Nimbo_CallFlat(method->flat, stack + 1, static_cast<size_t>(method->argcount) | PY_VECTORCALL_ARGUMENTS_OFFSET);
    Py_DECREF(defaults);
    return result;
  }
  return Nimbo_Vectorcall(method->function, args, nargsf, kwnames);
}

// ProxyMethod(function, flat): the def must take its arguments by position
// only as far as the quick way goes (no keyword-only parameters, no **).
PyObject *Nimbo_ProxyMethodNew(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  PyObject *function = 0;
  PyObject *flat = 0;
  if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
    PyErr_SetString(PyExc_TypeError, "proxy_method() takes no keyword arguments");
    return NULL;
  }
  if (!PyArg_UnpackTuple(args, "proxy_method", 2, 2, &function, &flat)) return NULL;
  if (!PyFunction_Check(function) || !PyCallable_Check(flat)) {
    PyErr_SetString(PyExc_TypeError, "proxy_method() takes a function and the callable its body calls");
    return NULL;
  }
  PyCodeObject *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(function));
  if (code->co_kwonlyargcount != 0 || (code->co_flags & CO_VARKEYWORDS)) {
    PyErr_SetString(PyExc_TypeError, "proxy_method() takes a function without keyword-only parameters or **");
    return NULL;
  }
  Nimbo_ProxyMethod *method = PyObject_GC_New(Nimbo_ProxyMethod, type);
  if (!method) return NULL;
  Py_INCREF(function);
  method->function = function;
  Py_INCREF(reinterpret_cast<PyObject *>(code));
  method->code = reinterpret_cast<PyObject *>(code);
  Py_INCREF(flat);
  method->flat = flat;
  method->argcount = code->co_argcount;
  method->varargs = (code->co_flags & CO_VARARGS) != 0;
  method->vectorcall = Nimbo_ProxyMethodCall;
  method->direct = Nimbo_IsOneObjectFunction(flat) ? PyCFunction_GET_FUNCTION(flat) : 0;
  method->direct_self = method->direct ? PyCFunction_GET_SELF(flat) : 0;
  PyObject_GC_Track(reinterpret_cast<PyObject *>(method));
  return reinterpret_cast<PyObject *>(method);
}

int Nimbo_ProxyMethodTraverse(PyObject *self, visitproc visit, void *arg) {
  Nimbo_ProxyMethod *method = Nimbo_AsProxyMethod(self);
  Py_VISIT(method->function);
  Py_VISIT(method->code);
  Py_VISIT(method->flat);
  return 0;
}

int Nimbo_ProxyMethodClear(PyObject *self) {
  Nimbo_ProxyMethod *method = Nimbo_AsProxyMethod(self);
  Py_CLEAR(method->function);
  Py_CLEAR(method->code);
  Py_CLEAR(method->flat);
  return 0;
}

void Nimbo_ProxyMethodDealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  Nimbo_ProxyMethodClear(self);
  PyObject_GC_Del(self);
}

// A cleared method (only while a cycle is being collected) answers as a def
// that is gone.
PyObject *Nimbo_ProxyMethodFunction(PyObject *self) {
  PyObject *function = Nimbo_AsProxyMethod(self)->function;
  if (!function) PyErr_SetString(PyExc_ReferenceError, "the method's function is gone");
  return function;
}

// As a function: through an instance a bound method, through the class the
// method itself.
PyObject *Nimbo_ProxyMethodGet(PyObject *self, PyObject *instance, PyObject *owner) {
  if (!instance || instance == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, instance);
}

// The def's attributes: the method object's own slots first (calling,
// binding, representation), then the def's.
PyObject *Nimbo_ProxyMethodGetAttr(PyObject *self, PyObject *name) {
  PyObject *found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyObject *function = Nimbo_ProxyMethodFunction(self);
  if (!function) return NULL;
  PyErr_Clear();
  return PyObject_GetAttr(function, name);
}

// Every attribute written is the def's (the getters below only read).
int Nimbo_ProxyMethodSetAttr(PyObject *self, PyObject *name, PyObject *value) {
  PyObject *function = Nimbo_ProxyMethodFunction(self);
  return function ? PyObject_SetAttr(function, name, value) : -1;
}

// The attributes that the method object's type (or object) would answer
// itself, answered by the def; its class too, so that isinstance() and
// inspect take the method object for the function it stands for (help()
// describes it as the def, and tools that read a function's attributes find
// them). The interpreter itself goes by the object's real type.
PyObject *Nimbo_ProxyMethodGetFunctionAttr(PyObject *self, void *name) {
  PyObject *function = Nimbo_ProxyMethodFunction(self);
  return function ? PyObject_GetAttrString(function, static_cast<const char *>(name)) : NULL;
}

PyObject *Nimbo_ProxyMethodRepr(PyObject *self) {
  PyObject *function = Nimbo_ProxyMethodFunction(self);
  if (!function) return NULL;
  PyObject *qualname = PyObject_GetAttrString(function, "__qualname__");
  if (!qualname) return NULL;
  PyObject *text = PyUnicode_FromFormat("<function %S at %p>", qualname, self);
  Py_DECREF(qualname);
  return text;
}

// Pickled and copied as the def is: by its qualified name.
PyObject *Nimbo_ProxyMethodReduce(PyObject *self, PyObject *unused) {
  PyObject *function = Nimbo_ProxyMethodFunction(self);
  return function ? PyObject_GetAttrString(function, "__qualname__") : NULL;
}

PyMethodDef Nimbo_ProxyMethodMethods[] = {
  {"__reduce__", Nimbo_ProxyMethodReduce, METH_NOARGS, NULL},
  {NULL, NULL, 0, NULL}
};

PyObject *Nimbo_ProxyMethodWrapped(PyObject *self, void *unused) {
  PyObject *function = Nimbo_ProxyMethodFunction(self);
  Py_XINCREF(function);
  return function;
}

char nimbo_wrapped_name[] = "__wrapped__";
char nimbo_class_name[] = "__class__";
char nimbo_doc_name[] = "__doc__";
char nimbo_name_name[] = "__name__";
char nimbo_qualname_name[] = "__qualname__";
char nimbo_module_name[] = "__module__";

PyGetSetDef Nimbo_ProxyMethodGetSet[] = {
  {nimbo_class_name, Nimbo_ProxyMethodGetFunctionAttr, NULL, NULL, nimbo_class_name},
  {nimbo_doc_name, Nimbo_ProxyMethodGetFunctionAttr, NULL, NULL, nimbo_doc_name},
  {nimbo_name_name, Nimbo_ProxyMethodGetFunctionAttr, NULL, NULL, nimbo_name_name},
  {nimbo_qualname_name, Nimbo_ProxyMethodGetFunctionAttr, NULL, NULL, nimbo_qualname_name},
  {nimbo_module_name, Nimbo_ProxyMethodGetFunctionAttr, NULL, NULL, nimbo_module_name},
  {nimbo_wrapped_name, Nimbo_ProxyMethodWrapped, NULL, NULL, NULL},
  {NULL, NULL, NULL, NULL, NULL}
};

}  // namespace

// Makes the type ready and stores it in the module's dictionary as
// __proxy_method__; false with an exception set when that fails.
SWIGINTERN bool Nimbo_InstallProxyMethodType(PyObject *dict) {
  PyTypeObject *type = &Nimbo_ProxyMethodType;
  type->tp_name = "_PyNimboWrapper.proxy_method";
  type->tp_basicsize = sizeof(Nimbo_ProxyMethod);
  type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | NIMBO_TPFLAGS_HAVE_VECTORCALL;
  type->tp_vectorcall_offset = offsetof(Nimbo_ProxyMethod, vectorcall);
  type->tp_call = PyVectorcall_Call;
  type->tp_new = Nimbo_ProxyMethodNew;
  type->tp_dealloc = Nimbo_ProxyMethodDealloc;
  type->tp_traverse = Nimbo_ProxyMethodTraverse;
  type->tp_clear = Nimbo_ProxyMethodClear;
  type->tp_descr_get = Nimbo_ProxyMethodGet;
  type->tp_getattro = Nimbo_ProxyMethodGetAttr;
  type->tp_setattro = Nimbo_ProxyMethodSetAttr;
  type->tp_repr = Nimbo_ProxyMethodRepr;
  type->tp_methods = Nimbo_ProxyMethodMethods;
  type->tp_getset = Nimbo_ProxyMethodGetSet;
  if (PyType_Ready(type) < 0) return false;
  return PyDict_SetItemString(dict, "__proxy_method__", reinterpret_cast<PyObject *>(type)) == 0;
}
%}

%init %{
  if (!Nimbo_InstallProxyMethodType(d)) return NULL;
%}

// The proxy module's last step: each def of the class and each free function
// whose body is SWIG's call of the flat function of its name
// (PyNimboWrapper_X for the method X, X for the function X) becomes a method
// object. A def of any other shape stays as it is.
%define %nimbo_frameless_proxy()
%pythoncode %{
def _swig_frameless():
    make = _PyNimboWrapper.__proxy_method__

    def replace(names, prefix, store):
        for name, function in list(names.items()):
            flat = getattr(_PyNimboWrapper, prefix + name, None)
            if (flat is not None and type(function) is type(_swig_frameless)
                    and function.__code__.co_names == ("_PyNimboWrapper", prefix + name)):
                store(name, make(function, flat))

    replace(vars(PyNimboWrapper), "PyNimboWrapper_", lambda name, method: setattr(PyNimboWrapper, name, method))
    replace(globals(), "", globals().__setitem__)


_swig_frameless()
del _swig_frameless
%}
%enddef
