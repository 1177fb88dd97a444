// The scratch folders, files and environment helpers (POSIX only).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support.h"

namespace testsupport {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would land in the file system root.
    // mkdtemp overwrites the six X characters in place, so pattern holds the real name afterwards.
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/nimbo-diag-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() { RemoveTree(m_path); }

void MakeFolders(const std::string& path) {
    // Starting at 1 skips the leading slash: "/a/b" creates "/a", then "/a/b". The result of mkdir
    // is ignored because most parents exist already.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') ::mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

void WriteFile(const std::string& path, const std::string& bytes) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) MakeFolders(path.substr(0, slash));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    // A missing file leaves the stream with nothing to insert, so the result is an empty string.
    data << in.rdbuf();
    return data.str();
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling symbolic link still exists here.
    return ::lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string& path) {
    struct stat st;
    // With lstat a symbolic link to a folder is unlinked and not entered, which keeps the removal
    // inside the tree.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = ::opendir(path.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                // Entries go first because rmdir only removes an empty folder. Following "." or
                // ".." would recurse forever or climb out of the tree.
                if (name != "." && name != "..") RemoveTree(path + "/" + name);
            }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void UnsetEnv(const char* name) { ::unsetenv(name); }

std::string Dword(unsigned value) {
    std::string out(4, '\0');
    // Lowest byte first, whatever the host's byte order: 1 becomes 01 00 00 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

std::string RegSz(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    // The terminator is one UTF-16 unit, two zero bytes: "A" becomes 41 00 00 00.
    out += std::string(2, '\0');
    return out;
}

}  // namespace testsupport
