// Whether the machine has a live network connection, as the system sees it.
#pragma once

#include "platform/types.h"

// 1 when alive, else 0 (with a log line telling no connection from a failed query).
BOOL CheckIsNetworkAlive();
