#include "standin/nimbolib/State.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "standin/nimbolib/Library.h"

namespace standin {

namespace {

constexpr const char* kDefaultSignInUrl = "https://accounts.nimbo.example/signin?client=desktop";

// Builds a new object for each reset, so snapshots of an earlier profile are not affected. Links
// keep the order in which they are added.
std::shared_ptr<ProfileData> DefaultProfile() {
    auto spProfile = std::make_shared<ProfileData>();
    spProfile->fields[1] = "u-5150-7734";
    spProfile->fields[2] = "Ada Lindqvist";
    spProfile->fields[3] = "ada.lindqvist@example.com";
    spProfile->links.emplace_back("Subscription management", "https://accounts.nimbo.example/subscriptions");
    spProfile->links.emplace_back("Help Center", "https://help.nimbo.example/");
    spProfile->links.emplace_back("Referral Program", "https://accounts.nimbo.example/referral?u=5150");
    return spProfile;
}

// Bounds what SetReturnCode accepts: 3 and 15 pass, 2 and 16 do not.
bool ValidOp(std::int32_t op) { return op >= 3 && op <= 15; }

// The digits of `value` in `base` (lower-case), at least `width` of them.
char* PutNumber(char* p, std::uint32_t value, std::uint32_t base, int width) {
    // Digits are collected lowest first and then copied out backwards. For value 7, base 10 and
    // width 4 the array holds 7, 0, 0, 0 and the output reads 0007. Sixteen places suffice for
    // bases 10 and 16, where 32 bits need at most 10 and 8 digits; the width must not exceed 16.
    // No terminator is written, and the returned pointer is where the next character goes.
    char digits[16];
    int n = 0;
    // Tests at the end so that a value of zero still yields one digit.
    do {
        digits[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0) *p++ = digits[--n];
    return p;
}

}  // namespace

// The length is explicit, so zero bytes inside the data are kept.
void CallRecord::SetNarrow(const char* bytes, std::size_t length) {
    call.dataKind = NIMBO_STANDIN_RECORD_NARROW;
    call.dataLength = static_cast<std::int32_t>(length);
    data.assign(bytes, length);
}

void CallRecord::SetWide(const WCHAR* units, std::size_t length) {
    call.dataKind = NIMBO_STANDIN_RECORD_WIDE;
    // dataLength counts units while data holds bytes: with a two-byte WCHAR, three units give a
    // dataLength of 3 and six bytes. GetCallData reports the byte figure.
    call.dataLength = static_cast<std::int32_t>(length);
    data.assign(reinterpret_cast<const char*>(units), length * sizeof(WCHAR));
}

// Keeps the number twice, as call.value and as its raw bytes in the machine's own order, so it can
// also be fetched through GetCallData.
void CallRecord::SetValue(std::int32_t value) {
    call.dataKind = NIMBO_STANDIN_RECORD_VALUE;
    call.dataLength = 4;
    call.value = value;
    data.assign(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Maps the sparse action codes onto the dense slots of the outcome arrays. Callers must check for
// -1 before they use the result as an index.
int ActionIndex(std::int32_t action) {
    switch (action) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        default: return -1;
    }
}

State& State::Get() {
    // Never destroyed: threads of the stand-in may still run when the
    // library's static objects are torn down.
    static State* const s_pState = [] {
        State* p = new State();
        KeptForGood(p);
        return p;
    }();
    return *s_pState;
}

// No lock is needed: initialisation of the static in Get makes other threads wait until the
// constructor is done.
State::State() { ResetLocked(); }

// ------------------------------------------------------------------ records

CallRecord State::NewCall(std::int32_t op, std::int32_t kernelId) const {
    // Needs no lock, as it touches only the new record. The sequence number and the result are
    // filled in later.
    CallRecord record;
    record.call.op = op;
    record.call.kernelId = kernelId;
    record.call.onStandinThread = OnStandinThread() ? 1 : 0;
    return record;
}

void State::Record(CallRecord&& record) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Both counts rise even when recording is off, so Stat and WaitForCalls keep working
        // without a log.
        ++m_cCalls;
        ++m_callsByOp[record.call.op];
        if (Flag(NIMBO_STANDIN_FLAG_RECORDING)) {
            // The sequence number equals the index in m_calls and must be taken under the same
            // lock as the push, or two calls could share a number.
            record.call.seq = static_cast<std::int32_t>(m_calls.size());
            m_calls.push_back(std::move(record));
        }
    }
    // Notifies after the lock is released, so that a woken waiter does not run straight into a
    // held mutex.
    m_cvCalls.notify_all();
}

void State::RecordDelivery(std::int32_t kernelId, std::int32_t code, std::int32_t reason, LONG_PTR data,
                           bool delivered, HRESULT result) {
    // Only the log depends on this switch; the totals are kept separately by CountDeliveries.
    if (!Flag(NIMBO_STANDIN_FLAG_RECORDING)) return;
    NimboStandinDelivery d{};
    d.kernelId = kernelId;
    d.code = code;
    d.reason = reason;
    d.data = static_cast<std::int64_t>(data);
    d.delivered = delivered ? 1 : 0;
    // A dropped delivery has no callback result, so the argument is ignored and 0 is stored.
    d.result = delivered ? result : 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    d.seq = static_cast<std::int32_t>(m_deliveries.size());
    m_deliveries.push_back(d);
}

void State::CountDeliveries(std::int64_t delivered, std::int64_t dropped) {
    // Relaxed order is enough, since these are plain totals and no other data is published through
    // them.
    if (delivered) m_cDelivered.fetch_add(delivered, std::memory_order_relaxed);
    if (dropped) m_cDropped.fetch_add(dropped, std::memory_order_relaxed);
}

void State::CountUninitTimeout() { m_cUninitTimeouts.fetch_add(1, std::memory_order_relaxed); }

std::int32_t State::CallCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // This is the number of logged calls, which falls behind the total in Stat when recording has
    // been off.
    return static_cast<std::int32_t>(m_calls.size());
}

