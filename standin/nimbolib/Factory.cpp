// The factory export CreateNimbo2, in the form that this variant of the
// library builds (NIMBO_STANDIN_FACTORY_MODE, a standin::FactoryMode).
#include "platform/types.h"
#include "standin/nimbolib/StandinKernel.h"

#ifndef NIMBO_STANDIN_FACTORY_MODE
#define NIMBO_STANDIN_FACTORY_MODE 0
#endif

// The variant without the export leaves it out; everything else is the same.
#if NIMBO_STANDIN_FACTORY_MODE != 1
NIMBO_EXPORT std::int32_t NIMBO_STDMETHODCALLTYPE CreateNimbo2(INimboKernel** ppKernel) {
    return standin::CreateKernel(ppKernel, static_cast<standin::FactoryMode>(NIMBO_STANDIN_FACTORY_MODE));
}
#endif
