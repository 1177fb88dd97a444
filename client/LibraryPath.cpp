// Building the service library's path and the Quay folder's path for Init.
#include "client/LibraryPath.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/platform.h"

namespace {

const WCHAR kLibraryFile[] = NIMBO_W("NimboLib.dll");
const WCHAR kQuayParent[] = NIMBO_W("Common");
const WCHAR kQuayName[] = NIMBO_W("Quay");
const WCHAR kQuayFolder[] = NIMBO_W("Common\\Quay");

// The executable's path can be longer than MAX_PATH; this is as long as a
// path can be on any of the systems.
constexpr DWORD kLongestPath = 32768;

void Clear(WCHAR (&path)[MAX_PATH]) { std::memset(path, 0, sizeof(path)); }

void AddSeparator(WString& text) {
    if (!text.empty() && text.back() != platform::PathSeparator()) text += platform::PathSeparator();
}

// The full form of `folder`, whatever its length; empty when the current
// folder cannot be found.
WString FullFolder(LPCWSTR folder) {
    WCHAR first[MAX_PATH];
    DWORD needed = platform::GetFullPath(folder, first, MAX_PATH);
    if (needed == 0) return WString();
    if (needed < MAX_PATH) return WString(first, needed);
    // Another thread may change the current folder between two calls: a
    // few rounds, then the text as far as it is known.
    for (int round = 0; round < 3; ++round) {
        std::vector<WCHAR> large(needed);
        const DWORD got = platform::GetFullPath(folder, large.data(), needed);
        if (got == 0) return WString();
        if (got < needed) return WString(large.data(), got);
        needed = got;
    }
    return WString();
}

}  // namespace

bool BuildLibraryPath(LPCWSTR folder, WCHAR (&path)[MAX_PATH], WString* tried) {
    const LPCWSTR given = folder != nullptr ? folder : NIMBO_W("");
    Clear(path);
    const DWORD length = platform::GetFullPath(given, path, MAX_PATH);
    if (length > 0 && length < MAX_PATH && platform::PathAppend(path, kLibraryFile)) return true;
    Clear(path);
    if (tried != nullptr) {
        try {
            WString meant = FullFolder(given);
            if (meant.empty()) meant = given;
            AddSeparator(meant);
            meant += kLibraryFile;
            *tried = std::move(meant);
        } catch (const std::bad_alloc&) {
            tried->clear();
        }
    }
    return false;
}

bool BuildQuayPath(WCHAR (&path)[MAX_PATH], WString* tried) {
    Clear(path);
    // A result of MAX_PATH means the path was cut: its folder would be
    // another folder, possibly one that exists.
    const DWORD length = platform::GetExecutablePath(path, MAX_PATH);
    if (length > 0 && length < MAX_PATH && platform::PathRemoveFileSpec(path) &&
        platform::PathAppend(path, kQuayFolder)) {
        return true;
    }
    Clear(path);
    if (tried != nullptr) {
        try {
            std::vector<WCHAR> executable(kLongestPath);
            const DWORD got = platform::GetExecutablePath(executable.data(), kLongestPath);
            WString meant;
            if (got > 0 && got < kLongestPath) {
                meant.assign(executable.data(), got);
                const std::size_t cut = meant.find_last_of(platform::PathSeparator());
                // The root keeps its separator.
                meant.resize(cut == WString::npos ? 0 : (cut == 0 ? 1 : cut));
                AddSeparator(meant);
                meant += kQuayParent;
                meant += platform::PathSeparator();
                meant += kQuayName;
            }
            *tried = std::move(meant);
        } catch (const std::bad_alloc&) {
            tried->clear();
        }
    }
    return false;
}
