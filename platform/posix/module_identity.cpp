// Whether a loaded shared object is a given file: the loader's link map
// names the file it was loaded from, and the two are compared by device and
// inode, so that two spellings of one path (a trailing separator, "..", a
// link) count as the same file and a copy of it elsewhere does not.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <string>

#include "platform/platform.h"
#include "platform/utf.h"

namespace platform {

bool ModuleIsFile(HMODULE module, LPCWSTR path) {
    if (module == nullptr || path == nullptr) return false;
    struct link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return false;
    struct stat loaded;
    struct stat named;
    if (::stat(map->l_name, &loaded) != 0) return false;
    const std::string utf8 = Utf16ToUtf8(path);
    if (::stat(utf8.c_str(), &named) != 0) return false;
    return loaded.st_dev == named.st_dev && loaded.st_ino == named.st_ino;
}

}  // namespace platform
