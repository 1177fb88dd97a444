#include "standin/nimbolib/Delivery.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "standin/nimbolib/Library.h"
#include "standin/nimbolib/UserInfo.h"

namespace standin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kBeforeReturnPatienceMs = 10000;
constexpr std::int32_t kMaxBurstThreads = 16;
// How long the unload step waits for a thread inside a callback.
constexpr std::int32_t kUnloadBoundMs = 2000;

template <typename T>
T* Keep(T* p) {
    KeptForGood(p);
    return p;
}

// A reason that the service itself counts as success.
bool IsSuccess(std::int32_t reason) { return reason == 0 || reason == 6; }

// Lets a control call wait until some deliveries have been made.
class Completion {
public:
    // The number of tasks must be known before the first is posted; otherwise an early Finish
    // could bring the count to zero while others are still to come.
    explicit Completion(int pending) : m_cPending(pending) {}

    // One call per task, not per callback: an event for three kernels calls this once with 3. A
    // dropped task passes 0.
    void Finish(int delivered) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cDelivered += delivered;
        --m_cPending;
        m_cv.notify_all();
    }

    // The number of callbacks made, or -1 when the wait timed out.
    std::int32_t Wait(std::int32_t timeoutMs) {
        // A timeout of 0 or less just looks at the present state. Tasks share ownership of the
        // Completion, so a waiter may give up and a late Finish still has a valid object.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] { return m_cPending <= 0; })) {
            return -1;
        }
        return m_cDelivered;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_cPending;
    int m_cDelivered = 0;
};

// One outcome or event on its way.
struct Task {
    std::shared_ptr<KernelCore> spTarget;  // null: every kernel initialised at delivery
    std::int32_t code = 0;
    std::int32_t reason = 0;
    std::int32_t dataKind = NIMBO_STANDIN_DATA_AUTO;
    std::string text;
    std::int64_t value = 0;
    std::int32_t delayMs = 0;
    // A change to the sign-in state that ExecuteTask makes just before delivery, if the reason
    // counts as success.
    Effect effect = Effect::None;
    std::string accessToken;
    // Null when nobody waits for this task.
    std::shared_ptr<Completion> spDone;
};

void FinishDropped(std::vector<Task>& tasks) {
    for (Task& task : tasks) {
        // Wakes the waiters with 0 callbacks instead of leaving them to their timeouts.
        if (task.spDone) task.spDone->Finish(0);
    }
}

