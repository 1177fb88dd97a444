// Whether the machine has a live network connection, as the system sees it.
#include "desktop/NetworkCheck.h"

#include "diagnostics/DumpMsg.h"
#include "platform/platform.h"

BOOL CheckIsNetworkAlive() {
    DWORD flags = 0;  // which kinds of network are alive: not used
    if (platform::IsNetworkAlive(&flags)) {
        return TRUE;
    }
    // Read before anything else can touch the thread's last error.
    const DWORD error = platform::LastErrorCode();
    if (error == 0) {
        DumpMsgW(NIMBO_W("CheckIsNetworkAliveNo connection!\n"));
    } else {
        DumpMsgW(NIMBO_W("CheckIsNetworkAliveConnection error!\n"));
    }
    return FALSE;
}