bool State::GetCall(std::int32_t index, NimboStandinCall* pCall) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!pCall || index < 0 || static_cast<std::size_t>(index) >= m_calls.size()) return false;
    *pCall = m_calls[static_cast<std::size_t>(index)].call;
    return true;
}

std::int32_t State::GetCallData(std::int32_t index, void* buffer, std::int32_t capacity) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // -1 marks a bad index, which keeps it apart from 0 for a call without data.
    if (index < 0 || static_cast<std::size_t>(index) >= m_calls.size()) return -1;
    const std::string& data = m_calls[static_cast<std::size_t>(index)].data;
    if (buffer && capacity > 0) {
        // Copies what fits, adds no terminator, and the full size is returned all the same. With
        // 10 bytes of data and a capacity of 4, four are copied and 10 is returned. A null buffer
        // can therefore be used to ask for the size first.
        std::memcpy(buffer, data.data(), std::min<std::size_t>(data.size(), static_cast<std::size_t>(capacity)));
    }
    return static_cast<std::int32_t>(data.size());
}

std::int32_t State::WaitForCalls(std::int32_t op, std::int32_t count, std::int32_t timeoutMs) const {
    // The count is a total since the last reset, not the number of new calls. On a timeout the
    // result is the number reached so far, so callers compare it with what they asked for.
    std::unique_lock<std::mutex> lock(m_mutex);
    auto arrived = [&] {
        auto it = m_callsByOp.find(op);
        return it == m_callsByOp.end() ? 0 : it->second;
    };
    // The condition is checked under the lock before any waiting, so calls that came earlier count
    // and a spurious wake-up does no harm. A negative timeout becomes 0 and merely checks.
    m_cvCalls.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] { return arrived() >= count; });
    return arrived();
}

std::int32_t State::DeliveryCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::int32_t>(m_deliveries.size());
}

bool State::GetDelivery(std::int32_t index, NimboStandinDelivery* pDelivery) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!pDelivery || index < 0 || static_cast<std::size_t>(index) >= m_deliveries.size()) return false;
    *pDelivery = m_deliveries[static_cast<std::size_t>(index)];
    return true;
}

std::int64_t State::Stat(std::int32_t which) const {
    switch (which) {
        case NIMBO_STANDIN_STAT_CALLS: {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_cCalls;
        }
        case NIMBO_STANDIN_STAT_DELIVERED: return m_cDelivered.load(std::memory_order_relaxed);
        case NIMBO_STANDIN_STAT_DROPPED: return m_cDropped.load(std::memory_order_relaxed);
        case NIMBO_STANDIN_STAT_UNINIT_TIMEOUTS: return m_cUninitTimeouts.load(std::memory_order_relaxed);
        // An unknown selector gives -1, which cannot be mistaken for an empty counter.
        default: return -1;
    }
}

// ------------------------------------------------------------------ scripts

