// The registry stand-in: a folder tree. Under the root ($NIMBO_REGISTRY_ROOT,
// default /etc/nimbo/registry, read at every open) the key
// HKEY_LOCAL_MACHINE\A\B is the folder <root>/HKEY_LOCAL_MACHINE/A/B and a
// value is a regular file in its key's folder, named after the value and
// holding the value's data bytes as Windows stores them (REG_DWORD: four
// bytes, little-endian; REG_SZ: UTF-16LE with its terminator). The type of
// a value is not kept; readers here never look at it.
//
// As in the registry, key segments and value names match without regard to
// ASCII case. The 32-bit view reads SOFTWARE\<rest> from
// SOFTWARE\WOW6432Node\<rest>; the native view reads the plain path.
//
// What a folder tree cannot hold is refused as not found: segments or
// names that are empty, "." or "..", or contain "/"; the unnamed default
// value; a value and a subkey of the same name in one key.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/utf.h"

namespace platform {
namespace {

constexpr LONG kRegistryInvalidHandle = 6;      // ERROR_INVALID_HANDLE
constexpr LONG kRegistryInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
constexpr LONG kRegistryReadFault = 30;         // ERROR_READ_FAULT

constexpr unsigned kKeyMagic = 0x4E4B4559;  // "NKEY"

struct OpenKey {
    unsigned magic = kKeyMagic;
    std::string folder;
};

// ASCII letters only, whatever the process's locale.
bool SameIgnoringAsciiCase(const char* a, const char* b) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (;; ++a, ++b) {
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) return false;
        if (*a == '\0') return true;
    }
}

std::string RegistryRoot() {
    const char* root = std::getenv("NIMBO_REGISTRY_ROOT");
    return root != nullptr && root[0] != '\0' ? root : "/etc/nimbo/registry";
}

bool UsableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entry of `folder` named `name` without regard to ASCII case that is a
// folder (wantFolder) or a regular file: the exact spelling first, otherwise
// the first match in name order, so that the answer does not depend on the
// order of the directory. Empty when there is none.
std::string FindEntry(const std::string& folder, const std::string& name, bool wantFolder) {
    const auto fits = [wantFolder](const std::string& path) {
        return wantFolder ? IsDirectory(path) : IsRegularFile(path);
    };
    std::string exact = folder + "/" + name;
    if (fits(exact)) return exact;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::string();
    std::string best;
    while (const dirent* entry = ::readdir(dir)) {
        if (!SameIgnoringAsciiCase(entry->d_name, name.c_str())) continue;
        if (!best.empty() && best.compare(entry->d_name) < 0) continue;
        if (fits(folder + "/" + entry->d_name)) best = entry->d_name;
    }
    ::closedir(dir);
    return best.empty() ? std::string() : folder + "/" + best;
}

// Splits a key path at backslashes; one trailing backslash is allowed.
bool SplitKey(const std::string& path, std::vector<std::string>* segments) {
    if (path.empty()) return true;
    std::string rest = path;
    if (rest.back() == '\\') rest.pop_back();
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = rest.find('\\', start);
        std::string segment = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!UsableName(segment)) return false;
        segments->push_back(std::move(segment));
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

HKEY Open(LPCWSTR subKey, RegistryView view) {
    std::vector<std::string> segments;
    if (!SplitKey(subKey == nullptr ? std::string() : Utf16ToUtf8(subKey), &segments)) return nullptr;
    if (view == RegistryView::Bits32 && !segments.empty() && SameIgnoringAsciiCase(segments[0].c_str(), "SOFTWARE") &&
        (segments.size() < 2 || !SameIgnoringAsciiCase(segments[1].c_str(), "WOW6432Node"))) {
        segments.insert(segments.begin() + 1, "WOW6432Node");
    }
    std::string folder = RegistryRoot() + "/HKEY_LOCAL_MACHINE";
    if (!IsDirectory(folder)) return nullptr;
    for (const std::string& segment : segments) {
        folder = FindEntry(folder, segment, true);
        if (folder.empty()) return nullptr;
    }
    auto* key = new OpenKey;
    key->folder = std::move(folder);
    return key;
}

OpenKey* Checked(HKEY key) {
    auto* open = static_cast<OpenKey*>(key);
    return open != nullptr && open->magic == kKeyMagic ? open : nullptr;
}

}  // namespace

HKEY RegistryOpenLocalMachine(LPCWSTR subKey, RegistryView view) {
    try {
        return Open(subKey, view);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

LONG RegistryQueryValue(HKEY key, LPCWSTR valueName, void* data, DWORD* size) {
    OpenKey* open = Checked(key);
    if (open == nullptr) return kRegistryInvalidHandle;
    if (data != nullptr && size == nullptr) return kRegistryInvalidParameter;
    std::string path;
    try {
        const std::string name = valueName == nullptr ? std::string() : Utf16ToUtf8(valueName);
        if (!UsableName(name)) return kRegistryNotFound;
        path = FindEntry(open->folder, name, false);
    } catch (const std::bad_alloc&) {
        return kRegistryReadFault;
    }
    if (path.empty()) return kRegistryNotFound;

    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENOENT ? kRegistryNotFound : kRegistryReadFault;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > 0xFFFFFFFFull) {
        ::close(fd);
        return kRegistryReadFault;
    }
    const auto length = static_cast<DWORD>(st.st_size);
    LONG result = kRegistryOk;
    if (data != nullptr) {
        if (length > *size) {
            // As on Windows: the caller learns the size; its buffer is left alone.
            result = kRegistryMoreData;
        } else {
            auto* out = static_cast<unsigned char*>(data);
            DWORD done = 0;
            while (done < length) {
                const ssize_t n = ::read(fd, out + done, length - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    result = kRegistryReadFault;  // shrank or failed while being read
                    break;
                }
                done += static_cast<DWORD>(n);
            }
        }
    }
    ::close(fd);
    if (size != nullptr && result != kRegistryReadFault) *size = length;
    return result;
}

void RegistryClose(HKEY key) {
    OpenKey* open = Checked(key);
    if (open == nullptr) return;
    open->magic = 0;
    delete open;
}

}  // namespace platform
