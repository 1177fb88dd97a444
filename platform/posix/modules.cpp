// Module loading on POSIX systems: the shared-object loader stands in for
// LoadLibraryW, GetProcAddress and FreeLibrary. Paths arrive as UTF-16 and
// are handed to the loader as UTF-8.
#include <dlfcn.h>

#include <string>

#include "platform/platform.h"
#include "platform/utf.h"

namespace platform {

HMODULE LoadModule(LPCWSTR path) {
    if (path == nullptr) return nullptr;
    const std::string utf8 = Utf16ToUtf8(path);
    // Every symbol resolved now, so a broken library fails here and not at
    // its first call; nothing of it leaks into the global namespace.
    return dlopen(utf8.c_str(), RTLD_NOW | RTLD_LOCAL);
}

HMODULE LoadModuleByFullPath(LPCWSTR path) {
    // A name without a separator would send the loader along
    // LD_LIBRARY_PATH, the cache and the system folders, and a relative one
    // would depend on the current folder at the moment of loading: only an
    // absolute path names exactly one file.
    if (path == nullptr || path[0] != u'/') return nullptr;
    return LoadModule(path);
}

void* FindExport(HMODULE module, const char* name) {
    if (module == nullptr || name == nullptr) return nullptr;
    return dlsym(module, name);
}

void FreeModule(HMODULE module) {
    if (module != nullptr) dlclose(module);
}

}  // namespace platform