// Hands one task to its kernels' callbacks on the calling thread and counts
// the callbacks made into *pDelivered. What follows a callback (the record,
// the library's reference to a user-information object, the statistics) is
// done in scopes, also when the thread is ended inside the callback.
void DeliverTask(const Task& task, int* pDelivered) {
    State& state = State::Get();
    const bool userInfo = task.dataKind == NIMBO_STANDIN_DATA_USERINFO ||
                          (task.dataKind == NIMBO_STANDIN_DATA_AUTO && task.code == NIMBO_ACTION_GET_USERINFO_RESULT &&
                           IsSuccess(task.reason));
    struct Counts {
        State& state;
        int* pDelivered;
        std::int64_t delivered = 0;
        std::int64_t dropped = 0;
        ~Counts() { state.CountDeliveries(delivered, dropped); }
    } counts{state, pDelivered};
    // One callback's record and count, made on the way out.
    struct Record {
        State& state;
        Counts& counts;
        std::int32_t kernelId;
        const Task& task;
        INimboUserInfo* pUserInfo = nullptr;
        LONG_PTR data = 0;
        std::int64_t made = 0;
        HRESULT hr = NIMBO_STANDIN_E_THREAD_ENDED;
        ~Record() {
            // The library's own reference: the receiver added its own if it kept the object.
            if (pUserInfo) pUserInfo->Release();
            state.RecordDelivery(kernelId, task.code, task.reason, data, made != 0, hr);
            if (made != 0) {
                ++counts.delivered;
                ++*counts.pDelivered;
            } else {
                ++counts.dropped;
            }
        }
    };
    auto deliverTo = [&](KernelCore& core) {
        Record record{state, counts, core.Id(), task};
        if (userInfo) {
            constexpr std::int32_t kFieldFlags[] = {NIMBO_STANDIN_FLAG_UNTERMINATED_PROFILE,
                                                    NIMBO_STANDIN_FLAG_UNTERMINATED_TITLES,
                                                    NIMBO_STANDIN_FLAG_UNTERMINATED_ADDRESSES};
            std::int32_t flags = 0;
            for (std::int32_t flag : kFieldFlags) {
                if (state.Flag(flag)) flags |= flag;
            }
            record.pUserInfo = NewUserInfo(state.Profile(), flags, core.Id());
            record.data = reinterpret_cast<LONG_PTR>(record.pUserInfo);
        } else if (task.dataKind == NIMBO_STANDIN_DATA_VALUE) {
            record.data = static_cast<LONG_PTR>(task.value);
        } else if (task.dataKind == NIMBO_STANDIN_DATA_TEXT) {
            record.data = reinterpret_cast<LONG_PTR>(task.text.c_str());
        }
        core.Deliver(task.code, task.reason, record.data, &record.hr, &record.made);
    };
    if (task.spTarget) {
        deliverTo(*task.spTarget);
    } else {
        for (const auto& spCore : state.InitializedCores()) deliverTo(*spCore);
    }
}

// A task's completion is told on every way out, also when the thread is
// ended inside a callback (then with the callbacks made until then).
void ExecuteTask(const Task& task) {
    if (IsSuccess(task.reason)) {
        if (task.effect == Effect::SignIn) State::Get().ApplySignIn(task.accessToken);
        if (task.effect == Effect::SignOut) State::Get().ApplySignOut();
    }
    struct Finish {
        Completion* pDone;
        int delivered = 0;
        ~Finish() {
            if (pDone) pDone->Finish(delivered);
        }
    } finish{task.spDone.get()};
    DeliverTask(task, &finish.delivered);
}

// The one persistent worker thread and its queue, ordered by due time and,
// among equal times, by arrival. It runs while kernels exist or work is
// queued, and ends when the last kernel has gone, so that no thread of the
// stand-in runs when the library that made the kernels is unloaded.
class Worker {
public:
    static Worker& Get() {
        static Worker* s_pWorker = Keep(new Worker());  // never destroyed, like State
        return *s_pWorker;
    }

