// EventHandle: owner of one manual-reset event. It is always held through a
// shared pointer, so that the listener's map, a waiting thread and a
// signalling thread can each keep it; the event is closed when the last of
// them lets go.
#pragma once

#include "platform/types.h"

class EventHandle {
public:
    // A new unnamed manual-reset event, not signalled; the handle is null
    // when the event cannot be created.
    EventHandle();
    ~EventHandle();
    EventHandle(const EventHandle&) = delete;
    EventHandle& operator=(const EventHandle&) = delete;

    HANDLE Get() const { return m_hEvent; }

private:
    HANDLE m_hEvent;
};
