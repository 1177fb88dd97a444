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

void* FindExport(HMODULE module, const char* name) {
    if (module == nullptr || name == nullptr) return nullptr;
    return dlsym(module, name);
}

void FreeModule(HMODULE module) {
    if (module != nullptr) dlclose(module);
}

}  // namespace platform
