// The two paths that Init builds: the service library's file in the folder
// that the caller names, and the Quay folder beside the host executable.
// Both are built in MAX_PATH buffers, as the library expects them; neither
// is ever cut to fit.
#pragma once

#include "platform/types.h"

// The full path of "NimboLib.dll" in `folder`, in `path`. A relative or
// empty folder is taken relative to the current folder as it is at the
// time of the call, as the interpreter's own file functions take it, so
// that the loader is handed one fully qualified file and never looks along
// a search path. The file name is appended with the platform's PathAppend.
//
// False when the path does not fit in MAX_PATH units with its terminator,
// or the current folder cannot be found; `path` is then empty and `tried`
// (if given) receives the path that was meant, for the load-failure line:
// the full folder, a separator and the file name, or the folder as given
// when the current folder is unknown. `tried` is left empty when even that
// cannot be made. Allocates only on failure.
bool BuildLibraryPath(LPCWSTR folder, WCHAR (&path)[MAX_PATH], WString* tried);

// "Common\Quay" beside the running executable, in `path`.
//
// False when there is no room for it: the executable's own path does not
// fit in MAX_PATH units (the system would hand over a cut path, whose
// folder is another one), or its folder and "Common\Quay" do not fit, or
// the executable's path cannot be found. `path` is then empty, no Quay
// folder is to be told to the library, and `tried` (if given) receives the
// folder that was meant, as far as it is known, for the log line.
bool BuildQuayPath(WCHAR (&path)[MAX_PATH], WString* tried);
