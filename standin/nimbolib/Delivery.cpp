#include "standin/nimbolib/Delivery.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "standin/nimbolib/UserInfo.h"

namespace standin {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the wait of a request whose outcome is to arrive before the request returns. The
// outcome's own delay runs within this time.
constexpr std::int32_t kBeforeReturnPatienceMs = 10000;
// Also the size of a burst's array of counts, so a thread's index must stay below it.
constexpr std::int32_t kMaxBurstThreads = 16;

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

// Hands one task to its kernels' callbacks on the calling thread. Returns
// the number of callbacks made.
int DeliverTask(const Task& task) {
    State& state = State::Get();
    // The object is sent when asked for, or by default for a successful user info result. In
    // automatic mode all other codes deliver 0 as data.
    const bool userInfo = task.dataKind == NIMBO_STANDIN_DATA_USERINFO ||
                          (task.dataKind == NIMBO_STANDIN_DATA_AUTO && task.code == NIMBO_ACTION_GET_USERINFO_RESULT &&
                           IsSuccess(task.reason));
    int delivered = 0;
    int dropped = 0;
    auto deliverTo = [&](KernelCore& core) {
        INimboUserInfo* pUserInfo = nullptr;
        LONG_PTR data = 0;
        if (userInfo) {
            constexpr std::int32_t kFieldFlags[] = {NIMBO_STANDIN_FLAG_UNTERMINATED_PROFILE,
                                                    NIMBO_STANDIN_FLAG_UNTERMINATED_TITLES,
                                                    NIMBO_STANDIN_FLAG_UNTERMINATED_ADDRESSES};
            std::int32_t flags = 0;
            for (std::int32_t flag : kFieldFlags) {
                if (state.Flag(flag)) flags |= flag;
            }
            // Each kernel gets an object of its own, built from the profile and flags as they are
            // at delivery, not as they were when the task was queued.
            pUserInfo = NewUserInfo(state.Profile(), flags, core.Id());
            data = reinterpret_cast<LONG_PTR>(pUserInfo);
        } else if (task.dataKind == NIMBO_STANDIN_DATA_VALUE) {
            data = static_cast<LONG_PTR>(task.value);
        } else if (task.dataKind == NIMBO_STANDIN_DATA_TEXT) {
            // Points into the task's own string, so the receiver may use it only during the
            // callback and must copy what it wants to keep.
            data = reinterpret_cast<LONG_PTR>(task.text.c_str());
        }
        HRESULT hr = S_OK;
        const bool ok = core.Deliver(task.code, task.reason, data, &hr);
        // The library's own reference: the receiver added its own if it kept the object.
        if (pUserInfo) pUserInfo->Release();
        if (ok) {
            ++delivered;
        } else {
            ++dropped;
        }
        state.RecordDelivery(core.Id(), task.code, task.reason, data, ok, hr);
    };
    if (task.spTarget) {
        deliverTo(*task.spTarget);
    } else {
        // The list is taken now: a kernel initialised after the event was posted still gets it.
        for (const auto& spCore : state.InitializedCores()) deliverTo(*spCore);
    }
    state.CountDeliveries(delivered, dropped);
    return delivered;
}

void ExecuteTask(const Task& task) {
    // State changes before the callback runs, so a callback that asks whether the user is signed
    // in already sees the new answer.
    if (IsSuccess(task.reason)) {
        if (task.effect == Effect::SignIn) State::Get().ApplySignIn(task.accessToken);
        if (task.effect == Effect::SignOut) State::Get().ApplySignOut();
    }
    const int delivered = DeliverTask(task);
    // Comes last, so a caller woken by it finds the delivery recorded and counted.
    if (task.spDone) task.spDone->Finish(delivered);
}

// The one persistent worker thread and its queue, ordered by due time and,
// among equal times, by arrival. It runs while kernels exist or work is
// queued, and ends when the last kernel has gone, so that no thread of the
// stand-in runs when the library that made the kernels is unloaded.
class Worker {
public:
    static Worker& Get() {
        static Worker* s_pWorker = new Worker();  // never destroyed, like State
        return *s_pWorker;
    }

