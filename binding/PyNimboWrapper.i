// The Python face of the module: SWIG generates _PyNimboWrapper (the flat
// functions, constants and type table) and the proxy module PyNimboWrapper.py
// from this file.
//
// The declarations below are what SWIG sees of the class and the free
// functions; the C++ compiler sees the real headers included in the %{ %}
// block. Parameter types are spelled as the argument messages, docstrings
// and overload prototypes show them.
// The proxy module's docstring (help(PyNimboWrapper) shows it); the
// extension _PyNimboWrapper itself keeps none.
%define NIMBO_PROXY_DOCSTRING
"The account service for a desktop application's Python UI.

PyNimboWrapper() is the client: Init(folder, product_sid) loads
NimboLib.dll from the folder, then SignIn, SignOut, GetUserInfo, the token
readers and writers, and SetSSOEnable(1, callable) for single-sign-on events,
which arrive on the library's own threads. Every method returns a
NIMBO_RESULT_* code (0 for success, negative for a failure), a str or None,
or a dict; failures of the service are returned, never raised. Bad arguments
raise TypeError, OverflowError or ValueError. CheckIsNetworkAlive,
IsHubInstalled and LaunchHub need no object."
%enddef
%module(docstring=NIMBO_PROXY_DOCSTRING) PyNimboWrapper

%feature("autodoc", "1");

%include "nimbo_runtime.i"
%include "nimbo_types.i"
%include "nimbo_text.i"
%include "nimbo_methods.i"

%{
#include "client/GilReleaseScope.h"
#include "client/PyNimboWrapper.h"
#include "desktop/HubLauncher.h"
#include "desktop/NetworkCheck.h"
%}

// ------------------------------------------------------------ the object
// Argument 1 of every class function: a live PyNimboWrapper, never None.
// The object is held for the call (a call reference, dropped by freearg),
// so a destruction on another thread never frees it under the call. The
// destructor alone takes None (destroying nothing) and a pointer object
// whose native object is gone (doing nothing); it takes ownership away from
// the pointer object that matched before the object is destroyed, and
// afterwards that pointer object names no address any more, so that it can
// never reach a later object that happens to get the same address.
%header %{
// The pointer object in the chain of `obj` that holds `address`, or null.
// The walk is bounded, whatever the chain.
SWIGINTERN SwigPyObject *Nimbo_PointerObjectOf(PyObject *obj, void *address) {
  SwigPyObject *sobj = Nimbo_GetSwigThis(obj);
  for (int i = 0; sobj && i < 1024; ++i) {
    if (sobj->ptr == address) return sobj;
    sobj = sobj->next && SwigPyObject_Check(sobj->next) ? reinterpret_cast<SwigPyObject *>(sobj->next) : 0;
  }
  return 0;
}
%}

%typemap(in, noblock=1) PyNimboWrapper *self (void *argp = 0, int res = 0) {
  res = Nimbo_ConvertSelf($input, &argp, $descriptor, 0);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = PyNimboWrapper::AcquireLive(argp);
  if ($disown) {
    if ($1) res = Nimbo_ConvertSelf($input, &argp, $descriptor, $disown);
  } else if (!$1) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
}

%typemap(freearg, noblock=1) PyNimboWrapper *self {
  if ($1) $1->ReleaseCallRef();
}

%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_POINTER) PyNimboWrapper *self {
  {
    void *vptr = 0;
    int res = Nimbo_ConvertSelf($input, &vptr, $descriptor, 0);
    $1 = SWIG_CheckState(res) && PyNimboWrapper::IsLive(vptr);
  }
}

// The destructor as Python reaches it: the object is taken down now and
// freed when the last call under way on it has ended.
%feature("action") PyNimboWrapper::~PyNimboWrapper {
  if (arg1) {
    PyNimboWrapper::Destroy(arg1);
    SwigPyObject *matched = Nimbo_PointerObjectOf(swig_obj[0], arg1);
    if (matched) matched->ptr = 0;
  }
}

// A waiting method whose wait a signal handler ended raises the handler's
// exception.
%exception PyNimboWrapper::SignIn {
  $action
  if (PyErr_Occurred()) SWIG_fail;
}
%exception PyNimboWrapper::SignOut {
  $action
  if (PyErr_Occurred()) SWIG_fail;
}

// Text that must not be null.
%nimbo_wide_not_null(wszModulePath);
%nimbo_text_not_null(CHAR const *, extendData);
%nimbo_text_not_null(CHAR *, memberToken);
%nimbo_text_not_null(CHAR *, refreshToken);

// ------------------------------------------------------------ the class

class PyNimboWrapper {
public:
    PyNimboWrapper();
    virtual ~PyNimboWrapper();

    NimboResult Init(LPCWSTR wszModulePath, LPCSTR szProductSID);
    NimboResult UnInit();

    NimboResult SignIn(LPCSTR accessToken = NULL);
    NimboResult SignOut();

