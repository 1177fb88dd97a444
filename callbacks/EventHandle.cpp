/*
 * Ties the event's lifetime to the object; a null handle is skipped.
 */
#include "callbacks/EventHandle.h"

#include "platform/platform.h"

EventHandle::EventHandle() : m_hEvent(platform::CreateManualResetEvent()) {}

EventHandle::~EventHandle() {
    if (m_hEvent != nullptr) platform::CloseEvent(m_hEvent);
}
