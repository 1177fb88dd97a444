// The stand-in's INimboKernel and the factory behind CreateNimbo2.
#pragma once

#include <cstdint>

#include "client/NimboInterfaces.h"

namespace standin {

// How CreateNimbo2 behaves; each variant of the library builds one.
enum class FactoryMode : int {
    Normal = 0,          // a new kernel and status 0
    NoExport = 1,        // (the variant exports no factory at all)
    NegativeStatus = 2,  // status E_FAIL and no kernel
    NullKernel = 3,      // status 0 and no kernel
};

// CreateNimbo2 for the given mode; the call is recorded.
std::int32_t CreateKernel(INimboKernel** ppKernel, FactoryMode mode);

}  // namespace standin
