# Type information for the proxy module PyNimboWrapper, which SWIG generates
# beside the extension _PyNimboWrapper. Only for type checkers and editors:
# the module itself is unchanged by this file.
#
# Text parameters are typed as str. At run time they also accept SWIG's
# pointer objects of the matching native type (_p_wchar_t for the wide ones,
# _p_char for the narrow ones); the module never hands such objects out, so
# they are left out here to keep the checks useful.
#
# Every method returns a result code (an int: 0 for success, negative for a
# failure), a str or None, or a dict; failures of the service are returned,
# never raised. Bad arguments raise TypeError, OverflowError or ValueError.
from typing import Any, Callable, Dict, Optional

# A SWIG pointer object ("SwigPyObject"), as in a proxy's attribute `this`.
_SwigPointer = Any

class PyNimboWrapper:
    this: _SwigPointer
    thisown: bool
    __swig_destroy__: Callable[[Any], None]
    def __init__(self) -> None: ...
    def Init(self, wszModulePath: str, szProductSID: Optional[str]) -> int:
        """Load NimboLib.dll from the folder wszModulePath (a folder, not
        the library's file) and initialise the service for the product."""
    def UnInit(self) -> int: ...
    def SignIn(self, accessToken: Optional[str] = None) -> int:
        """Blocks until the service reports the outcome, with the
        interpreter lock released."""
    def SignOut(self) -> int: ...
    def SetInitExtendData(self, extendData: str) -> None: ...
    def GetUserInfo(self) -> Dict[str, str]:
        """The keys "UserID", "UserName", "Email", "SubsMgmtLink" and
        "ReferralProgramURL", or an empty dict when there is no profile."""
    def GetSignInUrl(self) -> Optional[str]: ...
    def GetAccessToken(self) -> Optional[str]: ...
    def SetMemberToken(self, memberToken: str) -> int: ...
    def SetRefreshToken(self, refreshToken: str) -> int: ...
    def GetMemberToken(self) -> Optional[str]: ...
    def GetRefreshToken(self) -> Optional[str]: ...
    def SetSSOEnable(self, bEnable: int = ..., cbFunc: Optional[Callable[[int], Any]] = ...) -> None:
        """cbFunc is called with NIMBO_ACTION_SSO_SIGNIN_RESULT,
        NIMBO_ACTION_SSO_SIGNOUT_RESULT or
        NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT on the library's own thread.
        It may call any method; SignIn, SignOut and GetUserInfo cannot get
        their outcome there and return NIMBO_RESULT_E_UNKNOWN (or {}) at
        once."""

def CheckIsNetworkAlive() -> int: ...
def onReceiveSSOEvent(arg1: Optional[_SwigPointer], arg2: _SwigPointer) -> None: ...
def IsHubInstalled() -> int: ...
def LaunchHub(wcszProductSID: Optional[str], wcszProductName: Optional[str]) -> int: ...

NIMBO_RESULT_S_OK: int
NIMBO_RESULT_E_UNKNOWN: int
NIMBO_RESULT_E_NO_ACCTOKEN: int
NIMBO_RESULT_E_NO_INIT: int
NIMBO_RESULT_E_CONNECT_FAIL: int
NIMBO_RESULT_E_TOKEN_EXPIRED: int
NIMBO_RESULT_E_TOKEN_INVALID: int
NIMBO_RESULT_E_USER_ABORT: int
NIMBO_RESULT_E_AUTH_FAILED: int
NIMBO_RESULT_E_MAXLOGIN_REACHED: int
NIMBO_RESULT_E_CLIENT_REVOKED: int
NIMBO_RESULT_E_GEN_AUTHINFO_FAIL: int
NIMBO_RESULT_E_DLL_LOAD_FAIL: int
NIMBO_ACTION_SSO_SIGNIN_RESULT: int
NIMBO_ACTION_SSO_SIGNOUT_RESULT: int
NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT: int
