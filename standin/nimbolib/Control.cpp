// The test controls of NimboStandin.h.
#include "platform/types.h"
// Has to stand before the include below, so that a use of the macro in that header sees this
// definition.
#define NIMBO_STANDIN_API NIMBO_EXPORT
#include "standin/nimbolib/NimboStandin.h"

#include <cstring>
#include <string>

#include "standin/nimbolib/Delivery.h"
#include "standin/nimbolib/State.h"
#include "standin/nimbolib/UserInfo.h"

using standin::State;

namespace {

// DropEverything applies this bound twice, first to all bursts together and then to the delivery
// in progress, so a reset can take about 20 seconds at worst.
constexpr std::int32_t kResetPatienceMs = 10000;

// A negative length means zero-terminated text; otherwise exactly that many bytes are taken,
// embedded zeros included. The bytes a, b, 0, c give "ab" with length -1 and all four bytes with
// length 4. A null pointer gives an empty string whatever the length.
std::string Bytes(const char* bytes, std::int32_t length) {
    if (!bytes) return std::string();
    return length < 0 ? std::string(bytes) : std::string(bytes, static_cast<std::size_t>(length));
}

// When the library is unloaded, its threads are asked to end first.
struct UnloadGuard {
    UnloadGuard() = default;
    UnloadGuard(const UnloadGuard&) = delete;
    UnloadGuard& operator=(const UnloadGuard&) = delete;
    // Runs with the destruction of the library's static objects. ShutdownThreads limits its
    // waiting, so a callback that never returns cannot block the unloading for good.
    ~UnloadGuard() { standin::ShutdownThreads(); }
};
UnloadGuard g_unloadGuard;

}  // namespace

// ------------------------------------------------------------------ reset and switches

void NimboStandin_Reset(void) {
    // Deliveries end before the state is cleared: a task on its way reads flags and the profile
    // from State and records its result there, and would otherwise write into the fresh records.
    standin::DropEverything(kResetPatienceMs);
    State::Get().Reset();
}

int32_t NimboStandin_SetFlag(int32_t flag, int32_t on) { return State::Get().SetFlag(flag, on != 0); }

// ------------------------------------------------------------------ return codes

int32_t NimboStandin_SetReturnCode(int32_t op, int32_t code) { return State::Get().SetReturnCode(op, true, code) ? 0 : -1; }

// Passes false to switch the override off; the code 0 beside it is only a filler argument. As in
// the other setters here, a bool from State becomes 0 or -1.
int32_t NimboStandin_ClearReturnCode(int32_t op) { return State::Get().SetReturnCode(op, false, 0) ? 0 : -1; }

void NimboStandin_SetConfigureReturnCode(int32_t item, int32_t code) {
    State::Get().SetConfigureReturnCode(item, true, code);
}

void NimboStandin_ClearConfigureReturnCode(int32_t item) { State::Get().SetConfigureReturnCode(item, false, 0); }

// ------------------------------------------------------------------ outcomes

int32_t NimboStandin_QueueOutcome(int32_t action, int32_t reason, int32_t delayMs, int32_t flags, int32_t dataKind,
                                  const char* text, int64_t value) {
    standin::Outcome outcome;
    outcome.reason = reason;
    // A negative delay counts as none, so the due time is never set before the moment of posting.
    outcome.delayMs = delayMs < 0 ? 0 : delayMs;
    outcome.flags = flags;
    outcome.dataKind = dataKind;
    // A null text leaves the string empty; constructing a std::string from null is undefined.
    if (text) outcome.text = text;
    outcome.value = value;
    return State::Get().QueueOutcome(action, outcome);
}

int32_t NimboStandin_SetDefaultOutcome(int32_t action, int32_t reason, int32_t delayMs) {
    return State::Get().SetDefaultOutcome(action, reason, delayMs) ? 0 : -1;
}

// Counts outcomes, not requests: one that is both held and marked to come twice counts as two.
int32_t NimboStandin_HeldCount(int32_t action) { return standin::HeldCount(action); }

int32_t NimboStandin_WaitHeld(int32_t action, int32_t count, int32_t timeoutMs) {
    return standin::WaitHeld(action, count, timeoutMs);
}

int32_t NimboStandin_ReleaseHeld(int32_t action, int32_t waitMs) { return standin::ReleaseHeld(action, waitMs); }

// ------------------------------------------------------------------ events

int32_t NimboStandin_FireEvent(int32_t kernelId, int32_t code, int32_t reason, int32_t dataKind, const char* text,
                               int64_t value, int32_t waitMs) {
    return standin::FireEvent(kernelId, code, reason, dataKind, text, value, waitMs);
}

int32_t NimboStandin_BurstStart(int32_t kernelId, const int32_t* codes, const int32_t* reasons, int32_t kinds,
                                int64_t count, int32_t threads) {
    return standin::BurstStart(kernelId, codes, reasons, kinds, count, threads);
}

// Only raises the stop flag and returns at once. BurstWait is still needed to learn that the
// threads have ended and to join them.
void NimboStandin_BurstStop(int32_t burstId) { standin::BurstStop(burstId); }

