# Type information for the proxy module PyNimboWrapper, which SWIG generates
# beside the extension _PyNimboWrapper. Only for type checkers and editors:
# the module itself is unchanged by this file. mypy's stubtest checks it
# against the module (./run test); binding/stubtest-allowlist.txt names the
# proxy's SWIG internals that are left out here on purpose.
#
# Parameter names are the module's own wherever a caller may pass them by
# keyword; where the module takes arguments by position only (SetSSOEnable,
# onReceiveSSOEvent), the names say what the argument is.
#
# Text parameters are typed as str. At run time they also accept SWIG's
# pointer objects of the matching native type (_p_wchar_t for the wide ones,
# _p_char for the narrow ones); the module never hands such objects out, so
# they are left out here to keep the checks useful.
"""The account service for a desktop application's Python UI.

PyNimboWrapper() is the client: Init(folder, product_sid) loads
NimboLib.dll from the folder, then SignIn, SignOut, GetUserInfo, the token
readers and writers, and SetSSOEnable(1, callable) for single-sign-on events,
which arrive on the library's own threads. Every method returns a
NIMBO_RESULT_* code (0 for success, negative for a failure), a str or None,
or a dict; failures of the service are returned, never raised. Bad arguments
raise TypeError, OverflowError or ValueError. CheckIsNetworkAlive,
IsHubInstalled and LaunchHub need no object.
"""
from typing import Any, Callable, Final, Optional, TypedDict

# The package's version, from its metadata.
__version__: Final[str]

# A SWIG pointer object ("SwigPyObject"), as in a proxy's attribute `this`.
_SwigPointer = Any

class _UserInfo(TypedDict, total=False):
    """The signed-in user's profile, as GetUserInfo returns it: all five keys,
    or none when there is no profile. A link that the service did not supply
    is the empty string."""

    UserID: str
    UserName: str
    Email: str
    SubsMgmtLink: str
    ReferralProgramURL: str

class PyNimboWrapper:
    """One client of the account service, set up with Init and taken down
    with UnInit (or when the object goes)."""

    def __init__(self) -> None: ...
    def Init(self, wszModulePath: str, szProductSID: Optional[str]) -> int:
        """Load NimboLib.dll from the folder wszModulePath (a folder, not
        the library's file) and initialise the service for the product
        szProductSID. Returns a NIMBO_RESULT_* code."""
    def UnInit(self) -> int:
        """Take the service down and unload the library; wakes every call
        waiting on this object. Returns a NIMBO_RESULT_* code."""
    def SignIn(self, accessToken: Optional[str] = None) -> int:
        """Sign in, with a token or without. Blocks until the service reports
        the outcome, with the interpreter lock released."""
    def SignOut(self) -> int:
        """Sign out. Blocks until the service reports the outcome, with the
        interpreter lock released."""
    def SetInitExtendData(self, extendData: str) -> None:
        """Store extra data that the next Init hands to the library."""
    def GetUserInfo(self) -> _UserInfo:
        """The keys "UserID", "UserName", "Email", "SubsMgmtLink" and
        "ReferralProgramURL", or an empty dict when there is no profile."""
    def GetSignInUrl(self) -> Optional[str]:
        """The service's sign-in address, or None."""
    def GetAccessToken(self) -> Optional[str]:
        """The access token of the signed-in user, or None."""
    def SetMemberToken(self, memberToken: str) -> int:
        """Hand the service a member token. Returns a NIMBO_RESULT_* code."""
    def SetRefreshToken(self, refreshToken: str) -> int:
        """Hand the service a refresh token. Returns a NIMBO_RESULT_* code."""
    def GetMemberToken(self) -> Optional[str]:
        """The member token, or None."""
    def GetRefreshToken(self) -> Optional[str]:
        """The refresh token, or None."""
    def SetSSOEnable(self, enable: int = 0, callback: Optional[Callable[[int], object]] = None, /) -> None:
        """Switch single-sign-on events on (enable 1, with the callable that
        receives them) or off (0). The callable is called with
        NIMBO_ACTION_SSO_SIGNIN_RESULT, NIMBO_ACTION_SSO_SIGNOUT_RESULT or
        NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT on the library's own thread.
        It may call any method; SignIn, SignOut and GetUserInfo cannot get
        their outcome there and return NIMBO_RESULT_E_UNKNOWN (or {}) at
        once."""

def CheckIsNetworkAlive() -> int:
    """1 when the system reports a live network connection, else 0."""

def onReceiveSSOEvent(arg1: Optional[_SwigPointer], arg2: _SwigPointer) -> None:
    """Deliver a single-sign-on event to an object's callable: arg1 is the
    object's native address as a pointer object (None does nothing), arg2 an
    ENIMBOACTION_CODE pointer object."""

def IsHubInstalled() -> int:
    """1 when the companion Hub is installed, else 0."""

def LaunchHub(wcszProductSID: Optional[str], wcszProductName: Optional[str]) -> int:
    """Hand the Hub the product's identification: by a message to the running
    Hub, or by starting it. 0 when the Hub is not installed or refused the
    message, else 1 (also when a start was tried and failed)."""

NIMBO_RESULT_S_OK: Final = 0
NIMBO_RESULT_E_UNKNOWN: Final = -2147483647
NIMBO_RESULT_E_NO_ACCTOKEN: Final = -2147483646
NIMBO_RESULT_E_NO_INIT: Final = -2147483644
NIMBO_RESULT_E_CONNECT_FAIL: Final = -2147483643
NIMBO_RESULT_E_TOKEN_EXPIRED: Final = -2147483642
NIMBO_RESULT_E_TOKEN_INVALID: Final = -2147483641
NIMBO_RESULT_E_USER_ABORT: Final = -2147483631
NIMBO_RESULT_E_AUTH_FAILED: Final = -2147483630
NIMBO_RESULT_E_MAXLOGIN_REACHED: Final = -2147483629
NIMBO_RESULT_E_CLIENT_REVOKED: Final = -2147483628
NIMBO_RESULT_E_GEN_AUTHINFO_FAIL: Final = -2147483627
NIMBO_RESULT_E_DLL_LOAD_FAIL: Final = -2130706431
NIMBO_ACTION_SSO_SIGNIN_RESULT: Final = 1001
NIMBO_ACTION_SSO_SIGNOUT_RESULT: Final = 1002
NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT: Final = 11
