// Text arguments.
//
// Wide text (LPCWSTR) is UTF-16 code units on every platform: a str is
// copied into a new NUL-terminated array of 16-bit units (a character
// beyond U+FFFF as a surrogate pair, a lone surrogate as one unit); a
// pointer object of type _p_wchar_t passes its address unchanged; None is a
// null address.
//
// 8-bit text (LPCSTR, CHAR const *, CHAR *) is SWIG's own conversion: a str
// is copied as UTF-8 (strict: a lone surrogate is refused); a pointer object
// of type _p_char passes its address unchanged; None is a null address.
//
// %nimbo_text_not_null(TYPE NAME) refuses the null address for one named
// parameter, inside its own conversion so that arguments fail in order.

%fragment("Nimbo_AsWideText", "header") {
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
    PyObject *units = PyUnicode_AsEncodedString(obj, "utf-16-le", "surrogatepass");
    if (!units) {
      PyErr_Clear();
      return SWIG_TypeError;
    }
    if (pText) {
      size_t count = static_cast<size_t>(PyBytes_GET_SIZE(units)) / sizeof(WCHAR);
      WCHAR *copy = new (std::nothrow) WCHAR[count + 1]();
      if (!copy) {
        Py_DECREF(units);
        return SWIG_MemoryError;
      }
      memcpy(copy, PyBytes_AS_STRING(units), count * sizeof(WCHAR));
      copy[count] = 0;
      *pText = copy;
      if (alloc) *alloc = SWIG_NEWOBJ;
    }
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
%typemap(in, noblock=1, fragment="SWIG_AsCharPtrAndSize") TYPE NAME (int res, char *buf = 0, int alloc = 0) {
  res = SWIG_AsCharPtrAndSize($input, &buf, NULL, &alloc);
  if (SWIG_IsOK(res) && !buf) res = SWIG_TypeError;
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(buf, $1_ltype);
}
%typemap(freearg, noblock=1) TYPE NAME {
  if (alloc$argnum == SWIG_NEWOBJ) delete[] buf$argnum;
}
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_STRING, fragment="SWIG_AsCharPtrAndSize") TYPE NAME {
  $1 = $input != Py_None && SWIG_CheckState(SWIG_AsCharPtrAndSize($input, 0, NULL, 0));
}
%enddef