    void Post(Task task) {
        const Clock::time_point due = Clock::now() + std::chrono::milliseconds(task.delayMs);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_bRunning && !StartLocked()) {
                if (task.spDone) task.spDone->Finish(0);
                return;
            }
            m_queue.emplace(due, std::move(task));
        }
        m_cvWork.notify_all();
    }

    void KernelBorn() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_cKernels;
    }

    // With the last kernel gone nothing queued can reach a callback: the
    // queue is dropped and the thread ends.
    void KernelGone() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A matching KernelBorn must have come before, or the count falls to zero too early and
        // the queue of a living kernel is dropped.
        if (--m_cKernels > 0) return;
        StopLocked(lock, true);
    }

    // Drops the queue and ends the thread; joins it when `join` and not on
    // it, else keeps it for the unload step to join.
    void Stop(bool join) {
        std::unique_lock<std::mutex> lock(m_mutex);
        StopLocked(lock, join);
    }

    std::vector<Task> TakeQueued() {
        std::vector<Task> tasks;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& entry : m_queue) tasks.push_back(std::move(entry.second));
            m_queue.clear();
        }
        // Emptying the queue may be all that a WaitIdle with `drained` was waiting for.
        m_cvIdle.notify_all();
        return tasks;
    }

    // Until nothing is being delivered, and with `drained` nothing is queued either.
    bool WaitIdle(std::int32_t timeoutMs, bool drained) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cvIdle.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                 [&] { return m_cBusy == 0 && (!drained || m_queue.empty()); });
    }

    bool WaitThreadsEnded(std::int32_t timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cvIdle.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                 [&] { return m_cThreads == 0; });
    }

    // For the unload step: drops the queue, ends the thread, and hands over
    // every thread object not yet joined (the running one, and those that
    // ended where they could not be joined).
    std::vector<std::thread> StopForUnload() {
        std::unique_lock<std::mutex> lock(m_mutex);
        StopLocked(lock, false);
        if (!lock.owns_lock()) lock.lock();
        std::vector<std::thread> threads;
        threads.swap(m_ended);
        return threads;
    }

    std::int32_t Queued() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<std::int32_t>(m_queue.size());
    }

    // In a forked child: the thread and whatever it or its callers held or
    // waited on are gone. Nothing is joined, detached or destroyed (a
    // queued task's completion may have had a waiter): the queue is
    // forgotten, its entries never freed, and a later Post starts a thread
    // of the child's own. Nothing here allocates.
    void ForgetThreads() {
        new (&m_mutex) std::mutex();
        new (&m_cvWork) std::condition_variable();
        new (&m_cvIdle) std::condition_variable();
        new (&m_thread) std::thread();
        new (&m_ended) std::vector<std::thread>();
        new (&m_queue) std::multimap<Clock::time_point, Task>();
        m_bRunning = false;
        ++m_generation;
        m_cBusy = 0;
        m_cThreads = 0;
    }

