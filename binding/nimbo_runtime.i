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

// The integer constants: each an int made from its 32-bit value read as
// signed, also where C long is 64 bits wide.
%define %nimbo_constant(NAME, VALUE)
%constant long NAME = VALUE;
%enddef

%typemap(constcode, noblock=1) long {
  SWIG_Python_SetConstant(d, "$symname", PyLong_FromLong(static_cast<long>(static_cast<std::int32_t>($value))));
}