bool State::ReturnCodeFor(std::int32_t op, HRESULT* pCode) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_returnCodes.find(op);
    // *pCode is left alone when nothing is scripted, so callers can preset their default.
    if (it == m_returnCodes.end()) return false;
    *pCode = it->second;
    return true;
}

bool State::ConfigureReturnCodeFor(std::int32_t item, HRESULT* pCode) const {
    {
        // A code for the single item wins over the one for operation 5 as a whole. The inner scope
        // must end before ReturnCodeFor is called, because that locks the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_configureReturnCodes.find(item);
        if (it != m_configureReturnCodes.end()) {
            *pCode = it->second;
            return true;
        }
    }
    return ReturnCodeFor(5, pCode);
}

bool State::SetReturnCode(std::int32_t op, bool set, HRESULT code) {
    if (!ValidOp(op)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (set) {
        m_returnCodes[op] = code;
    } else {
        // Erasing is not the same as scripting S_OK: without an entry the kernel makes its own
        // checks again.
        m_returnCodes.erase(op);
    }
    return true;
}

void State::SetConfigureReturnCode(std::int32_t item, bool set, HRESULT code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (set) {
        m_configureReturnCodes[item] = code;
    } else {
        m_configureReturnCodes.erase(item);
    }
}

Outcome State::TakeOutcome(std::int32_t action) {
    const int index = ActionIndex(action);
    if (index < 0) return Outcome{};
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& queue = m_queuedOutcomes[static_cast<std::size_t>(index)];
    // The default is copied and stays in place, while queued outcomes are used up in order. With
    // two queued, the third request gets the default.
    if (queue.empty()) return m_defaultOutcomes[static_cast<std::size_t>(index)];
    Outcome outcome = std::move(queue.front());
    queue.pop_front();
    return outcome;
}

std::int32_t State::QueueOutcome(std::int32_t action, const Outcome& outcome) {
    const int index = ActionIndex(action);
    if (index < 0) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& queue = m_queuedOutcomes[static_cast<std::size_t>(index)];
    queue.push_back(outcome);
    // Returns the length of the queue including the new entry, or -1 for an unknown action.
    return static_cast<std::int32_t>(queue.size());
}

bool State::SetDefaultOutcome(std::int32_t action, std::int32_t reason, std::int32_t delayMs) {
    const int index = ActionIndex(action);
    if (index < 0) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    Outcome& outcome = m_defaultOutcomes[static_cast<std::size_t>(index)];
    // Starts from a fresh Outcome so that no other field of the previous default lingers.
    outcome = Outcome{};
    outcome.reason = reason;
    outcome.delayMs = std::max(delayMs, 0);
    return true;
}

// ------------------------------------------------------------------ switches

std::int32_t State::SetFlag(std::int32_t flag, bool on) {
    constexpr std::int32_t kKnown = NIMBO_STANDIN_FLAG_RECORDING | NIMBO_STANDIN_FLAG_UNTERMINATED_READERS |
                                    NIMBO_STANDIN_FLAG_UNTERMINATED_PROFILE | NIMBO_STANDIN_FLAG_UNTERMINATED_TITLES |
                                    NIMBO_STANDIN_FLAG_UNTERMINATED_ADDRESSES;
    // Refuses zero and any unknown bit before anything changes, so a mixed mask is not applied in
    // part.
    if (flag == 0 || (flag & ~kKnown) != 0) return -1;
    // A single atomic step both changes the bits and yields the old ones, so concurrent switches
    // do not overwrite each other.
    const std::int32_t before =
        on ? m_flags.fetch_or(flag, std::memory_order_relaxed) : m_flags.fetch_and(~flag, std::memory_order_relaxed);
    // For a mask of several bits the answer is 1 if at least one of them was on before.
    return (before & flag) != 0 ? 1 : 0;
}

// ------------------------------------------------------------------ the service

const std::string* State::TextLocked(std::int32_t which) const {
    // The caller must hold m_mutex, and may use the returned pointer only as long as it does.
    switch (which) {
        case NIMBO_STANDIN_TEXT_SIGNIN_URL: return &m_strSignInUrl;
        case NIMBO_STANDIN_TEXT_ACCESS_TOKEN: return &m_strAccessToken;
        case NIMBO_STANDIN_TEXT_MEMBER_TOKEN: return &m_strMemberToken;
        case NIMBO_STANDIN_TEXT_REFRESH_TOKEN: return &m_strRefreshToken;
        default: return nullptr;
    }
}

bool State::GetText(std::int32_t which, std::string* pText) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string* pFound = TextLocked(which);
    if (pFound == nullptr) return false;
    *pText = *pFound;
    return true;
}

