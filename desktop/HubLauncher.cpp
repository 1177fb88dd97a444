// The companion Hub: where it is installed (two strings under
// HKEY_LOCAL_MACHINE\SOFTWARE\Brightfold\Dockhand in the 32-bit view), and
// handing it the product's identity, by WM_COPYDATA to its running window
// (class "DockhandClass") or by starting it with "/P <sid> <name>" on its
// command line.
//
// Every buffer has its fixed size (MAX_PATH for paths and registry strings,
// 32767 units for the two texts made from the product's SID and name). Text
// that does not fit is refused, never cut: a registry string without room
// for its terminator counts as absent, a join that would not fit fails, and
// a SID and name too long for the message text or the parameters make the
// send or the start fail (0) without sending or starting anything, with a
// log line that says so.
//
// A null SID or name (None from Python) is the empty text, in the log lines
// and in the texts made for the Hub alike.
#include "desktop/HubLauncher.h"

#include "client/GilReleaseScope.h"
#include "diagnostics/DumpMsg.h"
#include "platform/platform.h"
#include "platform/utf.h"

namespace {

constexpr std::size_t kProductTextUnits = 32767;

const WCHAR kHubKey[] = NIMBO_W("SOFTWARE\\Brightfold\\Dockhand");
const WCHAR kHubWindowClass[] = NIMBO_W("DockhandClass");

// The texts made from the product's SID and name: "/P %s %s" for the
// message, " /P %s %s" for the parameters; their fixed parts take this many
// units.
constexpr std::size_t kMessageFixedUnits = 4;     // "/P", two blanks
constexpr std::size_t kParametersFixedUnits = 5;  // a leading blank, "/P", two blanks

LPCWSTR _TextOrEmpty(LPCWSTR text) { return text != nullptr ? text : NIMBO_W(""); }

// Whether "<fixed>%s %s" made from sid and name fits in kProductTextUnits
// units with its terminator.
bool _ProductTextFits(std::size_t fixedUnits, LPCWSTR sid, LPCWSTR name) {
    const std::size_t room = kProductTextUnits - 1 - fixedUnits;
    const std::size_t sidUnits = platform::WideLength(sid);
    return sidUnits <= room && platform::WideLength(name) <= room - sidUnits;
}

void _CopyPath(WCHAR* dest, const WCHAR* source) {
    std::size_t i = 0;
    for (; i + 1 < MAX_PATH && source[i] != 0; ++i) {
        dest[i] = source[i];
    }
    dest[i] = 0;
}

// Reads one string value of the Hub's key into `dest` (MAX_PATH units). The
// value's type is not examined. Leaves `dest` as it is when the key or the
// value is missing, the read fails, or the text does not fit in MAX_PATH
// units with its terminator.
void _ReadHubRegistryString(LPCWSTR valueName, WCHAR* dest) {
    HKEY key = platform::RegistryOpenLocalMachine(kHubKey, platform::RegistryView::Bits32);
    if (key == nullptr) {
        return;
    }
    WCHAR buffer[MAX_PATH] = {};
    DWORD size = sizeof(buffer);
    if (platform::RegistryQueryValue(key, valueName, buffer, &size) == platform::kRegistryOk) {
        // Data that fills the whole buffer without a terminator does not fit.
        std::size_t units = 0;
        while (units < MAX_PATH && buffer[units] != 0) {
            ++units;
        }
        if (units < MAX_PATH) {
            _CopyPath(dest, buffer);
        }
    }
    platform::RegistryClose(key);
}

BOOL _GetHubInstallFolder(WCHAR* folder) {
    DumpMsgW(NIMBO_W("_GetHubInstallFolder Start"));
    WCHAR buffer[MAX_PATH] = {};
    _ReadHubRegistryString(NIMBO_W("InstallPath"), buffer);
    if (buffer[0] == 0) {
        return FALSE;
    }
    _CopyPath(folder, buffer);
    return TRUE;
}

BOOL _GetHubInstallExePath(WCHAR* exePath) {
    DumpMsgW(NIMBO_W("_GetHubInstallExePath Start"));
    WCHAR folder[MAX_PATH] = {};
    if (!_GetHubInstallFolder(folder)) {
        DumpMsgW(NIMBO_W("_GetHubInstallExePath Failed to get install folder"));
        return FALSE;
    }
    WCHAR app[MAX_PATH] = {};
    _ReadHubRegistryString(NIMBO_W("InstallApp"), app);
    if (app[0] == 0) {
        return FALSE;
    }
    if (!platform::PathCombine(exePath, folder, app)) {
        DumpMsgW(NIMBO_W("_GetHubInstallExePath PathCombine failed, might the string buffer is not enough."));
        return FALSE;
    }
    return TRUE;
}

BOOL _IsHubLaunched() {
    DumpMsgW(NIMBO_W("_IsHubLaunched Start."));
    return platform::FindTopLevelWindow(kHubWindowClass) != nullptr ? TRUE : FALSE;
}

BOOL _SendProductInfoToHub(LPCWSTR wcszProductSID, LPCWSTR wcszProductName) {
    DumpMsgW(NIMBO_W("_SendProductInfoToHub Start."));
    HWND hub = platform::FindTopLevelWindow(kHubWindowClass);
    if (hub == nullptr) {
        DumpMsgW(NIMBO_W("_SendProductInfoToHub Hub still not launched, fail to send info."));
        return FALSE;
    }
    if (!_ProductTextFits(kMessageFixedUnits, wcszProductSID, wcszProductName)) {
        // The Hub would read a cut name as another product.
        DumpMsgW(NIMBO_W("_SendProductInfoToHub Product SID and name too long for the message (%d units), not sent."),
                 static_cast<int>(kProductTextUnits));
        return FALSE;
    }
    WCHAR text[kProductTextUnits] = {};
    const int units = platform::Format(text, kProductTextUnits, NIMBO_W("/P %s %s"), wcszProductSID, wcszProductName);
    const DWORD bytes = static_cast<DWORD>((static_cast<std::size_t>(units) + 1) * sizeof(WCHAR));
    const LRESULT result = platform::SendCopyData(hub, 0, 5, bytes, text);
    DumpMsgW(NIMBO_W("_SendProductInfoToHub SendMessage to Hub result: %d"),
             static_cast<int>(static_cast<DWORD>(result)));  // its low 32 bits
    return result != 0 ? TRUE : FALSE;
}

BOOL _LaunchHubImpl(LPCWSTR wcszProductSID, LPCWSTR wcszProductName) {
    DumpMsgW(NIMBO_W("_LaunchHubImpl Start."));
    WCHAR exePath[MAX_PATH] = {};
    _GetHubInstallExePath(exePath);
    if (!_ProductTextFits(kParametersFixedUnits, wcszProductSID, wcszProductName)) {
        // A cut name would start the Hub for another product.
        DumpMsgW(NIMBO_W("_LaunchHubImpl Product SID and name too long for the parameters (%d units), Hub not started."),
                 static_cast<int>(kProductTextUnits));
        return FALSE;
    }
    WCHAR parameters[kProductTextUnits] = {};
    platform::Format(parameters, kProductTextUnits, NIMBO_W(" /P %s %s"), wcszProductSID, wcszProductName);
    DumpMsgW(NIMBO_W("_LaunchHubImpl execute file = %s, param = %s"), exePath, parameters);
    WCHAR folder[MAX_PATH] = {};
    _GetHubInstallFolder(folder);
    platform::StartProgram(exePath, parameters, folder, 1 /* SW_SHOWNORMAL */);
    return TRUE;
}

}  // namespace

BOOL IsHubInstalled() {
    WCHAR exePath[MAX_PATH] = {};
    return _GetHubInstallExePath(exePath) ? TRUE : FALSE;
}

BOOL LaunchHub(LPCWSTR wcszProductSID, LPCWSTR wcszProductName) {
    GilReleaseScope unlocked;
    const LPCWSTR sid = _TextOrEmpty(wcszProductSID);
    const LPCWSTR name = _TextOrEmpty(wcszProductName);
    DumpMsgW(NIMBO_W("LaunchHub Start to launch Hub, param: %s, productname:%s"), sid, name);
    WCHAR exePath[MAX_PATH] = {};
    if (!_GetHubInstallExePath(exePath)) {
        DumpMsgW(NIMBO_W("LaunchHub Failed to get Hub install path. Hub might not install."));
        return FALSE;
    }
    if (_IsHubLaunched()) {
        return _SendProductInfoToHub(sid, name);
    }
    return _LaunchHubImpl(sid, name);
}
