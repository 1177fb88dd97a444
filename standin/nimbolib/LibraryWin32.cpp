// The library's hold on its own code on Windows: a pinned module handle,
// and an unload step (DLL_PROCESS_DETACH, under the loader's lock) that may
// not join threads: an ending thread waits for that lock.
#include <windows.h>

#include "standin/nimbolib/Library.h"

namespace standin {

void PinLibrary() {
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(&PinLibrary), &module);
}

bool UnloadMayJoin() { return false; }

void KeptForGood(const void*) {}

}  // namespace standin