bool State::SetText(std::int32_t which, std::string text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (which) {
        case NIMBO_STANDIN_TEXT_SIGNIN_URL: m_strSignInUrl = std::move(text); return true;
        case NIMBO_STANDIN_TEXT_ACCESS_TOKEN: m_strAccessToken = std::move(text); return true;
        case NIMBO_STANDIN_TEXT_MEMBER_TOKEN: m_strMemberToken = std::move(text); return true;
        case NIMBO_STANDIN_TEXT_REFRESH_TOKEN: m_strRefreshToken = std::move(text); return true;
        default: return false;
    }
}

bool State::SignedIn() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bSignedIn;
}

void State::ApplySignIn(const std::string& accessToken) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignedIn = true;
    // A token given by the caller is stored as it is and does not advance the serial.
    if (!accessToken.empty()) {
        m_strAccessToken = accessToken;
        return;
    }
    // A token of the service's own: a serial and a scrambled tail.
    ++m_cIssuedTokens;
    // Unsigned arithmetic wraps, so the tail follows from the serial alone and the sequence
    // repeats after a reset. Serial 1 gives the tail 9e3779b1 and the token
    // nat.0001.9e3779b1c5e69024.
    std::uint32_t tail = m_cIssuedTokens * 2654435761u;
    // "nat.%04u.%08x%08x", made by hand: the outcome of a sign-in waits for
    // it, and printf would be most of the service's own time per sign-in.
    char buffer[64];
    // At most 31 characters are written: 4 for the prefix, up to 10 for the serial, 1 for the dot
    // and 16 for the hex digits. The length comes from the pointers, so no terminator is needed.
    char* p = buffer;
    for (const char* prefix = "nat."; *prefix != '\0'; ++prefix) *p++ = *prefix;
    p = PutNumber(p, m_cIssuedTokens, 10, 4);
    *p++ = '.';
    p = PutNumber(p, tail, 16, 8);
    p = PutNumber(p, tail ^ 0x5bd1e995u, 16, 8);
    m_strAccessToken.assign(buffer, static_cast<std::size_t>(p - buffer));
}

void State::ApplySignOut() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignedIn = false;
    // Only the access token goes; the member and refresh tokens outlast a sign-out.
    m_strAccessToken.clear();
}

void State::SetSSOEnable(std::int32_t value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ssoEnable = value;
}

std::int32_t State::SSOEnable() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ssoEnable;
}

std::shared_ptr<const ProfileData> State::Profile() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Hands out a shared snapshot. Later changes swap in another object, so the caller can read
    // this one without the lock.
    return m_spProfile;
}

void State::SetProfileField(std::int32_t field, const char* bytes, std::int32_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Changes are made on a copy that then replaces the old profile. Editing in place would alter
    // data that holders of a snapshot may be reading.
    auto spProfile = std::make_shared<ProfileData>(*m_spProfile);
    if (bytes) {
        // A negative length means that the bytes end at a terminator; otherwise exactly that many
        // are taken, zeros included. Null bytes remove the field, which differs from setting it to
        // an empty string.
        spProfile->fields[field] = length < 0 ? std::string(bytes) : std::string(bytes, static_cast<std::size_t>(length));
    } else {
        spProfile->fields.erase(field);
    }
    m_spProfile = std::move(spProfile);
}

void State::ClearLinks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto spProfile = std::make_shared<ProfileData>(*m_spProfile);
    spProfile->links.clear();
    m_spProfile = std::move(spProfile);
}

std::int32_t State::AddLink(std::string title, std::string address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto spProfile = std::make_shared<ProfileData>(*m_spProfile);
    spProfile->links.emplace_back(std::move(title), std::move(address));
    // Taken before the move below, which leaves spProfile empty.
    const auto count = static_cast<std::int32_t>(spProfile->links.size());
    m_spProfile = std::move(spProfile);
    return count;
}

// ------------------------------------------------------------------ kernels

std::shared_ptr<KernelCore> State::NewKernel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A reset does not touch the counter, so a later kernel does not reuse the id of an earlier
    // one.
    auto spCore = std::make_shared<KernelCore>(++m_lastKernelId);
    // Two tables with different lifetimes: m_kernels keeps destroyed kernels until a reset so they
    // can still be looked up, m_liveKernels loses them on destruction.
    m_kernels[spCore->Id()] = spCore;
    m_liveKernels[spCore->Id()] = spCore;
    return spCore;
}

