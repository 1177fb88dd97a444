// The library's hold on its own code, per system (LibraryPosix.cpp,
// LibraryWin32.cpp).
#pragma once

namespace standin {

// Keeps this library loaded until the process ends: taken when a callback
// that the library could not wait out may still return into its code.
void PinLibrary();

// Whether the unload step may join the library's threads. Not where it
// runs under the loader's lock, which an ending thread needs (Windows).
bool UnloadMayJoin();

// An object that the library keeps for good: never freed, not even when
// the library is unloaded and nothing refers to it any more (its threads
// may outlive the library's static objects). Told to the leak checker of
// a sanitizer build, where there is one, as kept on purpose.
void KeptForGood(const void* p);

}  // namespace standin
