// The companion Hub: is it installed, and hand it the product's identity.
#pragma once

#include "platform/types.h"

// 1 when the Hub's executable path can be built from the registry, else 0.
BOOL IsHubInstalled();
// Informs a running Hub by WM_COPYDATA, or starts it. Releases the
// interpreter lock for its whole run. Either text may be null.
BOOL LaunchHub(LPCWSTR wcszProductSID, LPCWSTR wcszProductName);
