// NimboResult, the result of every class method, and the translations of
// the library's return codes and callback reasons into it.
#pragma once

#include <cstdint>

#include "platform/types.h"

// Signed 32-bit: 0 is success, every failure has its top bit set.
typedef LONG NimboResult;

constexpr NimboResult NIMBO_RESULT_S_OK = 0x00000000;
constexpr NimboResult NIMBO_RESULT_E_UNKNOWN = static_cast<NimboResult>(0x80000001u);
constexpr NimboResult NIMBO_RESULT_E_NO_ACCTOKEN = static_cast<NimboResult>(0x80000002u);
constexpr NimboResult NIMBO_RESULT_E_NO_INIT = static_cast<NimboResult>(0x80000004u);
constexpr NimboResult NIMBO_RESULT_E_CONNECT_FAIL = static_cast<NimboResult>(0x80000005u);
constexpr NimboResult NIMBO_RESULT_E_TOKEN_EXPIRED = static_cast<NimboResult>(0x80000006u);
constexpr NimboResult NIMBO_RESULT_E_TOKEN_INVALID = static_cast<NimboResult>(0x80000007u);
constexpr NimboResult NIMBO_RESULT_E_USER_ABORT = static_cast<NimboResult>(0x80000011u);
constexpr NimboResult NIMBO_RESULT_E_AUTH_FAILED = static_cast<NimboResult>(0x80000012u);
constexpr NimboResult NIMBO_RESULT_E_MAXLOGIN_REACHED = static_cast<NimboResult>(0x80000013u);
constexpr NimboResult NIMBO_RESULT_E_CLIENT_REVOKED = static_cast<NimboResult>(0x80000014u);
constexpr NimboResult NIMBO_RESULT_E_GEN_AUTHINFO_FAIL = static_cast<NimboResult>(0x80000015u);
constexpr NimboResult NIMBO_RESULT_E_DLL_LOAD_FAIL = static_cast<NimboResult>(0x81000001u);

// A kernel operation's return code as a NimboResult; unknown codes become
// NIMBO_RESULT_E_UNKNOWN with one log line.
NimboResult ConvertReturnResult(std::int32_t code);
// A callback reason as a NimboResult; unknown reasons become
// NIMBO_RESULT_E_UNKNOWN with one log line.
NimboResult ConvertReasonResult(std::int32_t reason);
