// The test controls of the stand-in NimboLib.dll, reached through the
// loader from the same file that the module loads, so that both share one
// copy of the library.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#define NIMBO_STANDIN_API
#include "standin/nimbolib/NimboStandin.h"

namespace wintest {

// The Windows form of a build path: under Wine a path of the build machine
// ("/a/b") is on drive Z: ("Z:\a\b"); a path with a drive letter is kept.
inline std::wstring WinePath(const char* buildPath) {
    const bool hasDrive = buildPath[0] != '\0' && buildPath[1] == ':';
    std::wstring path = hasDrive ? L"" : L"Z:";
    for (const char* p = buildPath; *p != '\0'; ++p) path.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
    return path;
}

class StandinControl {
public:
    explicit StandinControl(const std::wstring& libraryPath) : m_module(LoadLibraryW(libraryPath.c_str())) {
        if (m_module == nullptr) return;
        Find(Reset, "NimboStandin_Reset");
        Find(QueueOutcome, "NimboStandin_QueueOutcome");
        Find(FireEvent, "NimboStandin_FireEvent");
        Find(LastKernelId, "NimboStandin_LastKernelId");
        Find(KernelState, "NimboStandin_KernelState");
        Find(FindKernel, "NimboStandin_FindKernel");
        Find(CallCount, "NimboStandin_CallCount");
        Find(GetCall, "NimboStandin_GetCall");
        Find(GetCallData, "NimboStandin_GetCallData");
        Find(WaitIdle, "NimboStandin_WaitIdle");
        Find(SetReturnCode, "NimboStandin_SetReturnCode");
        Find(ClearReturnCode, "NimboStandin_ClearReturnCode");
        Find(BurstStart, "NimboStandin_BurstStart");
        Find(BurstWait, "NimboStandin_BurstWait");
    }
    ~StandinControl() {
        if (m_module != nullptr) FreeLibrary(m_module);
    }
    StandinControl(const StandinControl&) = delete;
    StandinControl& operator=(const StandinControl&) = delete;

    bool Loaded() const { return m_module != nullptr && Reset != nullptr && GetCallData != nullptr; }
    HMODULE Module() const { return m_module; }

    // The wide text recorded for the last Configure call with `item`;
    // "<none>" when there is none.
    std::wstring LastConfigureText(int item) const {
        for (int i = CallCount() - 1; i >= 0; --i) {
            NimboStandinCall call{};
            if (GetCall(i, &call) != 0 || call.op != 5 || call.item != item) continue;
            if (call.dataKind != NIMBO_STANDIN_RECORD_WIDE) return L"<not wide>";
            std::wstring text(static_cast<std::size_t>(call.dataLength), L'\0');
            GetCallData(i, &text[0], call.dataLength * static_cast<int32_t>(sizeof(wchar_t)));
            return text;
        }
        return L"<none>";
    }
    // Number of recorded calls of a slot.
    int Calls(int op) const {
        int n = 0;
        for (int i = 0; i < CallCount(); ++i) {
            NimboStandinCall call{};
            if (GetCall(i, &call) == 0 && call.op == op) ++n;
        }
        return n;
    }

    void (*Reset)() = nullptr;
    int32_t (*QueueOutcome)(int32_t, int32_t, int32_t, int32_t, int32_t, const char*, int64_t) = nullptr;
    int32_t (*FireEvent)(int32_t, int32_t, int32_t, int32_t, const char*, int64_t, int32_t) = nullptr;
    int32_t (*LastKernelId)() = nullptr;
    int32_t (*KernelState)(int32_t) = nullptr;
    int32_t (*FindKernel)(const char*) = nullptr;
    int32_t (*CallCount)() = nullptr;
    int32_t (*GetCall)(int32_t, NimboStandinCall*) = nullptr;
    int32_t (*GetCallData)(int32_t, void*, int32_t) = nullptr;
    int32_t (*WaitIdle)(int32_t) = nullptr;
    int32_t (*SetReturnCode)(int32_t, int32_t) = nullptr;
    int32_t (*ClearReturnCode)(int32_t) = nullptr;
    int32_t (*BurstStart)(int32_t, const int32_t*, const int32_t*, int32_t, int64_t, int32_t) = nullptr;
    int32_t (*BurstWait)(int32_t, int32_t, int64_t*, int64_t*) = nullptr;

private:
    template <class F>
    void Find(F& function, const char* name) {
        FARPROC proc = GetProcAddress(m_module, name);
        static_assert(sizeof(proc) == sizeof(function), "function pointer sizes");
        memcpy(&function, &proc, sizeof(function));
    }

    HMODULE m_module;
};

}  // namespace wintest
