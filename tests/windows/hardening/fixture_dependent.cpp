// A DLL that imports from nimbo_fixture_dependency.dll, which lies beside it
// and nowhere else.
#include <windows.h>

extern "C" __declspec(dllimport) int NimboFixtureDependencyValue();

extern "C" __declspec(dllexport) int NimboFixtureDependentValue() { return NimboFixtureDependencyValue() + 1; }