private:
    // With m_mutex held: a thread of a new generation. False when none
    // could be made.
    bool StartLocked() {
        const unsigned generation = ++m_generation;
        try {
            m_thread = std::thread(&Worker::Run, this, generation);
        } catch (const std::exception&) {
            return false;
        }
        m_bRunning = true;
        ++m_cThreads;
        return true;
    }

    void StopLocked(std::unique_lock<std::mutex>& lock, bool join) {
        if (!m_bRunning) return;
        m_bRunning = false;
        ++m_generation;
        std::vector<Task> dropped;
        for (auto& entry : m_queue) dropped.push_back(std::move(entry.second));
        m_queue.clear();
        std::thread thread = std::move(m_thread);
        lock.unlock();
        m_cvWork.notify_all();
        m_cvIdle.notify_all();
        FinishDropped(dropped);
        if (thread.joinable()) {
            if (join && thread.get_id() != std::this_thread::get_id()) {
                thread.join();
            } else {
                // Never detached: the unload step joins it, so that it has
                // left the library's code before the code goes.
                lock.lock();
                m_ended.push_back(std::move(thread));
                lock.unlock();
            }
        }
    }

    // Counts the thread out on every way out. A thread ended while its
    // generation was current (unwound inside a callback) hands its place
    // on: to a new thread at once when work is queued (a Post made while it
    // was on its way out queued it here), else at the next Post; the unload
    // step joins the ended one.
    class Running {
    public:
        Running(Worker& worker, unsigned generation) : m_worker(worker), m_generation(generation) {}
        ~Running() {
            std::lock_guard<std::mutex> lock(m_worker.m_mutex);
            if (m_generation == m_worker.m_generation) {
                m_worker.m_bRunning = false;
                m_worker.m_ended.push_back(std::move(m_worker.m_thread));
                if (m_worker.m_queue.empty() || !m_worker.StartLocked()) ++m_worker.m_generation;
            }
            --m_worker.m_cThreads;
            m_worker.m_cvIdle.notify_all();
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        Worker& m_worker;
        const unsigned m_generation;
    };

    // One task being delivered, counted out on every way out.
    class Busy {
    public:
        explicit Busy(Worker& worker) : m_worker(worker) {}
        ~Busy() {
            std::lock_guard<std::mutex> lock(m_worker.m_mutex);
            --m_worker.m_cBusy;
            m_worker.m_cvIdle.notify_all();
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        Worker& m_worker;
    };

    void Run(unsigned generation) {
        MarkStandinThread();
        const Running running(*this, generation);
        std::unique_lock<std::mutex> lock(m_mutex);
        while (generation == m_generation) {
            if (m_queue.empty()) {
                m_cvWork.wait(lock);
                continue;
            }
            auto it = m_queue.begin();
            if (Clock::now() < it->first) {
                // A copy: the queue may be dropped (and the entry freed)
                // while this thread waits, and the wait reads its time
                // again when it wakes.
                const Clock::time_point due = it->first;
                m_cvWork.wait_until(lock, due);
                continue;
            }
            Task task = std::move(it->second);
            m_queue.erase(it);
            ++m_cBusy;
            lock.unlock();
            {
                const Busy busy(*this);
                ExecuteTask(task);
                task = Task{};
            }
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvIdle;
    std::multimap<Clock::time_point, Task> m_queue;
    std::thread m_thread;
    std::vector<std::thread> m_ended;  // ended or ending, not yet joined
    bool m_bRunning = false;
    unsigned m_generation = 0;
    int m_cBusy = 0;
    int m_cThreads = 0;
    int m_cKernels = 0;
};

// ------------------------------------------------------------------ bursts

// One burst thread's counts, written by that thread only (so a plain store
// does) and read by anyone.
struct alignas(64) BurstCounts {
    std::atomic<std::int64_t> cAttempted{0};
    std::atomic<std::int64_t> cDelivered{0};
};

struct Burst {
    // Null sends each event to all kernels initialised at that moment.
    std::shared_ptr<KernelCore> spTarget;
    std::vector<std::int32_t> codes;
    std::vector<std::int32_t> reasons;
    // Per thread, not for the burst as a whole: 100 with 4 threads makes 400 attempts. A negative
    // count runs until bStop is set.
    std::int64_t count = 0;
    std::atomic<bool> bStop{false};
    std::array<BurstCounts, kMaxBurstThreads> counts;
    std::mutex mutex;
    std::condition_variable cvEnded;
    // Threads that have not finished yet, guarded by `mutex`; it reaches zero just before the last
    // thread returns.
    int cRunning = 0;
    std::vector<std::thread> threads;
};

// Held outcomes and running bursts. Never destroyed, like State: a burst
// thread may outlive the library's static objects.
struct Registry {
    std::mutex heldMutex;
    std::condition_variable heldCv;
    std::array<std::deque<Task>, 3> held;  // by action index
    std::mutex burstMutex;
    std::map<std::int32_t, std::shared_ptr<Burst>> bursts;
    // Stopped bursts whose threads had not ended when they were let go:
    // joined by the unload step.
    std::vector<std::shared_ptr<Burst>> letGo;
    std::int32_t lastBurstId = 0;
};

Registry& Reg() {
    static Registry* s_pRegistry = Keep(new Registry());
    return *s_pRegistry;
}

// The library's statistics get a burst thread's counts in batches of this
// many events, and the rest as the thread ends.
constexpr std::int64_t kStatBatch = 256;

void BurstThread(std::shared_ptr<Burst> spBurst, std::int32_t index) {
    MarkStandinThread();
    State& state = State::Get();
    // The thread's counts, handed to the statistics and counted out on every
    // way out, also when the thread is ended inside a callback.
    struct Tally {
        Burst& burst;
        State& state;
        BurstCounts& mine;
        std::int64_t delivered = 0;
        std::int64_t deliveredUncounted = 0;
        std::int64_t droppedUncounted = 0;
        void Flush() {
            state.CountDeliveries(deliveredUncounted, droppedUncounted);
            deliveredUncounted = droppedUncounted = 0;
        }
        ~Tally() {
            mine.cDelivered.store(delivered, std::memory_order_relaxed);
            Flush();
            std::lock_guard<std::mutex> lock(burst.mutex);
            --burst.cRunning;
            burst.cvEnded.notify_all();
        }
    } tally{*spBurst, state, spBurst->counts[static_cast<std::size_t>(index)]};
    std::int64_t attempted = 0;
    const std::size_t kinds = spBurst->codes.size();
    for (std::int64_t i = 0; spBurst->count < 0 || i < spBurst->count; ++i) {
        if (spBurst->bStop.load(std::memory_order_relaxed)) break;
        const std::size_t k = static_cast<std::size_t>(i) % kinds;
        const std::int32_t code = spBurst->codes[k];
        const std::int32_t reason = spBurst->reasons[k];
        tally.mine.cAttempted.store(++attempted, std::memory_order_relaxed);
        const std::int64_t before = tally.delivered;
        auto deliverTo = [&](KernelCore& core) {
            std::int64_t made = 0;
            // `made` is counted before the callback runs, and added to the
            // tally on every way out.
            struct Add {
                Tally& tally;
                std::int64_t& made;
                ~Add() {
                    tally.delivered += made;
                    tally.deliveredUncounted += made;
                    if (made == 0) ++tally.droppedUncounted;
                }
            } add{tally, made};
            HRESULT hr = S_OK;
            core.Deliver(code, reason, 0, &hr, &made);
        };
        if (spBurst->spTarget) {
            deliverTo(*spBurst->spTarget);
        } else {
            for (const auto& spCore : state.InitializedCores()) deliverTo(*spCore);
        }
        if (tally.delivered != before) tally.mine.cDelivered.store(tally.delivered, std::memory_order_relaxed);
        if (attempted % kStatBatch == 0) tally.Flush();
    }
}

bool WaitBurstEnded(Burst& burst, std::int32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(burst.mutex);
    return burst.cvEnded.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                  [&] { return burst.cRunning == 0; });
}

std::int32_t MsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline already past gives 0, which turns the next wait into a mere check.
    return left > 0 ? static_cast<std::int32_t>(left) : 0;
}

// Stops every burst; joins the ones that ended by the deadline and keeps
// the others for the unload step.
void StopAllBursts(Clock::time_point deadline) {
    std::map<std::int32_t, std::shared_ptr<Burst>> bursts;
    {
        std::lock_guard<std::mutex> lock(Reg().burstMutex);
        bursts.swap(Reg().bursts);
    }
    for (auto& entry : bursts) entry.second->bStop.store(true);
    for (auto& entry : bursts) {
        if (WaitBurstEnded(*entry.second, MsUntil(deadline))) {
            for (std::thread& thread : entry.second->threads) thread.join();
        } else {
            std::lock_guard<std::mutex> lock(Reg().burstMutex);
            Reg().letGo.push_back(entry.second);
        }
    }
}

}  // namespace

