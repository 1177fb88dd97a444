// Whether the machine has a live network connection, on Linux.
//
// Alive when some interface other than a loopback one is up and running
// (IFF_UP and IFF_RUNNING) and has an IPv4 or IPv6 address. The interface
// list comes from getifaddrs; when that query fails the thread's last error
// is set to its errno, so that a failed query can be told from a missing
// connection (last error 0).
//
// For tests and demonstrations the environment variable NIMBO_NETWORK_FAIL
// set to "1" makes the query fail (last error EIO) without asking the
// system, the path that a broken network stack would take.
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace platform {
namespace {

thread_local DWORD t_lastError = 0;

constexpr DWORD kNetworkAliveLan = 0x1;  // NETWORK_ALIVE_LAN

bool QueryFailureRequested() {
    const char* value = std::getenv("NIMBO_NETWORK_FAIL");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

bool IsNetworkAlive(DWORD* flags) {
    if (flags != nullptr) {
        *flags = 0;
    }
    if (QueryFailureRequested()) {
        t_lastError = EIO;
        return false;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        t_lastError = errno != 0 ? static_cast<DWORD>(errno) : static_cast<DWORD>(EIO);
        return false;
    }
    bool alive = false;
    for (const ifaddrs* entry = list; entry != nullptr && !alive; entry = entry->ifa_next) {
        const unsigned int state = entry->ifa_flags;
        if ((state & IFF_LOOPBACK) != 0 || (state & IFF_UP) == 0 || (state & IFF_RUNNING) == 0) {
            continue;
        }
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        alive = family == AF_INET || family == AF_INET6;
    }
    freeifaddrs(list);
    t_lastError = 0;
    if (alive && flags != nullptr) {
        *flags = kNetworkAliveLan;
    }
    return alive;
}

DWORD LastErrorCode() { return t_lastError; }

}  // namespace platform