    void Post(Task task) {
        // The delay starts here. For a held outcome that is the moment of release, not of the
        // request.
        const Clock::time_point due = Clock::now() + std::chrono::milliseconds(task.delayMs);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // While m_bRunning is false, m_thread holds no thread, since StopLocked moved it out.
            // Assigning over a joinable std::thread would end the process.
            if (!m_bRunning) {
                const unsigned generation = ++m_generation;
                try {
                    m_thread = std::thread(&Worker::Run, this, generation);
                } catch (...) {
                    // Without a thread nothing would ever deliver the task, so it is finished with
                    // 0 callbacks and not queued.
                    if (task.spDone) task.spDone->Finish(0);
                    return;
                }
                m_bRunning = true;
                ++m_cThreads;
            }
            // A multimap puts an equal key after those already present, which keeps tasks with the
            // same due time in order of arrival.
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

    // Drops the queue and ends the thread; joins it when `join` and not on it.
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

    // Counts detached threads as well, which can no longer be joined; this is how the unloading
    // waits for them.
    bool WaitThreadsEnded(std::int32_t timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cvIdle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_cThreads == 0; });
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
        new (&m_queue) std::multimap<Clock::time_point, Task>();
        // m_cKernels keeps its value, because the kernels were copied into the child along with
        // the rest of the memory.
        m_bRunning = false;
        ++m_generation;
        m_cBusy = 0;
        m_cThreads = 0;
    }

private:
    // Called with the lock held. If a thread was running, the lock is released on return, so
    // callers must not touch the fields afterwards. With no thread running there is nothing to
    // drop, as Post queues a task only once a thread exists.
    void StopLocked(std::unique_lock<std::mutex>& lock, bool join) {
        if (!m_bRunning) return;
        m_bRunning = false;
        // Tells the old thread to leave even if a new one starts at once: a thread begun as
        // generation 1 sees 2 after the stop and 3 after the next Post, and never matches again.
        ++m_generation;
        std::vector<Task> dropped;
        for (auto& entry : m_queue) dropped.push_back(std::move(entry.second));
        m_queue.clear();
        std::thread thread = std::move(m_thread);
        // Joining under the lock would deadlock, since the thread needs the mutex to leave Run.
        // The dropped tasks are also finished and destroyed outside it.
        lock.unlock();
        m_cvWork.notify_all();
        m_cvIdle.notify_all();
        FinishDropped(dropped);
        if (thread.joinable()) {
            // The last kernel may go away inside a callback on the worker itself, and a thread
            // cannot join itself; it is detached and leaves its loop when the callback returns.
            if (join && thread.get_id() != std::this_thread::get_id()) {
                thread.join();
            } else {
                thread.detach();
            }
        }
    }

    void Run(unsigned generation) {
        MarkStandinThread();
        std::unique_lock<std::mutex> lock(m_mutex);
        // Read under the mutex on each round. The queue is looked at again after every wait,
        // because a wake can mean a new task, an earlier one at the front, a dropped queue or
        // nothing at all.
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
            // Raised before the mutex is released, so WaitIdle never sees an empty queue and an
            // idle worker while a task is between the two.
            ++m_cBusy;
            // Callbacks run without the mutex: they may make requests that Post to this worker, or
            // release the last kernel.
            lock.unlock();
            ExecuteTask(task);
            // Lets go of the task's kernel and Completion before the worker reports itself idle,
            // and outside the mutex, since destroying them can run other code.
            task = Task{};
            lock.lock();
            --m_cBusy;
            m_cvIdle.notify_all();
        }
        // Done under the mutex by each generation's thread as it leaves, so the count includes old
        // threads still finishing a callback beside a new one.
        --m_cThreads;
        m_cvIdle.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvIdle;
    std::multimap<Clock::time_point, Task> m_queue;
    std::thread m_thread;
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
    // Signalled when an outcome is added, which is what WaitHeld waits for; a release does not
    // signal it.
    std::condition_variable heldCv;
    std::array<std::deque<Task>, 3> held;  // by action index
    std::mutex burstMutex;
    // Being listed here decides who joins a burst's threads: whoever takes the entry out of the
    // map under burstMutex does it, so no thread is joined twice.
    std::map<std::int32_t, std::shared_ptr<Burst>> bursts;
    std::int32_t lastBurstId = 0;
};

Registry& Reg() {
    static Registry* s_pRegistry = new Registry();
    return *s_pRegistry;
}

// The library's statistics get a burst thread's counts in batches of this
// many events, and the rest as the thread ends.
constexpr std::int64_t kStatBatch = 256;

