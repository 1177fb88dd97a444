// The critical section on POSIX systems: a recursive pthread mutex kept in
// the object's own storage, so that the thread that owns it may enter again.
#include <pthread.h>

#include <cstdlib>
#include <new>

#include "platform/platform.h"

namespace platform {
namespace {

static_assert(sizeof(pthread_mutex_t) <= 64, "the critical section's storage holds a pthread mutex");
static_assert(alignof(pthread_mutex_t) <= 16, "the critical section's storage is aligned for a pthread mutex");

pthread_mutex_t* Mutex(unsigned char* storage) { return std::launder(reinterpret_cast<pthread_mutex_t*>(storage)); }

}  // namespace

CriticalSection::CriticalSection() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t* mutex = new (m_storage) pthread_mutex_t;
    // Like InitializeCriticalSection, construction cannot report a failure;
    // a lock that could not be made is not something to run on.
    if (pthread_mutex_init(mutex, &attributes) != 0) std::abort();
    pthread_mutexattr_destroy(&attributes);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(Mutex(m_storage)); }

void CriticalSection::Enter() { pthread_mutex_lock(Mutex(m_storage)); }

void CriticalSection::Leave() { pthread_mutex_unlock(Mutex(m_storage)); }

}  // namespace platform
