// Pieces of the module around SWIG's Python runtime.

// PyNimboWrapper_swiginit(instance, pointer object). The runtime's own
// version drops a reference to a null result when the pointer object cannot
// be appended, so the module brings its own: when the instance already leads
// to a pointer object, the given one must itself be a pointer object and
// becomes that one's next pointer object, replacing an earlier next one;
// otherwise it is stored as the instance's attribute "this".
//
// Neither may close a loop. A chain of next pointer objects that leads back
// to itself makes the runtime's representation recurse until the stack runs
// out and its argument conversion walk it for ever with the interpreter
// lock held; a "this" that leads back to the instance makes every lookup of
// the instance's pointer object recurse the same way. Such a call is
// refused with a TypeError and changes nothing.
%begin %{
#define SWIG_Python_InitShadowInstance Nimbo_RuntimeInitShadowInstance
%}

%header %{
#undef SWIG_Python_InitShadowInstance
#define SWIG_Python_InitShadowInstance Nimbo_InitShadowInstance

// How far a lookup of "this" is followed before the chain counts as one
// without an end. Real chains are one or two steps long.
#define NIMBO_THIS_DEPTH 64

// Whether the next chain that starts at `start` passes `target` or never
// ends (it runs into a loop of its own). Two walkers at different speeds
// find a loop without keeping a list of what they passed.
SWIGINTERN SwigPyObject *Nimbo_NextOf(SwigPyObject *object) {
  PyObject *next = object->next;
  return next && SwigPyObject_Check(next) ? reinterpret_cast<SwigPyObject *>(next) : 0;
}

SWIGINTERN int Nimbo_NextChainCloses(SwigPyObject *start, SwigPyObject *target) {
  SwigPyObject *slow = start;
  SwigPyObject *fast = start;
  while (fast) {
    if (fast == target) return 1;
    fast = Nimbo_NextOf(fast);
    if (!fast) return 0;
    if (fast == target) return 1;
    fast = Nimbo_NextOf(fast);
    slow = Nimbo_NextOf(slow);
    if (fast && fast == slow) return 1;
  }
  return 0;
}

// The object that the runtime's lookup of a pointer object goes on to from
// `object` (a new reference), or null where the lookup ends: the entry
// "this" of the instance's dictionary, the referent of a weak proxy, or the
// attribute "this".
SWIGINTERN PyObject *Nimbo_ThisStep(PyObject *object) {
  PyObject **dictptr = _PyObject_GetDictPtr(object);
  if (dictptr) {
    PyObject *found = *dictptr ? PyDict_GetItem(*dictptr, SWIG_This()) : 0;
    Py_XINCREF(found);
    return found;
  }
  if (PyWeakref_CheckProxy(object)) {
    PyObject *referent = PyWeakref_GET_OBJECT(object);
    Py_XINCREF(referent);
    return referent;
  }
  PyObject *found = PyObject_GetAttr(object, SWIG_This());
  if (!found && PyErr_Occurred()) PyErr_Clear();
  return found;
}

// Whether the lookup that starts at `start` passes `target` or has no end
// within NIMBO_THIS_DEPTH steps.
SWIGINTERN int Nimbo_ThisChainCloses(PyObject *start, PyObject *target) {
  PyObject *current = start;
  Py_INCREF(current);
  for (int step = 0; step < NIMBO_THIS_DEPTH; ++step) {
    if (current == target) {
      Py_DECREF(current);
      return 1;
    }
    if (SwigPyObject_Check(current)) {
      Py_DECREF(current);
      return 0;
    }
    PyObject *next = Nimbo_ThisStep(current);
    Py_DECREF(current);
    if (!next) return 0;
    current = next;
  }
  Py_DECREF(current);
  return 1;
}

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
    if (Nimbo_NextChainCloses(reinterpret_cast<SwigPyObject *>(obj[1]), sthis)) {
      PyErr_SetString(PyExc_TypeError, "Attempt to append a SwigPyObject that leads back to itself");
      return NULL;
    }
    PyObject *previous = sthis->next;
    Py_INCREF(obj[1]);
    sthis->next = obj[1];
    Py_XDECREF(previous);
  } else {
    if (Nimbo_ThisChainCloses(obj[1], obj[0])) {
      PyErr_SetString(PyExc_TypeError, "Attempt to set a this that leads back to the instance");
      return NULL;
    }
    if (SWIG_Python_SetSwigThis(obj[0], obj[1]) != 0) {
      return NULL;
    }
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

// Finding the pointer object of a proxy instance (argument 1 of every class
// function, on every call). The runtime's lookup asks for the attribute
// "this" with its own name object, but the instance's dictionary holds the
// interpreter's interned "this" (an attribute assignment interns its name),
// so every lookup compared the key character by character; the runtime's
// name is made the interned one when the module starts. The lookup below
// then gives what SWIG_Python_GetSwigThis gives, in fewer steps: for a type
// with the generic attribute lookup (no __getattribute__ or __getattr__ of
// its own, as a proxy class has) PyObject_GetAttr is PyObject_GenericGetAttr,
// and the test for a pointer object of another module (its type's name) is
// made only when the instance has no "this", as such an object never has
// one. A "this" that is not a pointer object is followed by the runtime.
//
// What the generic lookup does is done directly: when the class and its
// bases have no attribute "this" at all (no descriptor that would come
// first, no value to fall back to), the generic lookup's answer is the
// instance dictionary's entry, read here with the interned name's stored
// hash. The dictionary is the one the runtime's own lookup reads
// (_PyObject_GetDictPtr); from 3.11, where the attributes may live in the
// object itself, that makes the dictionary once, which then shares them,
// as the runtime's lookup in PyNimboWrapper_swiginit already did for every
// proxy instance.
%header %{
SWIGINTERN void Nimbo_InternThisName(void) {
  SWIG_This();
  PyUnicode_InternInPlace(&Swig_This_global);
}

// This module's pointer object type, set when the module starts; until
// then (null) every lookup takes the runtime's test.
SWIGINTERN PyTypeObject *Nimbo_PointerObjectType = 0;

SWIGINTERN int Nimbo_IsPointerObject(PyObject *obj) {
  return (Nimbo_PointerObjectType && Py_TYPE(obj) == Nimbo_PointerObjectType) || SwigPyObject_Check(obj);
}

// PyObject_GenericGetAttr(obj, "this") as a borrowed reference (the
// instance holds it, as the runtime's lookup assumes), or null, with no
// error left set, where that raises.
SWIGINTERN PyObject *Nimbo_GenericThis(PyObject *obj) {
  PyObject *name = SWIG_This();
  PyTypeObject *type = Py_TYPE(obj);
  Py_hash_t hash = reinterpret_cast<PyASCIIObject *>(name)->hash;
  if (hash != -1 && !_PyType_Lookup(type, name)) {
    // No dictionary where the instance has a place for one: no "this".
    // An error on the way (a dictionary that could not be made, a key that
    // could not be compared) leaves the answer to the generic lookup.
    PyObject **dictptr = 0;
#if PY_VERSION_HEX < 0x030B0000
    // A fixed offset, as the runtime computes it; the dictionary of a
    // variable-sized object lies after its items.
    Py_ssize_t offset = type->tp_dictoffset;
    if (offset > 0) dictptr = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
#endif
    if (!dictptr) dictptr = _PyObject_GetDictPtr(obj);
    PyObject *dict = dictptr ? *dictptr : 0;
    PyObject *found = dict ? _PyDict_GetItem_KnownHash(dict, name, hash) : 0;
    if (found) return found;
    if (!PyErr_Occurred()) {
      if (dictptr) return 0;
    } else {
      PyErr_Clear();
    }
  }
  PyObject *found = PyObject_GenericGetAttr(obj, name);
  if (!found) {
    PyErr_Clear();
    return 0;
  }
  Py_DECREF(found);
  return found;
}

SWIGINTERN SwigPyObject *Nimbo_GetSwigThis(PyObject *obj) {
  PyTypeObject *type = Py_TYPE(obj);
  if (type == Nimbo_PointerObjectType || type == SwigPyObject_type()) return reinterpret_cast<SwigPyObject *>(obj);
  if (type->tp_getattro != PyObject_GenericGetAttr) return SWIG_Python_GetSwigThis(obj);
  PyObject *found = Nimbo_GenericThis(obj);
  if (!found) return SwigPyObject_Check(obj) ? reinterpret_cast<SwigPyObject *>(obj) : 0;
  return Nimbo_IsPointerObject(found) ? reinterpret_cast<SwigPyObject *>(found) : SWIG_Python_GetSwigThis(found);
}

// SWIG_ConvertPtr for argument 1 of a class function. Without flags, a
// pointer object of this module that holds the type asked for gives its
// address as the runtime would (no cast, no ownership change); anything
// else is the runtime's.
SWIGINTERN int Nimbo_ConvertSelf(PyObject *obj, void **ptr, swig_type_info *type, int flags) {
  SwigPyObject *found = Nimbo_GetSwigThis(obj);
  if (found && flags == 0 && Py_TYPE(found) == Nimbo_PointerObjectType && found->ty == type) {
    *ptr = found->ptr;
    return SWIG_OK;
  }
  return SWIG_ConvertPtr(found ? reinterpret_cast<PyObject *>(found) : obj, ptr, type, flags);
}
%}

%init %{
  Nimbo_InternThisName();
  Nimbo_PointerObjectType = SwigPyObject_type();
%}
