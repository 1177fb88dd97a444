// The platform's registry functions, replaced for this program: the reads
// that the real one leaves undefined (more data than the buffer holds) can
// be made to leave something behind.
#include "fake_registry.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace fakeregistry {
namespace {

Read g_next{platform::kRegistryNotFound, "", 0};
int g_reads = 0;
int g_key = 0;

}  // namespace

void SetNextRead(const Read& read) {
    g_next = read;
    g_reads = 0;
}

int ReadCount() { return g_reads; }

}  // namespace fakeregistry

namespace platform {

HKEY RegistryOpenLocalMachine(LPCWSTR, RegistryView) { return reinterpret_cast<HKEY>(&fakeregistry::g_key); }

LONG RegistryQueryValue(HKEY, LPCWSTR, void* data, DWORD* size) {
    using fakeregistry::g_next;
    ++fakeregistry::g_reads;
    if (data != nullptr && size != nullptr) {
        std::memcpy(data, g_next.written.data(), std::min<std::size_t>(g_next.written.size(), *size));
    }
    if (size != nullptr) *size = g_next.size;
    return g_next.result;
}

void RegistryClose(HKEY) {}

}  // namespace platform
