// How outcomes and events reach the kernels' callbacks: one persistent
// worker thread serving a queue ordered by due time, held outcomes waiting
// for their release, and bursts fired from threads of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "standin/nimbolib/KernelCore.h"
#include "standin/nimbolib/State.h"

namespace standin {

// The effect on the service of a successful outcome.
enum class Effect { None, SignIn, SignOut };

// Starts the outcome of an accepted request of `action` (1, 2 or 4) made on
// a kernel: the next scripted outcome or the default one, queued, held, or
// delivered before this returns. `accessToken` is the sign-in's token.
void StartOutcome(const std::shared_ptr<KernelCore>& spCore, std::int32_t action, Effect effect,
                  const std::string& accessToken);

// NimboStandin_FireEvent.
std::int32_t FireEvent(std::int32_t kernelId, std::int32_t code, std::int32_t reason, std::int32_t dataKind,
                       const char* text, std::int64_t value, std::int32_t waitMs);

// NimboStandin_HeldCount, NimboStandin_WaitHeld and NimboStandin_ReleaseHeld.
std::int32_t HeldCount(std::int32_t action);
std::int32_t WaitHeld(std::int32_t action, std::int32_t count, std::int32_t timeoutMs);
std::int32_t ReleaseHeld(std::int32_t action, std::int32_t waitMs);

// Outcomes and events waiting in the worker's queue.
std::int32_t QueuedCount();
// NimboStandin_WaitIdle.
std::int32_t WaitIdle(std::int32_t timeoutMs);

// NimboStandin_BurstStart, NimboStandin_BurstStop and NimboStandin_BurstWait.
std::int32_t BurstStart(std::int32_t kernelId, const std::int32_t* codes, const std::int32_t* reasons,
                        std::int32_t kinds, std::int64_t count, std::int32_t threads);
void BurstStop(std::int32_t burstId);
std::int32_t BurstWait(std::int32_t burstId, std::int32_t timeoutMs, std::int64_t* pAttempted,
                       std::int64_t* pDelivered);

// Ends every burst and drops every queued and held outcome, then waits (up
// to the patience given) until no outcome is being delivered.
void DropEverything(std::int32_t patienceMs);

// A kernel has been made, or has gone. When the last one has gone the
// worker drops its queue and ends its thread (joined unless on it).
void KernelBorn();
void KernelGone();

// Ends the worker thread: drops what is queued and joins it unless called on it.
void StopWorker();

// The library's unload step: asks every thread of the stand-in to end,
// waits for them (2 s for a thread inside a callback, as long as it takes
// for one outside) and joins them where the system lets it (Library.h), so
// that none of them runs the library's code once this has returned.
void ShutdownThreads();

// In a process forked from one that used the stand-in, before anything else
// runs: only the forking thread exists. The parent's worker and burst
// threads are forgotten (never joined or detached), with the outcomes and
// events they were to deliver, and every lock and condition that a gone
// thread may have held or waited on is made afresh; the threads that the
// child needs are started anew when it asks for deliveries.
void ForgetInheritedThreads();

}  // namespace standin