// The thread owns a share of the Burst, which therefore stays valid even when StopAllBursts
// detaches the thread and forgets it.
void BurstThread(std::shared_ptr<Burst> spBurst, std::int32_t index) {
    MarkStandinThread();
    State& state = State::Get();
    BurstCounts& mine = spBurst->counts[static_cast<std::size_t>(index)];
    std::int64_t attempted = 0;
    std::int64_t deliveredInAll = 0;
    std::int64_t deliveredUncounted = 0;
    std::int64_t droppedUncounted = 0;
    const std::size_t kinds = spBurst->codes.size();
    for (std::int64_t i = 0; spBurst->count < 0 || i < spBurst->count; ++i) {
        if (spBurst->bStop.load(std::memory_order_relaxed)) break;
        // Walks through the pairs in turn: with 3 kinds, event 4 uses pair 1. Every thread starts
        // at pair 0. BurstStart refuses kinds below 1, so this never divides by zero.
        const std::size_t k = static_cast<std::size_t>(i) % kinds;
        const std::int32_t code = spBurst->codes[k];
        const std::int32_t reason = spBurst->reasons[k];
        // Stored before the delivery, so during a callback the attempt is already visible.
        // Delivered can exceed attempted, as one event to two kernels is one attempt and two
        // deliveries.
        mine.cAttempted.store(++attempted, std::memory_order_relaxed);
        int delivered = 0;
        int dropped = 0;
        auto deliverTo = [&](KernelCore& core) {
            HRESULT hr = S_OK;
            if (core.Deliver(code, reason, 0, &hr)) {
                ++delivered;
            } else {
                ++dropped;
            }
        };
        if (spBurst->spTarget) {
            deliverTo(*spBurst->spTarget);
        } else {
            for (const auto& spCore : state.InitializedCores()) deliverTo(*spCore);
        }
        if (delivered) {
            deliveredInAll += delivered;
            mine.cDelivered.store(deliveredInAll, std::memory_order_relaxed);
        }
        deliveredUncounted += delivered;
        droppedUncounted += dropped;
        // For 600 attempts the statistics are updated at 256 and 512, and the last 88 are added
        // after the loop. Until then Stat lags behind the burst's own counts.
        if (attempted % kStatBatch == 0) {
            state.CountDeliveries(deliveredUncounted, droppedUncounted);
            deliveredUncounted = droppedUncounted = 0;
        }
    }
    state.CountDeliveries(deliveredUncounted, droppedUncounted);
    // The statistics are flushed before this, so whoever sees cRunning reach zero also finds this
    // thread's share in them. The mutex also makes its relaxed counter stores visible to that
    // waiter.
    std::lock_guard<std::mutex> lock(spBurst->mutex);
    --spBurst->cRunning;
    spBurst->cvEnded.notify_all();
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

// Stops every burst; joins the ones that ended by the deadline, lets the
// others go.
void StopAllBursts(Clock::time_point deadline, bool join) {
    std::map<std::int32_t, std::shared_ptr<Burst>> bursts;
    {
        std::lock_guard<std::mutex> lock(Reg().burstMutex);
        // Takes the entries out of the map under the lock, so a BurstWait running alongside finds
        // its burst gone and leaves the threads to this function.
        bursts.swap(Reg().bursts);
    }
    // All flags are raised before the first wait. The bursts then wind down at the same time and
    // can share one deadline.
    for (auto& entry : bursts) entry.second->bStop.store(true);
    for (auto& entry : bursts) {
        Burst& burst = *entry.second;
        const bool ended = WaitBurstEnded(burst, MsUntil(deadline));
        for (std::thread& thread : burst.threads) {
            // A std::thread must be joined or detached before it is destroyed, or the process is
            // terminated; hence one or the other for every thread.
            if (ended && join) {
                thread.join();
            } else {
                thread.detach();
            }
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
    // Bursts go first, because their callbacks can make requests that add held or queued outcomes
    // after those have been cleared.
    StopAllBursts(Clock::now() + std::chrono::milliseconds(patienceMs), true);
    {
        std::lock_guard<std::mutex> lock(Reg().heldMutex);
        for (auto& held : Reg().held) held.clear();
    }
    // These may have waiters and are finished with 0 callbacks. Held outcomes got no Completion
    // yet, so clearing them was enough.
    std::vector<Task> dropped = Worker::Get().TakeQueued();
    FinishDropped(dropped);
    // Waits for the delivery in progress only, as the queue has just been emptied; the worker
    // thread itself stays for the next task.
    Worker::Get().WaitIdle(patienceMs, false);
}

void KernelBorn() { Worker::Get().KernelBorn(); }
void KernelGone() { Worker::Get().KernelGone(); }

// Joins the thread unless called on it, so afterwards no delivery is in progress for other
// callers.
void StopWorker() { Worker::Get().Stop(true); }

void ShutdownThreads() {
    // One bound for all of them together, however many bursts run.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(2000);
    // Nothing is joined here, as a join has no time limit. If the bursts take 1200 ms to end, the
    // worker's threads get the remaining 800.
    StopAllBursts(deadline, false);
    Worker::Get().Stop(false);
    Worker::Get().WaitThreadsEnded(MsUntil(deadline));
}

void ForgetInheritedThreads() {
    // The parent's bursts are forgotten, never freed (their threads cannot
    // be joined or detached here); its held outcomes, which answer the
    // parent's requests and have no completion yet, are dropped.
    Registry& reg = Reg();
    // A mutex may have been locked in the parent by a thread that does not exist here and would
    // then never be unlocked. New ones are built in place, without destroying the old.
    new (&reg.heldMutex) std::mutex();
    new (&reg.heldCv) std::condition_variable();
    new (&reg.burstMutex) std::mutex();
    for (auto& held : reg.held) held.clear();
    // Written over rather than cleared: clearing could destroy a joinable std::thread, which ends
    // the process. lastBurstId stays, so the parent's ids are not handed out again.
    new (&reg.bursts) std::map<std::int32_t, std::shared_ptr<Burst>>();
    Worker::Get().ForgetThreads();
    State::Get().ForgetOtherThreads();
}

}  // namespace standin