// ------------------------------------------------------------------ outcomes

void StartOutcome(const std::shared_ptr<KernelCore>& spCore, std::int32_t action, Effect effect,
                  const std::string& accessToken) {
    // Taken at the time of the request, even if the outcome is then held or delayed.
    const Outcome outcome = State::Get().TakeOutcome(action);
    Task task;
    task.spTarget = spCore;
    task.code = action;
    task.reason = outcome.reason;
    task.dataKind = outcome.dataKind;
    task.text = outcome.text;
    task.value = outcome.value;
    task.delayMs = outcome.delayMs;
    task.effect = effect;
    task.accessToken = accessToken;
    const int copies = (outcome.flags & NIMBO_STANDIN_OUTCOME_TWICE) ? 2 : 1;
    if (outcome.flags & NIMBO_STANDIN_OUTCOME_HOLD) {
        {
            std::lock_guard<std::mutex> lock(Reg().heldMutex);
            // Held without a Completion, so the request returns at once even if the outcome also
            // asks to arrive before the return. The action must be one that ActionIndex knows, as
            // the index is used directly.
            for (int i = 0; i < copies; ++i) Reg().held[static_cast<std::size_t>(ActionIndex(action))].push_back(task);
        }
        Reg().heldCv.notify_all();
        return;
    }
    std::shared_ptr<Completion> spDone;
    if ((outcome.flags & NIMBO_STANDIN_OUTCOME_BEFORE_RETURN) && !OnStandinThread()) {
        spDone = std::make_shared<Completion>(copies);
        task.spDone = spDone;
    }
    // Each copy is a task of its own with the same effect and nearly the same due time; the
    // Completion expects both.
    for (int i = 0; i < copies; ++i) Worker::Get().Post(task);
    if (spDone) spDone->Wait(kBeforeReturnPatienceMs);
}

