// A registry for the log switch's tests: one key that is always there, and
// a read whose result, written bytes and reported size the test chooses.
#pragma once

#include <string>

#include "platform/types.h"

namespace fakeregistry {

struct Read {
    LONG result;          // what RegistryQueryValue returns
    std::string written;  // the bytes it writes at the start of the buffer, whatever it returns
    DWORD size;           // the size it reports
};

void SetNextRead(const Read& read);
// Reads since the last SetNextRead.
int ReadCount();

}  // namespace fakeregistry
