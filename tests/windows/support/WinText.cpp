/*
 * Makes and deletes scratch folders and moves whole files as unchanged bytes. MakeTempFolder
 * reports failure as an empty path, which RemoveTree ignores, so the two can be paired without a
 * check.
 */
#include "support/WinText.h"

#include <atomic>
#include <fstream>
#include <iterator>

namespace wintest {

std::wstring MakeTempFolder(const wchar_t* stem) {
    static std::atomic<unsigned> serial{0};
    wchar_t base[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, base);
    for (;;) {
        // In process 12, stem "a" gives a-12-0, then a-12-1; the atomic counter keeps threads
        // apart.
        std::wstring folder = std::wstring(base) + stem + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial++);
        if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
        // A leftover folder only costs a number; any other error ends the loop, which might
        // otherwise never finish.
        if (GetLastError() != ERROR_ALREADY_EXISTS) return std::wstring();
    }
}

void RemoveTree(const std::wstring& folder) {
    // An empty name would search "\*", the root of the current drive.
    if (folder.empty()) return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // Following these would recurse into this folder or its parent.
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    // Succeeds only on an empty folder, so the contents go first.
    RemoveDirectoryW(folder.c_str());
}

std::string ReadFileBytes(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) return std::string();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    std::ofstream out(path.c_str(), std::ios::binary);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace wintest
