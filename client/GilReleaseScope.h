// GilReleaseScope: releases the Python interpreter lock for the life of a
// scope, when and only when the calling thread holds it. A thread that
// Python does not know, or that does not hold the lock, releases nothing.
#pragma once

struct _ts;

class GilReleaseScope {
public:
    GilReleaseScope();
    // May end the thread: a thread that comes back while the interpreter
    // is finalising is ended by the interpreter (pthread_exit on POSIX),
    // which unwinds through this destructor. A destructor that may not
    // throw would turn that unwinding into std::terminate, ending the
    // whole process at exit.
    ~GilReleaseScope() noexcept(false);
    GilReleaseScope(const GilReleaseScope&) = delete;
    GilReleaseScope& operator=(const GilReleaseScope&) = delete;

private:
    // The thread state saved on opening; null when nothing was released.
    struct _ts* m_pSavedState;
};
