// The translations of the library's return codes and callback reasons into
// NimboResult. Each table is built on the first call of its function, under
// the thread-safe initialisation of function-local statics, and only read
// afterwards. A build that runs out of memory leaves the table unbuilt (the
// next call builds it afresh) and that call answers NIMBO_RESULT_E_UNKNOWN.
// The tables are never destroyed: the library's threads may still deliver
// outcomes while the process runs its static destructors at exit.
#include "client/ResultCodes.h"

#include <map>
#include <new>

#include "diagnostics/DumpMsg.h"

namespace {

using Table = std::map<std::int32_t, NimboResult>;

Table BuildReturnTable() {
    Table table;
    table.emplace(0x00000000, NIMBO_RESULT_S_OK);
    table.emplace(static_cast<std::int32_t>(0x86210001u), NIMBO_RESULT_E_UNKNOWN);
    table.emplace(static_cast<std::int32_t>(0x86210002u), NIMBO_RESULT_E_NO_ACCTOKEN);
    table.emplace(static_cast<std::int32_t>(0x86210004u), NIMBO_RESULT_E_NO_INIT);
    return table;
}

Table BuildReasonTable() {
    Table table;
    table.emplace(0, NIMBO_RESULT_S_OK);
    table.emplace(1, NIMBO_RESULT_E_CONNECT_FAIL);
    table.emplace(2, NIMBO_RESULT_E_TOKEN_EXPIRED);
    table.emplace(3, NIMBO_RESULT_E_TOKEN_EXPIRED);
    table.emplace(6, NIMBO_RESULT_S_OK);
    table.emplace(7, NIMBO_RESULT_E_USER_ABORT);
    table.emplace(8, NIMBO_RESULT_E_AUTH_FAILED);
    table.emplace(9, NIMBO_RESULT_E_MAXLOGIN_REACHED);
    table.emplace(10, NIMBO_RESULT_E_CLIENT_REVOKED);
    table.emplace(11, NIMBO_RESULT_E_GEN_AUTHINFO_FAIL);
    return table;
}

}  // namespace

NimboResult ConvertReturnResult(std::int32_t code) {
    const Table* table;
    try {
        static const Table* s_table = new Table(BuildReturnTable());
        table = s_table;
    } catch (const std::bad_alloc&) {
        return NIMBO_RESULT_E_UNKNOWN;
    }
    const auto found = table->find(code);
    if (found != table->end()) return found->second;
    DumpMsgW(NIMBO_W("ConvertReturnResult Cannot found the return code: %d"), code);
    return NIMBO_RESULT_E_UNKNOWN;
}

NimboResult ConvertReasonResult(std::int32_t reason) {
    const Table* table;
    try {
        static const Table* s_table = new Table(BuildReasonTable());
        table = s_table;
    } catch (const std::bad_alloc&) {
        return NIMBO_RESULT_E_UNKNOWN;
    }
    const auto found = table->find(reason);
    if (found != table->end()) return found->second;
    DumpMsgW(NIMBO_W("ConvertReasonResult Cannot found the reason code: %d"), reason);
    return NIMBO_RESULT_E_UNKNOWN;
}
