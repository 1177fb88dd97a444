// The end of a thread on Windows. A module learns of it through
// DLL_THREAD_DETACH and the destructors of thread_local objects run from
// there, under the loader's lock, where a hook must not wait for anything
// that another thread may hold while it loads a module (the interpreter
// lock among them). So nothing is called.
#include "platform/platform.h"

namespace platform {

bool CallAtThreadEnd(ThreadEndHook, void*) { return false; }

}  // namespace platform
