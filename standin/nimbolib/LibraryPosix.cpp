// The library's hold on its own code where the shared-object loader loads
// it: a reference of its own that is never given back, and the unload step
// (a destructor that dlclose runs) free to join threads, since an ending
// thread takes none of the loader's locks.
#include <dlfcn.h>

#include <atomic>

#include "standin/nimbolib/Library.h"

// The leak checker's interface, present only when a sanitizer runtime is
// loaded.
extern "C" void __lsan_ignore_object(const void* p) __attribute__((weak));

namespace standin {

void KeptForGood(const void* p) {
    if (__lsan_ignore_object != nullptr) __lsan_ignore_object(p);
}

void PinLibrary() {
    static std::atomic<bool> s_bPinned{false};
    if (s_bPinned.exchange(true)) return;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PinLibrary), &info) == 0 || info.dli_fname == nullptr) return;
    // Already loaded: this only counts a reference and marks it never to
    // be unloaded. The handle is kept for good.
    [[maybe_unused]] void* const handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

bool UnloadMayJoin() { return true; }

}  // namespace standin
