// Whether a loaded module is a given file: the module's own file name, from
// the loader, and the named path are opened for their identity only and
// compared by volume and file index, so that two spellings of one path
// count as the same file and a copy of it elsewhere does not.
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

bool FileIdentity(LPCWSTR path, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE file = ::CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const BOOL ok = ::GetFileInformationByHandle(file, info);
    ::CloseHandle(file);
    return ok != FALSE;
}

}  // namespace

bool ModuleIsFile(HMODULE module, LPCWSTR path) {
    if (module == nullptr || path == nullptr) return false;
    // Long enough for any path the loader reports.
    std::vector<WCHAR> loaded(32768);
    const DWORD length = ::GetModuleFileNameW(module, loaded.data(), static_cast<DWORD>(loaded.size()));
    if (length == 0 || length >= loaded.size()) return false;
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    if (!FileIdentity(loaded.data(), &a) || !FileIdentity(path, &b)) return false;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace platform
