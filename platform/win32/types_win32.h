// The Windows-style types on Windows: the system's own.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <unknwn.h>

// winbase.h defines FreeModule as a macro for FreeLibrary; the platform
// layer has a function of that name.
#undef FreeModule

#define NIMBO_W_IMPL(s) L##s
#define NIMBO_STDMETHODCALLTYPE STDMETHODCALLTYPE
#define NIMBO_EXPORT extern "C" __declspec(dllexport)