    void SetInitExtendData(CHAR const *extendData);
    PyObject *GetUserInfo();
    PyObject *GetSignInUrl();
    PyObject *GetAccessToken();
    NimboResult SetMemberToken(CHAR *memberToken);
    NimboResult SetRefreshToken(CHAR *refreshToken);
    PyObject *GetMemberToken();
    PyObject *GetRefreshToken();

    void SetSSOEnable(BOOL bEnable = FALSE, PyObject *cbFunc = NULL);
};

// ------------------------------------------------------------ free functions
// SWIG would cast the wide arguments of a free function to its own wchar_t;
// the call is spelled out with the platform's wide type instead.
%feature("action") LaunchHub {
  result = LaunchHub(arg1, arg2);
}

BOOL CheckIsNetworkAlive();
void onReceiveSSOEvent(void *, ENIMBOACTION_CODE);
BOOL IsHubInstalled();
BOOL LaunchHub(LPCWSTR wcszProductSID, LPCWSTR wcszProductName);

// ------------------------------------------------------------ initialisation
// The module keeps process-wide state (the live objects, the callback
// threads' bookkeeping, the exit function) that belongs to one interpreter:
// a sub-interpreter cannot import it. The refusal comes before anything
// else: SWIG's own initialisation keeps its runtime's objects (the "this"
// name, the type cache, the pointer object type, the shared type registry
// and its capsule) in process-wide statics, so once it has run in a
// sub-interpreter, objects of that interpreter stay behind in them, and the
// process crashes when it or the main interpreter ends. The exported
// initialisation therefore asks first and only then runs SWIG's, which
// becomes an internal function under another name; a refused import
// changes nothing.
%header %{
SWIGINTERN bool Nimbo_InMainInterpreter(void) {
#if PY_VERSION_HEX >= 0x03090000
  PyInterpreterState *interp = PyInterpreterState_Get();
#else
  PyInterpreterState *interp = PyThreadState_Get()->interp;
#endif
  if (PyInterpreterState_GetID(interp) == 0) return true;
  PyErr_SetString(PyExc_ImportError,
                  "_PyNimboWrapper cannot be imported in a sub-interpreter; import it in the main interpreter");
  return false;
}

#undef SWIG_init
#define SWIG_init Nimbo_SwigInit
extern "C" PyObject *Nimbo_SwigInit(void);

extern "C" SWIGEXPORT PyObject *PyInit__PyNimboWrapper(void) {
  if (!Nimbo_InMainInterpreter()) return NULL;
  return Nimbo_SwigInit();
}

// SWIG's initialisation is not exported.
#undef SWIGEXPORT
#define SWIGEXPORT
%}

// After the type table is resolved: the name lists of the module's own type
// records, and the guard that lets callbacks from foreign threads stop
// calling into Python once the interpreter shuts down.
%init %{
  // A later import in another interpreter then runs the initialisation
  // again, and so meets the refusal above, instead of copying the first
  // module's dictionary without asking.
  SWIG_module.m_size = 0;
  Nimbo_NameTypes(swig_types, swig_type_initial, swig_module.size);
  PyCallback::InstallShutdownGuard();
  GilReleaseScope::InstallMainThreadNote();
  PyNimboWrapper::InstallForkedChildStep();
%}

// ------------------------------------------------------------ constants

%nimbo_constant(NIMBO_RESULT_S_OK, 0x00000000);
%nimbo_constant(NIMBO_RESULT_E_UNKNOWN, 0x80000001);
%nimbo_constant(NIMBO_RESULT_E_NO_ACCTOKEN, 0x80000002);
%nimbo_constant(NIMBO_RESULT_E_NO_INIT, 0x80000004);
%nimbo_constant(NIMBO_RESULT_E_CONNECT_FAIL, 0x80000005);
%nimbo_constant(NIMBO_RESULT_E_TOKEN_EXPIRED, 0x80000006);
%nimbo_constant(NIMBO_RESULT_E_TOKEN_INVALID, 0x80000007);
%nimbo_constant(NIMBO_RESULT_E_USER_ABORT, 0x80000011);
%nimbo_constant(NIMBO_RESULT_E_AUTH_FAILED, 0x80000012);
%nimbo_constant(NIMBO_RESULT_E_MAXLOGIN_REACHED, 0x80000013);
%nimbo_constant(NIMBO_RESULT_E_CLIENT_REVOKED, 0x80000014);
%nimbo_constant(NIMBO_RESULT_E_GEN_AUTHINFO_FAIL, 0x80000015);
%nimbo_constant(NIMBO_RESULT_E_DLL_LOAD_FAIL, 0x81000001);
%nimbo_constant(NIMBO_ACTION_SSO_SIGNIN_RESULT, 0x000003E9);
%nimbo_constant(NIMBO_ACTION_SSO_SIGNOUT_RESULT, 0x000003EA);
%nimbo_constant(NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT, 0x0000000B);

// ------------------------------------------------------------ version
// __version__, the package's version (binding/CMakeLists.txt writes the
// file from the package metadata).
%insert("python") "nimbo_version.py"

// ------------------------------------------------------------ frameless calls
// Last, after every def: the methods and free functions call their flat
// functions without a frame of their own (nimbo_methods.i).
%nimbo_frameless_proxy()
