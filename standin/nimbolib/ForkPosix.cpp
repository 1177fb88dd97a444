// Where processes fork: the stand-in forgets the parent's threads in every
// child (ForgetInheritedThreads), before the child runs anything else.
#include <pthread.h>

#include "standin/nimbolib/Delivery.h"

namespace {

void InChild() { standin::ForgetInheritedThreads(); }

// Registered when the library is loaded.
[[maybe_unused]] const int g_registered = pthread_atfork(nullptr, nullptr, InChild);

}  // namespace
