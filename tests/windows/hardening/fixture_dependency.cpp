// A DLL that another fixture DLL imports from: found only where the loader
// looks for dependencies.
#include <windows.h>

extern "C" __declspec(dllexport) int NimboFixtureDependencyValue() { return 17; }
