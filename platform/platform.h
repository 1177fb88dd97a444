// The operating-system facilities the module uses, behind one interface.
// platform/win32/ implements them with the real Win32 calls; platform/posix/
// with stand-ins that behave as the module expects each facility to behave.
//
// Paths, names and texts are wide (UTF-16) unless they are plainly narrow.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/types.h"

namespace platform {

// ---------------------------------------------------------------- modules
// LoadLibraryW: null when the module cannot be loaded.
HMODULE LoadModule(LPCWSTR path);
// GetProcAddress with a narrow export name: null when there is no such export.
void* FindExport(HMODULE module, const char* name);
// FreeLibrary. A null handle is ignored.
void FreeModule(HMODULE module);
// Loads the module at a fully qualified path and never looks for it
// anywhere else. On Windows: LoadLibraryExW with
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, so
// that the module's own dependencies are found in its folder, the system
// folders and the folders added with AddDllDirectory (os.add_dll_directory),
// the rules the interpreter itself loads extension modules by. Elsewhere:
// the shared-object loader with an absolute path. A path that is not fully
// qualified (a bare name, a relative path, on Windows also "C:name" or
// "\name") is refused with null, without asking the loader.
HMODULE LoadModuleByFullPath(LPCWSTR path);
// Whether the loaded `module` is the file at `path`: the same file on disk,
// however the path is spelled. False when either cannot be looked at.
// Loads nothing.
bool ModuleIsFile(HMODULE module, LPCWSTR path);

// ---------------------------------------------------------------- paths
// Path separator this platform's paths use ('\\' on Windows, '/' elsewhere).
WCHAR PathSeparator();
// GetModuleFileNameW(NULL, ...): the full path of the running executable.
// Writes at most size units, terminator included; returns the number of
// units written without the terminator, 0 on failure.
DWORD GetExecutablePath(WCHAR* buffer, DWORD size);
// PathAppendW on a MAX_PATH buffer: appends `more` with one separator
// between. Either separator is accepted inside `more`. Fails (and leaves
// `path` unchanged) when the result would not fit in MAX_PATH units.
bool PathAppend(WCHAR* path, LPCWSTR more);
// PathRemoveFileSpecW: cuts the last path element off.
bool PathRemoveFileSpec(WCHAR* path);
// PathCombineW into a MAX_PATH buffer: false when the result would not fit.
bool PathCombine(WCHAR* dest, LPCWSTR dir, LPCWSTR file);
// GetFullPathNameW: `path` taken relative to the current folder as it is at
// the time of the call, as the system's own file functions take it; an
// empty path is the current folder itself. Written to `buffer` (`size`
// units) with its terminator. Returns the number of units without the
// terminator when it fits; when it does not, the size needed with the
// terminator (greater than `size`); 0 when the current folder cannot be
// found or the path cannot be made.
DWORD GetFullPath(LPCWSTR path, WCHAR* buffer, DWORD size);

// ---------------------------------------------------------------- events
// CreateEventW(NULL, TRUE, FALSE, NULL): manual reset, not signalled.
// Null on failure.
HANDLE CreateManualResetEvent();
// SetEvent. A null handle does nothing and returns false.
bool SignalEvent(HANDLE event);
// WaitForSingleObject(event, INFINITE): 0 (WAIT_OBJECT_0) when signalled,
// any other value when the wait failed (a null handle fails at once).
DWORD WaitForEvent(HANDLE event);
// ResetEvent: back to not signalled. A null handle does nothing and returns false.
bool ResetEvent(HANDLE event);
// WaitForSingleObject(event, milliseconds): 0 (WAIT_OBJECT_0) when signalled,
// kWaitTimeout when the time ran out first, any other value when the wait failed.
constexpr DWORD kWaitTimeout = 258;  // WAIT_TIMEOUT
DWORD WaitForEventFor(HANDLE event, DWORD milliseconds);
// CloseHandle. A null handle is ignored.
void CloseEvent(HANDLE event);

// ---------------------------------------------------------------- critical section
// A recursive lock (a Windows critical section): the owner may enter again.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter();
    void Leave();

private:
    alignas(16) unsigned char m_storage[64];
};