int32_t NimboStandin_BurstWait(int32_t burstId, int32_t timeoutMs, int64_t* attempted, int64_t* delivered) {
    return standin::BurstWait(burstId, timeoutMs, attempted, delivered);
}

// Outcomes with a delay count as queued, so the timeout must be longer than the delay. Held
// outcomes do not count, nor do running bursts.
int32_t NimboStandin_WaitIdle(int32_t timeoutMs) { return standin::WaitIdle(timeoutMs); }

// ------------------------------------------------------------------ the service's data

int32_t NimboStandin_SetText(int32_t which, const char* bytes, int32_t length) {
    return State::Get().SetText(which, Bytes(bytes, length)) ? 0 : -1;
}

// Returns the full length, or -1 for an unknown text. A result equal to or above the capacity
// means the copy was cut. A null buffer or a capacity of 0 just asks for the length.
int32_t NimboStandin_GetText(int32_t which, char* buffer, int32_t capacity) {
    std::string text;
    if (!State::Get().GetText(which, &text)) return -1;
    if (buffer && capacity > 0) {
        // Leaves room for the terminator: "hello" with capacity 4 copies "hel" and returns 5,
        // while capacity 6 takes all five characters.
        const std::size_t n = text.size() < static_cast<std::size_t>(capacity) ? text.size()
                                                                               : static_cast<std::size_t>(capacity) - 1;
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int32_t>(text.size());
}

int32_t NimboStandin_GetValue(int32_t which) {
    switch (which) {
        case NIMBO_STANDIN_VALUE_SIGNED_IN: return State::Get().SignedIn() ? 1 : 0;
        case NIMBO_STANDIN_VALUE_SSO_ENABLE: return State::Get().SSOEnable();
        case NIMBO_STANDIN_VALUE_QUEUED: return standin::QueuedCount();
        default: return -1;
    }
}

// The bytes and length go on unconverted, unlike in SetText, and the result is 0 in all cases.
int32_t NimboStandin_SetProfileField(int32_t field, const char* bytes, int32_t length) {
    State::Get().SetProfileField(field, bytes, length);
    return 0;
}

void NimboStandin_ClearLinks(void) { State::Get().ClearLinks(); }

int32_t NimboStandin_AddLink(const char* title, int32_t titleLength, const char* address, int32_t addressLength) {
    // Each length is read on its own, so one string may be zero-terminated and the other counted.
    return State::Get().AddLink(Bytes(title, titleLength), Bytes(address, addressLength));
}

int32_t NimboStandin_LiveObjects(void) { return standin::LiveObjects(); }

// ------------------------------------------------------------------ kernels

int32_t NimboStandin_LastKernelId(void) { return State::Get().LastKernelId(); }

int32_t NimboStandin_LiveKernels(void) { return State::Get().LiveKernels(); }

int32_t NimboStandin_KernelState(int32_t kernelId) {
    // The shared pointer keeps the core alive for this call, even if its last other owner lets go
    // meanwhile.
    auto spCore = State::Get().FindCore(kernelId);
    return spCore ? spCore->State() : NIMBO_STANDIN_KERNEL_UNKNOWN;
}

int32_t NimboStandin_KernelRefs(int32_t kernelId) {
    auto spCore = State::Get().FindCore(kernelId);
    // An unknown id gives 0 rather than an error; KernelState has a separate answer for that case.
    return spCore ? static_cast<int32_t>(spCore->ComRefs()) : 0;
}

int64_t NimboStandin_KernelDeliveries(int32_t kernelId) {
    auto spCore = State::Get().FindCore(kernelId);
    return spCore ? spCore->Deliveries() : 0;
}

int32_t NimboStandin_FindKernel(const char* productSid) {
    // A null argument is looked up as an empty string.
    return State::Get().FindKernel(productSid ? productSid : "");
}

int32_t NimboStandin_OnStandinThread(void) { return standin::OnStandinThread() ? 1 : 0; }

// ------------------------------------------------------------------ records

int32_t NimboStandin_CallCount(void) { return State::Get().CallCount(); }

int32_t NimboStandin_GetCall(int32_t index, NimboStandinCall* call) {
    return State::Get().GetCall(index, call) ? 0 : -1;
}

int32_t NimboStandin_GetCallData(int32_t index, void* buffer, int32_t capacity) {
    return State::Get().GetCallData(index, buffer, capacity);
}

int32_t NimboStandin_WaitForCalls(int32_t op, int32_t count, int32_t timeoutMs) {
    return State::Get().WaitForCalls(op, count, timeoutMs);
}

int32_t NimboStandin_DeliveryCount(void) { return State::Get().DeliveryCount(); }

int32_t NimboStandin_GetDelivery(int32_t index, NimboStandinDelivery* delivery) {
    return State::Get().GetDelivery(index, delivery) ? 0 : -1;
}

int64_t NimboStandin_Stat(int32_t which) { return State::Get().Stat(which); }

void NimboStandin_SetUninitPatience(int32_t ms) { State::Get().SetUninitPatience(ms); }
