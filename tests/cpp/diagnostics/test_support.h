// Helpers shared by the diagnostics tests: readable wide text, and (on
// Linux) scratch folders, files and environment variables for the stand-ins.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

#include "platform/types.h"

namespace testsupport {

// A wide text as ASCII with \uXXXX escapes, for readable comparisons.
std::string Show(const WString& text);
std::string Show(const WCHAR* text, std::size_t units);
// Narrow bytes with non-printable and non-ASCII bytes as \xNN.
std::string ShowBytes(const std::string& bytes);

// WString from explicit units (lone surrogates cannot be spelled otherwise).
WString Units(std::initializer_list<unsigned> units);

// ------------------------------------------------------------ files (POSIX only)
// A fresh folder under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Writes a file, creating the folders on its path.
void WriteFile(const std::string& path, const std::string& bytes);
// The whole file; empty when it does not exist.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void RemoveTree(const std::string& path);
void MakeFolders(const std::string& path);

// setenv/unsetenv. Only for use before the test starts threads.
void SetEnv(const char* name, const std::string& value);
void UnsetEnv(const char* name);

// A scratch registry stand-in and debugger-output file for one test: the
// environment points at both from SetUp to TearDown.
class LogEnvironment {
public:
    void SetUp(const std::string& registryFolder) {
        m_file = m_dir.Path() + "/debug-output.log";
        WriteFile(m_file, "");
        SetEnv("NIMBO_REGISTRY_ROOT", m_dir.Path() + registryFolder);
        SetEnv("NIMBO_DEBUG_OUTPUT", m_file);
    }
    void TearDown() {
        UnsetEnv("NIMBO_REGISTRY_ROOT");
        UnsetEnv("NIMBO_DEBUG_OUTPUT");
    }
    // What the log wrote since the last call.
    std::string NewOutput() {
        const std::string all = ReadFile(m_file);
        const std::string fresh = all.substr(m_seen);
        m_seen = all.size();
        return fresh;
    }
    const std::string& Folder() const { return m_dir.Path(); }
    const std::string& File() const { return m_file; }

private:
    TempDir m_dir;
    std::string m_file;
    std::size_t m_seen = 0;
};

// The data bytes of a REG_DWORD.
std::string Dword(unsigned value);
// The data bytes of a REG_SZ: UTF-16LE with the terminator.
std::string RegSz(const std::string& ascii);

}  // namespace testsupport