// ---------------------------------------------------------------- thread end
// A function called on a thread as that thread ends.
typedef void (*ThreadEndHook)(void* value);
// Arranges for hook(value) to be called on the calling thread when it ends,
// after its own code has returned and with no lock of the system's module
// loader held; a later call on the same thread replaces the value, a null
// value cancels the call. Every call in the process names the same hook.
// Returns false where the system tells a module of a thread's end only
// under the loader's lock (Windows: DLL_THREAD_DETACH, and the thread_local
// destructors run from it); the hook is never called there.
bool CallAtThreadEnd(ThreadEndHook hook, void* value);

// ---------------------------------------------------------------- registry
enum class RegistryView {
    Native,  // the view of this process (64-bit for the 64-bit module)
    Bits32,  // KEY_WOW64_32KEY: the 32-bit view
};
// Results of RegistryQueryValue, the Win32 error codes.
constexpr LONG kRegistryOk = 0;           // ERROR_SUCCESS
constexpr LONG kRegistryNotFound = 2;     // ERROR_FILE_NOT_FOUND
constexpr LONG kRegistryMoreData = 234;   // ERROR_MORE_DATA

// RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, access, &key) with
// KEY_QUERY_VALUE (native view) or KEY_READ | KEY_WOW64_32KEY (32-bit view).
// Null when the key cannot be opened.
HKEY RegistryOpenLocalMachine(LPCWSTR subKey, RegistryView view);
// RegQueryValueExW: *size is the capacity in bytes on entry and the size of
// the data on return. Data larger than the capacity gives kRegistryMoreData.
LONG RegistryQueryValue(HKEY key, LPCWSTR valueName, void* data, DWORD* size);
// RegCloseKey. A null key is ignored.
void RegistryClose(HKEY key);

// ---------------------------------------------------------------- debugger output
// OutputDebugStringA / OutputDebugStringW: one finished, terminated line.
void DebugOutputA(const char* line);
void DebugOutputW(LPCWSTR line);

// ---------------------------------------------------------------- formatting
// The C runtime's bounded printf family with the Microsoft conventions: in
// a wide format "%s" takes a wide string and "%S" a narrow one; in a narrow
// format "%s" a narrow string and "%S" a wide one; "%ls"/"%hs" are always
// wide/narrow; "%d", "%x", "%X" take 32-bit values. At most count - 1 units
// are written, always followed by a terminator; longer output is cut.
// Returns the number of units written without the terminator.
int FormatV(char* buffer, std::size_t count, const char* format, va_list args);
int FormatV(WCHAR* buffer, std::size_t count, const WCHAR* format, va_list args);
int Format(char* buffer, std::size_t count, const char* format, ...);
int Format(WCHAR* buffer, std::size_t count, const WCHAR* format, ...);

// ---------------------------------------------------------------- windows and messages
constexpr UINT kWmCopyData = 74;  // WM_COPYDATA
// FindWindowW(className, NULL): a top-level window of that class, or null.
HWND FindTopLevelWindow(LPCWSTR className);
// SendMessageW(window, WM_COPYDATA, wParam, &COPYDATASTRUCT{dwData, cbData, data}):
// returns when the receiver has handled the message, with its answer; 0 on
// any failure.
LRESULT SendCopyData(HWND window, WPARAM wParam, ULONG_PTR dwData, DWORD cbData, const void* data);

// ---------------------------------------------------------------- programs
// ShellExecuteExW with the default verb, fMask 0: starts `file` with the
// `parameters` text and `directory` as its working directory, without
// waiting. Returns whether the start was reported as successful.
bool StartProgram(LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int showCommand);

// ---------------------------------------------------------------- network
// IsNetworkAlive: true when some network connection is alive. On false the
// calling thread's last error (LastErrorCode) is 0 for "no connection" and
// non-zero when the query itself failed.
bool IsNetworkAlive(DWORD* flags);
// GetLastError of the calling thread.
DWORD LastErrorCode();

}  // namespace platform
