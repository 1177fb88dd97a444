// Basic Windows-style types, the wide-text type and the COM basics that the
// whole module speaks. Each backend supplies them: the Win32 one from the
// system headers, the POSIX one from its own definitions. Nothing outside
// platform/ needs to know which one is in use.
#pragma once

#if defined(_WIN32)
#include "platform/win32/types_win32.h"
#else
#include "platform/posix/types_posix.h"
#endif

#include <string>

// A wide literal of the platform's wide character type (UTF-16 code units).
#define NIMBO_W(s) NIMBO_W_IMPL(s)

// Wide (UTF-16) string of the platform's WCHAR.
using WString = std::basic_string<WCHAR>;