std::int32_t State::KernelDestroyed(std::int32_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_kernels.find(id);
    // The entry stays in m_kernels and is only marked, which is what ResetLocked later looks for.
    // The return value is the number of kernels still alive.
    if (it != m_kernels.end()) it->second->SetState(NIMBO_STANDIN_KERNEL_DESTROYED);
    m_liveKernels.erase(id);
    return static_cast<std::int32_t>(m_liveKernels.size());
}

std::shared_ptr<KernelCore> State::FindCore(std::int32_t id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_kernels.find(id);
    // Also finds destroyed kernels until the next reset. The shared pointer keeps the core alive
    // after the lock is released.
    return it == m_kernels.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<KernelCore>> State::InitializedCores() const {
    std::vector<std::shared_ptr<KernelCore>> cores;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Collects shared pointers under the lock so that the caller can work on the cores without
    // holding it.
    for (const auto& entry : m_liveKernels) {
        if (entry.second->State() == NIMBO_STANDIN_KERNEL_INITIALIZED) cores.push_back(entry.second);
    }
    return cores;
}

std::int32_t State::LastKernelId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastKernelId;
}

std::int32_t State::LiveKernels() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::int32_t>(m_liveKernels.size());
}

std::int32_t State::FindKernel(const std::string& productSID) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Walks from the highest id down, so the newest kernel wins when several share a product SID.
    // Kernels in other states are passed over, and 0 means that none matched.
    for (auto it = m_kernels.rbegin(); it != m_kernels.rend(); ++it) {
        const std::int32_t state = it->second->State();
        if ((state == NIMBO_STANDIN_KERNEL_INITIALIZED || state == NIMBO_STANDIN_KERNEL_UNINITIALIZED) &&
            it->second->ProductSID() == productSID) {
            return it->first;
        }
    }
    return 0;
}

// ------------------------------------------------------------------ reset

void State::Reset() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ResetLocked();
    }
    // Waiters wake and check again, but their counts have been cleared, so they go on waiting for
    // new calls or their timeout.
    m_cvCalls.notify_all();
}

void State::ForgetOtherThreads() {
    // Builds new objects over the old ones without destroying them, because a mutex may still be
    // locked by a thread that no longer exists. It must run while no other thread uses State, such
    // as in a child process just after a fork; the walk over m_kernels takes no lock for the same
    // reason.
    new (&m_mutex) std::mutex();
    new (&m_cvCalls) std::condition_variable();
    for (auto& entry : m_kernels) entry.second->ForgetOtherThreads();
}

// Negative values become 0. A reset brings back the default patience.
void State::SetUninitPatience(std::int32_t ms) { m_uninitPatienceMs.store(ms < 0 ? 0 : ms); }

std::chrono::milliseconds State::UninitPatience() const {
    return std::chrono::milliseconds(m_uninitPatienceMs.load());
}

// The caller holds m_mutex, or is the constructor.
void State::ResetLocked() {
    m_calls.clear();
    // clear keeps the capacity, so this asks for the memory of a long log to be given back.
    m_calls.shrink_to_fit();
    m_deliveries.clear();
    m_deliveries.shrink_to_fit();
    m_callsByOp.clear();
    m_cCalls = 0;
    m_cDelivered.store(0);
    m_cDropped.store(0);
    m_cUninitTimeouts.store(0);
    m_uninitPatienceMs.store(kDefaultUninitPatienceMs);
    m_returnCodes.clear();
    m_configureReturnCodes.clear();
    for (auto& queue : m_queuedOutcomes) queue.clear();
    for (auto& outcome : m_defaultOutcomes) outcome = Outcome{};
    // Recording is the one switch that is on after a reset.
    m_flags.store(NIMBO_STANDIN_FLAG_RECORDING);
    m_strSignInUrl = kDefaultSignInUrl;
    m_strAccessToken.clear();
    m_strMemberToken.clear();
    m_strRefreshToken.clear();
    m_bSignedIn = false;
    // -1 stands until SetSSOEnable is first called after the reset.
    m_ssoEnable = -1;
    m_cIssuedTokens = 0;
    m_spProfile = DefaultProfile();
    // Only destroyed kernels are dropped. The others still belong to live objects, whose ids must
    // remain valid for FindCore and KernelDestroyed.
    for (auto it = m_kernels.begin(); it != m_kernels.end();) {
        if (it->second->State() == NIMBO_STANDIN_KERNEL_DESTROYED) {
            // Erasing invalidates the iterator, so the loop continues from the one that erase
            // returns.
            it = m_kernels.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace standin