std::int32_t FireEvent(std::int32_t kernelId, std::int32_t code, std::int32_t reason, std::int32_t dataKind,
                       const char* text, std::int64_t value, std::int32_t waitMs) {
    Task task;
    if (kernelId != 0) {
        task.spTarget = State::Get().FindCore(kernelId);
        // An id that is not found is refused here, while an event for id 0 is accepted even if no
        // kernel exists at delivery and then makes 0 callbacks.
        if (!task.spTarget) return -3;
    }
    task.code = code;
    task.reason = reason;
    task.dataKind = dataKind;
    if (text) task.text = text;
    task.value = value;
    if (waitMs < 0) {
        Worker::Get().Post(std::move(task));
        return 0;
    }
    if (OnStandinThread()) {
        Worker::Get().Post(std::move(task));
        return -2;
    }
    auto spDone = std::make_shared<Completion>(1);
    task.spDone = spDone;
    Worker::Get().Post(std::move(task));
    // Gives the number of callbacks made or -1 on timeout. A timeout does not withdraw the event,
    // which may still arrive later.
    return spDone->Wait(waitMs);
}

std::int32_t HeldCount(std::int32_t action) {
    const int index = ActionIndex(action);
    if (index < 0) return -1;
    std::lock_guard<std::mutex> lock(Reg().heldMutex);
    return static_cast<std::int32_t>(Reg().held[static_cast<std::size_t>(index)].size());
}

std::int32_t WaitHeld(std::int32_t action, std::int32_t count, std::int32_t timeoutMs) {
    const int index = ActionIndex(action);
    if (index < 0) return -1;
    // The array never moves its elements, so the reference stays good while the wait gives up the
    // mutex; the deque itself is read only under it.
    auto& held = Reg().held[static_cast<std::size_t>(index)];
    std::unique_lock<std::mutex> lock(Reg().heldMutex);
    Reg().heldCv.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                          [&] { return static_cast<std::int32_t>(held.size()) >= count; });
    // On timeout the actual number is returned, so the caller must compare it with `count`.
    return static_cast<std::int32_t>(held.size());
}

std::int32_t ReleaseHeld(std::int32_t action, std::int32_t waitMs) {
    const int index = ActionIndex(action);
    if (index < 0) return -3;
    std::deque<Task> tasks;
    {
        std::lock_guard<std::mutex> lock(Reg().heldMutex);
        // Empties the deque in one step. Outcomes held from now on wait for the next release, and
        // the tasks are posted without heldMutex.
        tasks.swap(Reg().held[static_cast<std::size_t>(index)]);
    }
    const auto count = static_cast<std::int32_t>(tasks.size());
    const bool wait = waitMs >= 0 && count > 0 && !OnStandinThread();
    std::shared_ptr<Completion> spDone;
    if (wait) spDone = std::make_shared<Completion>(count);
    for (Task& task : tasks) {
        // Null unless this call is going to wait.
        task.spDone = spDone;
        Worker::Get().Post(std::move(task));
    }
    // The outcomes have been released by now; -2 says only that their delivery was not awaited.
    if (waitMs >= 0 && OnStandinThread()) return -2;
    if (wait && spDone->Wait(waitMs) < 0) return -1;
    // Counts the outcomes released, not the callbacks they made.
    return count;
}

