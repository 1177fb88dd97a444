// The end of a thread on Windows. A module learns of it only through
// DLL_THREAD_DETACH, the destructors of thread_local objects (run from
// there) and the fiber-local storage callbacks, all of them under the
// loader's lock, where a hook must not wait for anything that another
// thread may hold while it loads a module. So nothing is called.
#include "platform/platform.h"

namespace platform {

bool CallAtThreadEnd(ThreadEndHook, void*) { return false; }

}  // namespace platform
