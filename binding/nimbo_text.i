// Text arguments.
//
// Wide text (LPCWSTR) is UTF-16 code units on every platform: a str is
// copied into a new NUL-terminated array of 16-bit units (a character
// beyond U+FFFF as a surrogate pair, a lone surrogate as one unit); a
// pointer object of type _p_wchar_t passes its address unchanged; None is a
// null address.
//
// 8-bit text (LPCSTR, CHAR const *, CHAR *) converts as SWIG's own
// conversion does: a str is copied as UTF-8 (strict: a lone surrogate is
// refused); a pointer object of type _p_char passes its address unchanged;
// None is a null address.
//
// Memory that runs out, in the encoding or in the copy, raises MemoryError
// (never the argument's TypeError, never a C++ exception into the
// interpreter); the copies of the arguments already converted are freed and
// the method is not called. A test of whether an argument converts (the
// choice between overloads) allocates nothing: it cannot run out of memory
// and leaves that to the conversion itself.
//
// %nimbo_text_not_null(TYPE NAME) refuses the null address for one named
// parameter, inside its own conversion so that arguments fail in order.

%fragment("Nimbo_NoMemory", "header") {
// After a failed call into the interpreter: SWIG_MemoryError when it ran out
// of memory, else `otherwise`; the interpreter's error is cleared, since the
// argument's own message replaces it.
SWIGINTERN int Nimbo_FailureCode(int otherwise) {
  const int code = PyErr_ExceptionMatches(PyExc_MemoryError) ? SWIG_MemoryError : otherwise;
  PyErr_Clear();
  return code;
}
}

%fragment("Nimbo_AsWideText", "header", fragment="Nimbo_NoMemory") {
#include <new>

SWIGINTERN swig_type_info *Nimbo_pwchar_descriptor(void) {
  static int init = 0;
  static swig_type_info *info = 0;
  if (!init) {
    info = SWIG_TypeQuery("_p_wchar_t");
    init = 1;
  }
  return info;
}

// With pText null it only tests whether the object converts (and leaves no
// error behind). Otherwise *pText receives the text, and *alloc tells
// whether it is a copy that the caller frees with delete[].
SWIGINTERN int Nimbo_AsWideText(PyObject *obj, WCHAR **pText, int *alloc) {
  if (alloc) *alloc = SWIG_OLDOBJ;
  if (PyUnicode_Check(obj)) {
    // Every str has UTF-16 units (a lone surrogate passes as one unit).
    if (!pText) return SWIG_OK;
    PyObject *units = PyUnicode_AsEncodedString(obj, "utf-16-le", "surrogatepass");
    if (!units) return Nimbo_FailureCode(SWIG_TypeError);
    size_t count = static_cast<size_t>(PyBytes_GET_SIZE(units)) / sizeof(WCHAR);
    WCHAR *copy = new (std::nothrow) WCHAR[count + 1];
    if (!copy) {
      Py_DECREF(units);
      return SWIG_MemoryError;
    }
    memcpy(copy, PyBytes_AS_STRING(units), count * sizeof(WCHAR));
    copy[count] = 0;
    *pText = copy;
    if (alloc) *alloc = SWIG_NEWOBJ;
    Py_DECREF(units);
    return SWIG_OK;
  }
  swig_type_info *descriptor = Nimbo_pwchar_descriptor();
  if (descriptor) {
    void *vptr = 0;
    if (SWIG_ConvertPtr(obj, &vptr, descriptor, 0) == SWIG_OK) {
      if (pText) *pText = static_cast<WCHAR *>(vptr);
      return SWIG_OK;
    }
  }
  return SWIG_TypeError;
}
}

%fragment("Nimbo_AsNarrowText", "header", fragment="Nimbo_NoMemory", fragment="SWIG_pchar_descriptor") {
#include <new>

// Whether a str encodes as strict UTF-8, that is holds no surrogate code
// point, found without allocating anything.
SWIGINTERN int Nimbo_EncodesAsUtf8(PyObject *obj) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(obj) != 0) {
    // Only a legacy str needs this, and only memory can fail it: the
    // conversion itself will tell.
    PyErr_Clear();
    return 1;
  }
#endif
  const int kind = PyUnicode_KIND(obj);
  if (kind == PyUnicode_1BYTE_KIND) return 1;
  const void *data = PyUnicode_DATA(obj);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(obj);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (ch >= 0xD800 && ch <= 0xDFFF) return 0;
  }
  return 1;
}

