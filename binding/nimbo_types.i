// The type declarations that SWIG works with. They are seen by SWIG only;
// the C++ compiler gets the real types from platform/types.h. They decide
// the type names in messages and docstrings and the pointer types of the
// module's type table.

typedef char CHAR;
typedef char TCHAR;
typedef char int8;
typedef const CHAR *LPCSTR;

// The wide character. SWIG names it wchar_t (pointer type _p_wchar_t); the
// C++ type is the platform's 16-bit WCHAR, and the typemaps of
// nimbo_text.i never touch SWIG's own wchar_t conversions.
typedef wchar_t WCHAR;
typedef const WCHAR *LPCWSTR;

typedef double DOUBLE;
typedef float FLOAT;

typedef int BOOL;
typedef int INT;
typedef int int32;
typedef int INT_PTR;

// NimboResult is the platform's 32-bit long.
typedef long NimboResult;
typedef long LONG_PTR;
typedef long LONG;
typedef long HRESULT;
typedef long LRESULT;
typedef long LPARAM;

typedef long long int64;
typedef long long LONGLONG;

typedef unsigned char uint8;
typedef unsigned char BYTE;

typedef unsigned int uint32;
typedef unsigned int UINT;
typedef unsigned int uint;
typedef unsigned int UINT_PTR;
typedef unsigned int WPARAM;

typedef unsigned long DWORD;
typedef unsigned long ULONG_PTR;
typedef unsigned long ulong;
typedef unsigned long ULONG;

typedef unsigned long long uint64;
typedef unsigned long long ULONGLONG;

typedef unsigned short WORD;

// ENIMBOACTION_CODE stays undeclared: SWIG treats it as an opaque type that
// travels only as a pointer object of type _p_ENIMBOACTION_CODE.

// Every pointer type of the table, whether a wrapper uses it or not.
%types(ENIMBOACTION_CODE *, PyNimboWrapper *, CHAR *, DOUBLE *, FLOAT *, BOOL *, NimboResult *,
       int64 *, uint8 *, UINT *, DWORD *, uint64 *, WORD *, WCHAR *);

// The names each pointer type answers to, the last one being the one a
// pointer object's representation shows. Set on the module's own type
// records before anything can look at them.
%header %{
struct NimboTypeNames {
  const char *mangled;
  const char *names;
};

static const NimboTypeNames nimbo_type_names[] = {
  {"_p_ENIMBOACTION_CODE", "ENIMBOACTION_CODE *"},
  {"_p_PyNimboWrapper", "PyNimboWrapper *"},
  {"_p_char", "CHAR *|TCHAR *|char *|int8 *"},
  {"_p_double", "double *|DOUBLE *"},
  {"_p_float", "FLOAT *|float *"},
  {"_p_int", "BOOL *|int *|INT *|int32 *|INT_PTR *"},
  {"_p_long", "NimboResult *|LONG_PTR *|LONG *|HRESULT *|LRESULT *|long *|LPARAM *"},
  {"_p_long_long", "int64 *|long long *|LONGLONG *"},
  {"_p_unsigned_char", "unsigned char *|uint8 *|BYTE *"},
  {"_p_unsigned_int", "uint32 *|UINT *|unsigned int *|uint *|UINT_PTR *|WPARAM *"},
  {"_p_unsigned_long", "DWORD *|ULONG_PTR *|ulong *|unsigned long *|ULONG *"},
  {"_p_unsigned_long_long", "uint64 *|unsigned long long *|ULONGLONG *"},
  {"_p_unsigned_short", "WORD *|unsigned short *"},
  {"_p_wchar_t", "WCHAR *|wchar_t *"},
};

// Only records that this module owns are renamed: a record shared with a
// module registered earlier keeps that module's names.
SWIGINTERN void Nimbo_NameTypes(swig_type_info **types, swig_type_info **initial, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (types[i] != initial[i]) continue;
    for (const NimboTypeNames &entry : nimbo_type_names) {
      if (strcmp(entry.mangled, types[i]->name) == 0) {
        types[i]->str = entry.names;
        break;
      }
    }
  }
}
%}
