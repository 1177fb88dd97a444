// GilReleaseScope: releases the Python interpreter lock for the life of a
// scope, when and only when the calling thread holds it. A thread that
// Python does not know, or that does not hold the lock, releases nothing.
#pragma once

struct _ts;

class GilReleaseScope {
public:
    GilReleaseScope();
    ~GilReleaseScope();
    GilReleaseScope(const GilReleaseScope&) = delete;
    GilReleaseScope& operator=(const GilReleaseScope&) = delete;

private:
    // The thread state saved on opening; null when nothing was released.
    struct _ts* m_pSavedState;
};