std::int32_t QueuedCount() { return Worker::Get().Queued(); }

std::int32_t WaitIdle(std::int32_t timeoutMs) {
    if (OnStandinThread()) return -2;
    return Worker::Get().WaitIdle(timeoutMs, true) ? 1 : 0;
}

// ------------------------------------------------------------------ bursts

std::int32_t BurstStart(std::int32_t kernelId, const std::int32_t* codes, const std::int32_t* reasons,
                        std::int32_t kinds, std::int64_t count, std::int32_t threads) {
    if (!codes || kinds <= 0 || threads <= 0 || threads > kMaxBurstThreads) return -1;
    auto spBurst = std::make_shared<Burst>();
    if (kernelId != 0) {
        spBurst->spTarget = State::Get().FindCore(kernelId);
        if (!spBurst->spTarget) return -1;
    }
    spBurst->codes.assign(codes, codes + kinds);
    spBurst->reasons.assign(static_cast<std::size_t>(kinds), 0);
    if (reasons) spBurst->reasons.assign(reasons, reasons + kinds);
    spBurst->count = count;
    // Set before any thread starts, since a thread that ended early would otherwise lower the
    // count first.
    spBurst->cRunning = threads;
    for (std::int32_t i = 0; i < threads; ++i) {
        try {
            spBurst->threads.emplace_back(BurstThread, spBurst, i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(spBurst->mutex);
            // Takes off the threads that never started: with 4 wanted and the third failing, i is
            // 2 and 4 - 2 leaves 2. The burst goes on with those.
            spBurst->cRunning -= threads - i;
            break;
        }
    }
    std::lock_guard<std::mutex> lock(Reg().burstMutex);
    // Ids start at 1 and go up. The burst is listed only after its threads exist, so nobody can
    // reach `threads` while it is still being filled.
    const std::int32_t id = ++Reg().lastBurstId;
    Reg().bursts[id] = spBurst;
    return id;
}

void BurstStop(std::int32_t burstId) {
    std::lock_guard<std::mutex> lock(Reg().burstMutex);
    auto it = Reg().bursts.find(burstId);
    if (it != Reg().bursts.end()) it->second->bStop.store(true);
}

std::int32_t BurstWait(std::int32_t burstId, std::int32_t timeoutMs, std::int64_t* pAttempted,
                       std::int64_t* pDelivered) {
    std::shared_ptr<Burst> spBurst;
    {
        std::lock_guard<std::mutex> lock(Reg().burstMutex);
        auto it = Reg().bursts.find(burstId);
        if (it == Reg().bursts.end()) return -1;
        spBurst = it->second;
    }
    const bool ended = WaitBurstEnded(*spBurst, timeoutMs);
    std::int64_t attempted = 0;
    std::int64_t delivered = 0;
    // Adds up all 16 slots; those without a thread stay at zero. If the burst has not ended, the
    // sums are a snapshot of its progress, which a timeout of 0 gives without waiting.
    for (const BurstCounts& counts : spBurst->counts) {
        attempted += counts.cAttempted.load(std::memory_order_relaxed);
        delivered += counts.cDelivered.load(std::memory_order_relaxed);
    }
    if (pAttempted) *pAttempted = attempted;
    if (pDelivered) *pDelivered = delivered;
    if (!ended) return 0;
    {
        std::lock_guard<std::mutex> lock(Reg().burstMutex);
        auto it = Reg().bursts.find(burstId);
        // The lock was not held during the wait, so the entry is looked up again; another
        // BurstWait or a reset may have taken it.
        if (it == Reg().bursts.end() || it->second != spBurst) return 1;  // another caller joins it
        // From here the id is unknown, and a further BurstWait for it returns -1.
        Reg().bursts.erase(it);
    }
    // Done outside burstMutex, and brief, since every thread has already left its loop.
    for (std::thread& thread : spBurst->threads) thread.join();
    return 1;
}

// ------------------------------------------------------------------ teardown

void DropEverything(std::int32_t patienceMs) {
    StopAllBursts(Clock::now() + std::chrono::milliseconds(patienceMs));
    {
        std::lock_guard<std::mutex> lock(Reg().heldMutex);
        for (auto& held : Reg().held) held.clear();
    }
    std::vector<Task> dropped = Worker::Get().TakeQueued();
    FinishDropped(dropped);
    Worker::Get().WaitIdle(patienceMs, false);
}

void KernelBorn() { Worker::Get().KernelBorn(); }
void KernelGone() { Worker::Get().KernelGone(); }

// Joins the thread unless called on it, so afterwards no delivery is in progress for other
// callers.
void StopWorker() { Worker::Get().Stop(true); }

void ShutdownThreads() {
    const Clock::time_point bound = Clock::now() + std::chrono::milliseconds(kUnloadBoundMs);
    std::vector<std::shared_ptr<Burst>> bursts;
    {
        std::lock_guard<std::mutex> lock(Reg().burstMutex);
        for (auto& entry : Reg().bursts) bursts.push_back(entry.second);
        Reg().bursts.clear();
        for (auto& spBurst : Reg().letGo) bursts.push_back(spBurst);
        Reg().letGo.clear();
    }
    for (auto& spBurst : bursts) spBurst->bStop.store(true);
    std::vector<std::thread> workers = Worker::Get().StopForUnload();
    // Until every thread has ended: up to the bound, and beyond it for as
    // long as none of them is inside a callback (such a thread needs only
    // the processor to end; one inside a callback may never come back).
    constexpr std::int32_t kSliceMs = 20;
    auto ended = [&] {
        for (auto& spBurst : bursts) {
            if (!WaitBurstEnded(*spBurst, 0)) return false;
        }
        return Worker::Get().WaitThreadsEnded(0);
    };
    while (!ended()) {
        if (Clock::now() >= bound && CallbacksRunning() > 0) break;
        for (auto& spBurst : bursts) {
            if (!WaitBurstEnded(*spBurst, kSliceMs)) break;
        }
        Worker::Get().WaitThreadsEnded(kSliceMs);
    }
    // Joined, so that each has left the library's code (its unlock, its
    // return, its thread object's end) before the loader unmaps it; where
    // the unload step may not join, and for a thread still inside a
    // callback, let go.
    const bool join = UnloadMayJoin();
    const std::thread::id self = std::this_thread::get_id();
    auto finish = [&](std::thread& thread, bool threadEnded) {
        if (!thread.joinable()) return;
        if (join && threadEnded && thread.get_id() != self) {
            thread.join();
        } else {
            thread.detach();
        }
    };
    for (auto& spBurst : bursts) {
        const bool burstEnded = WaitBurstEnded(*spBurst, 0);
        for (std::thread& thread : spBurst->threads) finish(thread, burstEnded);
    }
    const bool workersEnded = Worker::Get().WaitThreadsEnded(0);
    for (std::thread& thread : workers) finish(thread, workersEnded);
}

void ForgetInheritedThreads() {
    // The parent's bursts are forgotten, never freed (their threads cannot
    // be joined or detached here); its held outcomes, which answer the
    // parent's requests and have no completion yet, are dropped.
    Registry& reg = Reg();
    new (&reg.heldMutex) std::mutex();
    new (&reg.heldCv) std::condition_variable();
    new (&reg.burstMutex) std::mutex();
    for (auto& held : reg.held) held.clear();
    new (&reg.bursts) std::map<std::int32_t, std::shared_ptr<Burst>>();
    new (&reg.letGo) std::vector<std::shared_ptr<Burst>>();
    Worker::Get().ForgetThreads();
    State::Get().ForgetOtherThreads();
    ForgetOtherThreadsCallbacks();
}

}  // namespace standin
