// GilReleaseScope: releases the Python interpreter lock for the life of a
// scope, when and only when the calling thread holds it (callbacks/
// ThreadStates.h, ThisThreadHoldsInterpreterLock). A thread that Python
// does not know, or that does not hold the lock, releases nothing.
#pragma once

struct _ts;

class GilReleaseScope {
public:
    GilReleaseScope();
    // For a method that only the interpreter calls (one that returns a
    // Python object), whose thread holds the lock by contract: released
    // without asking first.
    enum HeldByCaller { kHeldByCaller };
    explicit GilReleaseScope(HeldByCaller);
    // May end the thread: a thread that comes back while the interpreter
    // is finalising is ended by the interpreter (pthread_exit on POSIX),
    // which unwinds through this destructor. A destructor that may not
    // throw would turn that unwinding into std::terminate, ending the
    // whole process at exit.
    ~GilReleaseScope() noexcept(false);
    GilReleaseScope(const GilReleaseScope&) = delete;
    GilReleaseScope& operator=(const GilReleaseScope&) = delete;

    // Whether a long wait in this scope should stop now and then for
    // Python's signal handlers: the scope released the lock on the main
    // thread, the only one on which they run.
    bool CanRunSignalHandlers() const;
    // Takes the interpreter lock back for a moment and runs the signal
    // handlers that are due. False when one of them raised: its exception
    // is then pending for the caller to raise once the scope has closed.
    // May end the thread like the destructor.
    bool RunSignalHandlers() noexcept(false);

    // Records the thread that Python runs its signal handlers on; run at
    // import (and again in a forked child) with the interpreter lock held.
    static void NoteMainThread();
    // NoteMainThread now and in every forked child; run once at import.
    static void InstallMainThreadNote();

private:
    // The thread state saved on opening; null when nothing was released.
    struct _ts* m_pSavedState;
};
