// Pieces of the module around SWIG's Python runtime.

// PyNimboWrapper_swiginit(instance, pointer object). The runtime's own
// version drops a reference to a null result when the pointer object cannot
// be appended, so the module brings its own: when the instance already leads
// to a pointer object, the given one must itself be a pointer object and
// becomes that one's next pointer object, replacing an earlier next one;
// otherwise it is stored as the instance's attribute "this".
%begin %{
#define SWIG_Python_InitShadowInstance Nimbo_RuntimeInitShadowInstance
%}

%header %{
#undef SWIG_Python_InitShadowInstance
#define SWIG_Python_InitShadowInstance Nimbo_InitShadowInstance

SWIGINTERN PyObject *Nimbo_InitShadowInstance(PyObject *args) {
  PyObject *obj[2];
  if (!SWIG_Python_UnpackTuple(args, "swiginit", 2, 2, obj)) {
    return NULL;
  }
  SwigPyObject *sthis = SWIG_Python_GetSwigThis(obj[0]);
  if (sthis) {
    if (!SwigPyObject_Check(obj[1])) {
      PyErr_SetString(PyExc_TypeError, "Attempt to append a non SwigPyObject");
      return NULL;
    }
    PyObject *previous = sthis->next;
    Py_INCREF(obj[1]);
    sthis->next = obj[1];
    Py_XDECREF(previous);
  } else if (SWIG_Python_SetSwigThis(obj[0], obj[1]) != 0) {
    return NULL;
  }
  return SWIG_Py_Void();
}
%}

// PyNimboWrapper_swigregister(class). The runtime reads the destroy function
// as if it were always a built-in function, which crashes the process for a
// class whose __swig_destroy__ is a Python function or another callable. The
// module makes the class record itself: a built-in function taking one object
// (delete_PyNimboWrapper) is called with the pointer object being freed, any
// other callable with a pointer object to the same address that owns nothing.
%header %{
#undef SWIG_NewClientData
#define SWIG_NewClientData(obj) Nimbo_NewClientData(obj)

SWIGINTERN SwigPyClientData *Nimbo_NewClientData(PyObject *klass) {
  if (!klass) return 0;
  SwigPyClientData *data = static_cast<SwigPyClientData *>(malloc(sizeof(SwigPyClientData)));
  if (!data) return 0;
  data->klass = klass;
  Py_INCREF(klass);
  data->newraw = 0;
  data->newargs = 0;
  if (!PyClass_Check(klass)) {
    data->newraw = PyObject_GetAttrString(klass, "__new__");
    if (data->newraw) {
      data->newargs = PyTuple_Pack(1, klass);
      if (!data->newargs) {
        Py_DECREF(data->newraw);
        Py_DECREF(klass);
        free(data);
        return 0;
      }
    }
  }
  if (!data->newargs) {
    if (PyErr_Occurred()) PyErr_Clear();
    Py_INCREF(klass);
    data->newargs = klass;
  }
  data->destroy = PyObject_GetAttrString(klass, "__swig_destroy__");
  if (PyErr_Occurred()) {
    PyErr_Clear();
    Py_CLEAR(data->destroy);
  }
  data->delargs = data->destroy &&
                  !(PyCFunction_Check(data->destroy) && (PyCFunction_GET_FLAGS(data->destroy) & METH_O));
  data->implicitconv = 0;
  data->pytype = 0;
  return data;
}
%}

// The integer constants: each an int made from its 32-bit value read as
// signed, also where C long is 64 bits wide.
%define %nimbo_constant(NAME, VALUE)
%constant long NAME = VALUE;
%enddef

%typemap(constcode, noblock=1) long {
  SWIG_Python_SetConstant(d, "$symname", PyLong_FromLong(static_cast<long>(static_cast<std::int32_t>($value))));
}
