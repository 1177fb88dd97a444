// A stand-in for the system's sensapi.dll, put beside the hardening suite
// (and preferred by Wine for that program alone): IsNetworkAlive answers
// as the test asks. Like the system's, it sets the thread's last error only
// when the query fails, and leaves it alone when there is no connection.
#include <windows.h>

namespace {
LONG g_mode = 0;  // 0: alive, 1: no connection, 2: the query fails
}

extern "C" __declspec(dllexport) void WINAPI NimboFakeNetworkMode(LONG mode) { InterlockedExchange(&g_mode, mode); }

extern "C" __declspec(dllexport) BOOL WINAPI IsNetworkAlive(LPDWORD flags) {
    switch (InterlockedCompareExchange(&g_mode, 0, 0)) {
        case 1:
            return FALSE;
        case 2:
            SetLastError(ERROR_NOT_READY);
            return FALSE;
        default:
            if (flags != nullptr) *flags = 1;  // NETWORK_ALIVE_LAN
            return TRUE;
    }
}