// With cptr null it only tests whether the object converts (and leaves no
// error behind). Otherwise *cptr receives the text, and *alloc tells
// whether it is a copy that the caller frees with delete[].
SWIGINTERN int Nimbo_AsNarrowText(PyObject *obj, char **cptr, int *alloc) {
  if (alloc) *alloc = SWIG_OLDOBJ;
  if (PyUnicode_Check(obj)) {
    if (!cptr) return Nimbo_EncodesAsUtf8(obj) ? SWIG_OK : SWIG_TypeError;
    if (!alloc) return SWIG_RuntimeError;
    PyObject *bytes = PyUnicode_AsUTF8String(obj);
    if (!bytes) return Nimbo_FailureCode(SWIG_TypeError);
    const size_t length = static_cast<size_t>(PyBytes_GET_SIZE(bytes));
    char *copy = new (std::nothrow) char[length + 1];
    if (!copy) {
      Py_DECREF(bytes);
      return SWIG_MemoryError;
    }
    memcpy(copy, PyBytes_AS_STRING(bytes), length + 1);
    *cptr = copy;
    *alloc = SWIG_NEWOBJ;
    Py_DECREF(bytes);
    return SWIG_OK;
  }
  swig_type_info *descriptor = SWIG_pchar_descriptor();
  if (descriptor) {
    void *vptr = 0;
    if (SWIG_ConvertPtr(obj, &vptr, descriptor, 0) == SWIG_OK) {
      if (cptr) *cptr = static_cast<char *>(vptr);
      return SWIG_OK;
    }
  }
  return SWIG_TypeError;
}
}

// Every 8-bit text parameter: LPCSTR, CHAR const *, CHAR *.
%typemap(in, noblock=1, fragment="Nimbo_AsNarrowText") char * (int res, char *buf = 0, int alloc = 0),
    char const * (int res, char *buf = 0, int alloc = 0) {
  res = Nimbo_AsNarrowText($input, &buf, &alloc);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(buf, $1_ltype);
}
%typemap(freearg, noblock=1, match="in") char *, char const * {
  if (alloc$argnum == SWIG_NEWOBJ) delete[] buf$argnum;
}
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_STRING, fragment="Nimbo_AsNarrowText") char *, char const * {
  $1 = SWIG_CheckState(Nimbo_AsNarrowText($input, 0, 0));
}

%typemap(in, noblock=1, fragment="Nimbo_AsWideText") LPCWSTR (int res, WCHAR *buf = 0, int alloc = 0) {
  res = Nimbo_AsWideText($input, &buf, &alloc);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = buf;
}
%typemap(freearg, noblock=1, match="in") LPCWSTR {
  if (alloc$argnum == SWIG_NEWOBJ) delete[] buf$argnum;
}
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_UNISTRING, fragment="Nimbo_AsWideText") LPCWSTR {
  $1 = SWIG_CheckState(Nimbo_AsWideText($input, 0, 0));
}

// One named parameter whose null address is refused.
%define %nimbo_wide_not_null(NAME)
%typemap(in, noblock=1, fragment="Nimbo_AsWideText") LPCWSTR NAME (int res, WCHAR *buf = 0, int alloc = 0) {
  res = Nimbo_AsWideText($input, &buf, &alloc);
  if (SWIG_IsOK(res) && !buf) res = SWIG_TypeError;
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = buf;
}
%typemap(freearg, noblock=1) LPCWSTR NAME {
  if (alloc$argnum == SWIG_NEWOBJ) delete[] buf$argnum;
}
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_UNISTRING, fragment="Nimbo_AsWideText") LPCWSTR NAME {
  $1 = $input != Py_None && SWIG_CheckState(Nimbo_AsWideText($input, 0, 0));
}
%enddef

%define %nimbo_text_not_null(TYPE, NAME)
%typemap(in, noblock=1, fragment="Nimbo_AsNarrowText") TYPE NAME (int res, char *buf = 0, int alloc = 0) {
  res = Nimbo_AsNarrowText($input, &buf, &alloc);
  if (SWIG_IsOK(res) && !buf) res = SWIG_TypeError;
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(buf, $1_ltype);
}
%typemap(freearg, noblock=1) TYPE NAME {
  if (alloc$argnum == SWIG_NEWOBJ) delete[] buf$argnum;
}
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_STRING, fragment="Nimbo_AsNarrowText") TYPE NAME {
  $1 = $input != Py_None && SWIG_CheckState(Nimbo_AsNarrowText($input, 0, 0));
}
%enddef
