// Events and the critical section with the Win32 synchronisation objects.
#include "platform/platform.h"

#include <new>

namespace platform {

HANDLE CreateManualResetEvent() {
    // Manual reset, initially unsignalled: one SignalEvent releases the waiting threads, and later
    // waits pass at once until ResetEvent.
    return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

bool SignalEvent(HANDLE event) {
    if (event == nullptr) return false;
    return ::SetEvent(event) != FALSE;
}

DWORD WaitForEvent(HANDLE event) {
    if (event == nullptr) return WAIT_FAILED;
    return ::WaitForSingleObject(event, INFINITE);
}

bool ResetEvent(HANDLE event) {
    if (event == nullptr) return false;
    // Without the leading :: this would call itself, since the wrapper has the same name.
    return ::ResetEvent(event) != FALSE;
}

// Zero milliseconds polls: an unsignalled event gives WAIT_TIMEOUT at once.
DWORD WaitForEventFor(HANDLE event, DWORD milliseconds) {
    if (event == nullptr) return WAIT_FAILED;
    return ::WaitForSingleObject(event, milliseconds);
}

void CloseEvent(HANDLE event) {
    if (event != nullptr) ::CloseHandle(event);
}

namespace {
static_assert(sizeof(CRITICAL_SECTION) <= 64, "CRITICAL_SECTION does not fit its storage");
static_assert(alignof(CRITICAL_SECTION) <= 16, "CRITICAL_SECTION needs a stronger alignment");
}  // namespace

CriticalSection::CriticalSection() {
    // Placement new starts the object's lifetime inside m_storage; once initialised, the section
    // must stay at this address.
    CRITICAL_SECTION* section = new (m_storage) CRITICAL_SECTION;
    ::InitializeCriticalSection(section);
}

CriticalSection::~CriticalSection() {
    CRITICAL_SECTION* section = std::launder(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
    ::DeleteCriticalSection(section);
    // Ends the lifetime without freeing memory, since m_storage is part of this object.
    section->~CRITICAL_SECTION();
}

// The owning thread may enter again without blocking, but owes one Leave for each Enter.
void CriticalSection::Enter() {
    ::EnterCriticalSection(std::launder(reinterpret_cast<CRITICAL_SECTION*>(m_storage)));
}

void CriticalSection::Leave() {
    ::LeaveCriticalSection(std::launder(reinterpret_cast<CRITICAL_SECTION*>(m_storage)));
}

}  // namespace platform
