// The translations of the library's return codes and callback reasons into
// NimboResult: constant tables, nothing built or allocated at run time, so
// that any thread can translate at any time, also while the process runs
// its static destructors at exit and the library's threads still deliver.
#include "client/ResultCodes.h"

#include <cstddef>

#include "diagnostics/DumpMsg.h"

namespace {

struct Translation {
    std::int32_t code;
    NimboResult result;
};

constexpr Translation kReturnCodes[] = {
    {0x00000000, NIMBO_RESULT_S_OK},
    {static_cast<std::int32_t>(0x86210001u), NIMBO_RESULT_E_UNKNOWN},
    {static_cast<std::int32_t>(0x86210002u), NIMBO_RESULT_E_NO_ACCTOKEN},
    {static_cast<std::int32_t>(0x86210004u), NIMBO_RESULT_E_NO_INIT},
};

constexpr Translation kReasons[] = {
    {0, NIMBO_RESULT_S_OK},
    {1, NIMBO_RESULT_E_CONNECT_FAIL},
    {2, NIMBO_RESULT_E_TOKEN_EXPIRED},
    {3, NIMBO_RESULT_E_TOKEN_EXPIRED},
    {6, NIMBO_RESULT_S_OK},
    {7, NIMBO_RESULT_E_USER_ABORT},
    {8, NIMBO_RESULT_E_AUTH_FAILED},
    {9, NIMBO_RESULT_E_MAXLOGIN_REACHED},
    {10, NIMBO_RESULT_E_CLIENT_REVOKED},
    {11, NIMBO_RESULT_E_GEN_AUTHINFO_FAIL},
};

// The table's translation of `code`; NIMBO_RESULT_E_UNKNOWN, with the log
// line `unknownFormat`, when it holds none.
template <std::size_t N>
NimboResult Translate(const Translation (&table)[N], std::int32_t code, const WCHAR* unknownFormat) {
    for (const Translation& row : table) {
        if (row.code == code) return row.result;
    }
    DumpMsgW(unknownFormat, code);
    return NIMBO_RESULT_E_UNKNOWN;
}

}  // namespace

NimboResult ConvertReturnResult(std::int32_t code) {
    return Translate(kReturnCodes, code, NIMBO_W("ConvertReturnResult Cannot found the return code: %d"));
}

NimboResult ConvertReasonResult(std::int32_t reason) {
    return Translate(kReasons, reason, NIMBO_W("ConvertReasonResult Cannot found the reason code: %d"));
}
