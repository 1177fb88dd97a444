// Everything the stand-in knows, shared by its kernels and its controls:
// the service's texts and profile, the scripted return codes and outcomes,
// the switches, the records of calls and deliveries, and the kernels. One
// copy per loaded library, made on first use and never destroyed, so that
// no thread of the stand-in can outlive it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "standin/nimbolib/KernelCore.h"
#include "standin/nimbolib/NimboStandin.h"

namespace standin {

// The profile as user-information objects see it; never changed once made.
struct ProfileData {
    std::map<std::int32_t, std::string> fields;
    std::vector<std::pair<std::string, std::string>> links;  // title, address
};

// The outcome of one request of an action.
struct Outcome {
    std::int32_t reason = 0;
    std::int32_t delayMs = 0;
    std::int32_t flags = 0;
    std::int32_t dataKind = NIMBO_STANDIN_DATA_AUTO;
    std::string text;
    std::int64_t value = 0;
};

// A call record being filled in by the operation that it describes.
struct CallRecord {
    NimboStandinCall call{};
    std::string data;

    void SetNarrow(const char* bytes, std::size_t length);
    void SetWide(const WCHAR* units, std::size_t length);
    void SetValue(std::int32_t value);
};

// Actions that have outcomes: 1, 2 and 4, as indexes 0 to 2.
int ActionIndex(std::int32_t action);

class State {
public:
    static State& Get();

    // ---------------------------------------------------------- records
    CallRecord NewCall(std::int32_t op, std::int32_t kernelId) const;
    void Record(CallRecord&& record);
    void RecordDelivery(std::int32_t kernelId, std::int32_t code, std::int32_t reason, LONG_PTR data,
                        bool delivered, HRESULT result);
    void CountDeliveries(std::int64_t delivered, std::int64_t dropped);
    void CountUninitTimeout();
    // How long Uninitialize (and the release of a kernel still
    // initialised) waits for the kernel's callbacks under way before it
    // gives up (NimboStandin_SetUninitPatience; 60 s at start and after a
    // reset).
    void SetUninitPatience(std::int32_t ms);
    std::chrono::milliseconds UninitPatience() const;
    std::int32_t CallCount() const;
    bool GetCall(std::int32_t index, NimboStandinCall* pCall) const;
    std::int32_t GetCallData(std::int32_t index, void* buffer, std::int32_t capacity) const;
    std::int32_t WaitForCalls(std::int32_t op, std::int32_t count, std::int32_t timeoutMs) const;
    std::int32_t DeliveryCount() const;
    bool GetDelivery(std::int32_t index, NimboStandinDelivery* pDelivery) const;
    std::int64_t Stat(std::int32_t which) const;

    // ---------------------------------------------------------- scripts
    // A scripted return code for a slot (3 to 15), or for one Configure item.
    bool ReturnCodeFor(std::int32_t op, HRESULT* pCode) const;
    bool ConfigureReturnCodeFor(std::int32_t item, HRESULT* pCode) const;
    bool SetReturnCode(std::int32_t op, bool set, HRESULT code);
    void SetConfigureReturnCode(std::int32_t item, bool set, HRESULT code);

    // The next outcome of an action (1, 2 or 4): the first queued, else the default.
    Outcome TakeOutcome(std::int32_t action);
    std::int32_t QueueOutcome(std::int32_t action, const Outcome& outcome);
    bool SetDefaultOutcome(std::int32_t action, std::int32_t reason, std::int32_t delayMs);

    // ---------------------------------------------------------- switches
    bool Flag(std::int32_t flag) const { return (m_flags.load(std::memory_order_relaxed) & flag) != 0; }
    std::int32_t SetFlag(std::int32_t flag, bool on);

    // ---------------------------------------------------------- the service
    bool GetText(std::int32_t which, std::string* pText) const;
    // Runs f(text) on a text under the lock, without a copy of it (an unknown
    // text reads as empty). f must not call into State.
    template <class F>
    void WithText(std::int32_t which, F&& f) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string* pText = TextLocked(which);
        if (pText != nullptr) {
            f(*pText);
        } else {
            f(std::string());
        }
    }
    bool SetText(std::int32_t which, std::string text);
    bool SignedIn() const;
    // The effects of a successful sign-in (with the access token given, or
    // one of the service's own making) and sign-out.
    void ApplySignIn(const std::string& accessToken);
    void ApplySignOut();
    void SetSSOEnable(std::int32_t value);
    std::int32_t SSOEnable() const;

    std::shared_ptr<const ProfileData> Profile() const;
    void SetProfileField(std::int32_t field, const char* bytes, std::int32_t length);
    void ClearLinks();
    std::int32_t AddLink(std::string title, std::string address);

    // ---------------------------------------------------------- kernels
    std::shared_ptr<KernelCore> NewKernel();
    // Returns the number of kernels still alive.
    std::int32_t KernelDestroyed(std::int32_t id);
    std::shared_ptr<KernelCore> FindCore(std::int32_t id) const;
    std::vector<std::shared_ptr<KernelCore>> InitializedCores() const;
    std::int32_t LastKernelId() const;
    std::int32_t LiveKernels() const;
    std::int32_t FindKernel(const std::string& productSID) const;

    // Every script, switch, text, profile, record and counter back to its
    // initial value; kernels that are alive stay.
    void Reset();
    // In a forked child: the lock and condition made afresh (a gone thread
    // may have held or waited on them), and every kernel forgets the
    // parent's other threads too.
    void ForgetOtherThreads();

private:
    State();
    void ResetLocked();
    const std::string* TextLocked(std::int32_t which) const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cvCalls;

    // Records.
    std::vector<CallRecord> m_calls;
    std::vector<NimboStandinDelivery> m_deliveries;
    std::map<std::int32_t, std::int32_t> m_callsByOp;
    std::int64_t m_cCalls = 0;
    std::atomic<std::int64_t> m_cDelivered{0};
    std::atomic<std::int64_t> m_cDropped{0};
    std::atomic<std::int64_t> m_cUninitTimeouts{0};
    static constexpr std::int32_t kDefaultUninitPatienceMs = 60000;
    std::atomic<std::int32_t> m_uninitPatienceMs{kDefaultUninitPatienceMs};

    // Scripts.
    std::map<std::int32_t, HRESULT> m_returnCodes;
    std::map<std::int32_t, HRESULT> m_configureReturnCodes;
    std::array<std::deque<Outcome>, 3> m_queuedOutcomes;
    std::array<Outcome, 3> m_defaultOutcomes;

    // Switches.
    std::atomic<std::int32_t> m_flags{NIMBO_STANDIN_FLAG_RECORDING};

    // The service.
    std::string m_strSignInUrl;
    std::string m_strAccessToken;
    std::string m_strMemberToken;
    std::string m_strRefreshToken;
    bool m_bSignedIn = false;
    std::int32_t m_ssoEnable = -1;
    std::uint32_t m_cIssuedTokens = 0;
    std::shared_ptr<ProfileData> m_spProfile;

    // Kernels: every one made since the reset, and the ones still alive.
    std::map<std::int32_t, std::shared_ptr<KernelCore>> m_kernels;
    std::map<std::int32_t, std::shared_ptr<KernelCore>> m_liveKernels;
    std::int32_t m_lastKernelId = 0;
};

}  // namespace standin
