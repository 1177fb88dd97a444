// The native benchmarks: what the debug log costs a caller while it is
// switched off, against the one test of a boolean that is its floor, and the
// round trip of a blocking call, taken apart:
//   BM_PingPong            the floor: a request/answer ping-pong to a
//                          persistent thread on a mutex and condition variables
//   BM_StandinRoundTrip    the stand-in library's own share: a sign-in started
//                          on its kernel, its outcome taken by a bare callback
//                          that wakes the caller through a condition variable
//   BM_ListenerRoundTrip   the module's native path: the same sign-in through
//                          the listener and its adaptor, waited for with
//                          BeginAction, WaitForAction, the result, ResetAction
// and the stand-in's share of a reader, BM_StandinReadAccessToken: its
// ReadAccessToken of a 64-byte token into a 1024-byte buffer.
// The last three need the stand-in library, named by the environment variable
// NIMBO_BENCH_STANDIN (the path of NimboLib.dll); without it they are skipped.
// bench/bench.py runs this program (JSON output, repetitions interleaved) on
// the processors on which it measures its own round trips and readers, and
// puts its figures beside the Python ones. The bare stand-in figures that the
// module's are divided by are taken again inside the Python process, with the
// same callback (bench/bare_callback.h), so that both sides of those ratios
// are measured alike; these here show that a separate program agrees.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/alloc_counter.h"
#include "bench/bare_callback.h"
#include "bench/pingpong.h"
#include "callbacks/ListenerAdaptor.h"
#include "callbacks/NimboListener.h"
#include "client/InterfacePtr.h"
#include "client/NimboInterfaces.h"
#include "diagnostics/DumpMsg.h"
#include "platform/platform.h"
#include "platform/types.h"
#include "platform/utf.h"

namespace {

// ------------------------------------------------------------------ the log

// The switch of the log is never loaded here, so it stays off.
void BM_LogOffDumpMsgW(benchmark::State& state) {
    if (IsDumpMsgOn()) {
        state.SkipWithError("the debug log is on");
        return;
    }
    const WCHAR* const method = NIMBO_W("SignIn");
    const char* const token = "token";
    std::int32_t reason = static_cast<std::int32_t>(0x80000001u);
    benchmark::DoNotOptimize(reason);
    nimbo_bench::StartCountingAllocations();
    for (auto _ : state) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::%s failed, reason: 0x%x, token %S"), method, reason, token);
    }
    const std::uint64_t allocations = nimbo_bench::StopCountingAllocations();
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations));
}
BENCHMARK(BM_LogOffDumpMsgW);

// The floor: one test of a boolean that is off, as the log's first step.
std::atomic<bool> g_switch{false};

void BM_LogOffBooleanTest(benchmark::State& state) {
    std::int32_t reason = static_cast<std::int32_t>(0x80000001u);
    for (auto _ : state) {
        if (g_switch.load(std::memory_order_relaxed)) {
            benchmark::DoNotOptimize(reason);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LogOffBooleanTest);

// ------------------------------------------------------------------ round trips

constexpr int kWarmUp = 100;

// One round trip to a persistent server thread and back.
void BM_PingPong(benchmark::State& state) {
    nimbo_bench::PingPong pingPong;
    for (int i = 0; i < kWarmUp; ++i) pingPong.RoundTrip();  // both threads running
    for (auto _ : state) {
        pingPong.RoundTrip();
    }
}
BENCHMARK(BM_PingPong)->UseRealTime();

// The stand-in library, loaded once for the program's life, with its call
// records (a test facility) switched off.
HMODULE StandinModule() {
    static HMODULE s_module = [] {
        const char* path = std::getenv("NIMBO_BENCH_STANDIN");
        if (path == nullptr || *path == '\0') return static_cast<HMODULE>(nullptr);
        HMODULE module = platform::LoadModule(platform::Utf8ToUtf16(path).c_str());
        // int32_t NimboStandin_SetFlag(int32_t flag, int32_t on); flag 1: recording
        typedef std::int32_t (*PFN_SETFLAG)(std::int32_t, std::int32_t);
        auto setFlag = reinterpret_cast<PFN_SETFLAG>(platform::FindExport(module, "NimboStandin_SetFlag"));
        if (setFlag != nullptr) setFlag(1, 0);
        return module;
    }();
    return s_module;
}

INimboKernel* NewStandinKernel(std::string* pError) {
    HMODULE s_module = StandinModule();
    if (s_module == nullptr) {
        *pError = "no stand-in library (NIMBO_BENCH_STANDIN)";
        return nullptr;
    }
    auto factory = reinterpret_cast<PFN_CREATENIMBO2>(platform::FindExport(s_module, NIMBO_FACTORY_EXPORT));
    INimboKernel* kernel = nullptr;
    if (factory == nullptr || factory(&kernel) < 0 || kernel == nullptr) {
        *pError = "the stand-in made no kernel";
        return nullptr;
    }
    return kernel;
}

// The bare callback that the Python suite's in-process figure uses too.
using nimbo_bench::BareCallback;

void BM_StandinRoundTrip(benchmark::State& state) {
    std::string error;
    INimboKernel* kernel = NewStandinKernel(&error);
    if (kernel == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    BareCallback callback;
    kernel->Initialize("bench-native-standin", &callback);
    std::uint64_t requested = 0;
    for (int i = 0; i < kWarmUp; ++i) {
        kernel->StartSignIn(nullptr);
        callback.WaitFor(++requested);
    }
    for (auto _ : state) {
        kernel->StartSignIn(nullptr);
        callback.WaitFor(++requested);
    }
    kernel->Uninitialize();
    kernel->Release();
}
BENCHMARK(BM_StandinRoundTrip)->UseRealTime();

void BM_ListenerRoundTrip(benchmark::State& state) {
    std::string error;
    INimboKernel* kernel = NewStandinKernel(&error);
    if (kernel == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto listener = std::make_shared<NimboListener>();
    INimboCallback* callback = nullptr;
    if (CreateListenerAdaptor(listener, &callback) != S_OK || callback == nullptr) {
        state.SkipWithError("no listener adaptor");
        kernel->Release();
        return;
    }
    kernel->Initialize("bench-native-listener", callback);
    NimboResult result = 0;
    auto signIn = [&] {
        listener->BeginAction(NIMBO_ACTION_SIGNIN_RESULT);
        kernel->StartSignIn(nullptr);
        listener->WaitForAction(NIMBO_ACTION_SIGNIN_RESULT);
        result = listener->ActionResult(NIMBO_ACTION_SIGNIN_RESULT);
        listener->ResetAction(NIMBO_ACTION_SIGNIN_RESULT);
    };
    for (int i = 0; i < kWarmUp; ++i) signIn();
    for (auto _ : state) {
        signIn();
    }
    benchmark::DoNotOptimize(result);
    kernel->Uninitialize();
    kernel->Release();
    callback->Release();
}
BENCHMARK(BM_ListenerRoundTrip)->UseRealTime();

void BM_StandinReadAccessToken(benchmark::State& state) {
    std::string error;
    INimboKernel* kernel = NewStandinKernel(&error);
    if (kernel == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    // int32_t NimboStandin_SetText(int32_t which, const char* bytes, int32_t length), which 2: the access token
    typedef std::int32_t (*PFN_SETTEXT)(std::int32_t, const char*, std::int32_t);
    auto setText = reinterpret_cast<PFN_SETTEXT>(platform::FindExport(StandinModule(), "NimboStandin_SetText"));
    if (setText == nullptr) {
        state.SkipWithError("the stand-in has no NimboStandin_SetText");
        kernel->Release();
        return;
    }
    const char token[] = "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT0123456789abcdef0123456789abcdef";
    static_assert(sizeof(token) == 65, "a 64-byte token");
    setText(2, token, 64);
    BareCallback callback;
    kernel->Initialize("bench-native-reader", &callback);
    char buffer[NIMBO_TEXT_BUFFER_SIZE];
    int length = 0;
    HRESULT hr = kernel->ReadAccessToken(buffer, NIMBO_TEXT_BUFFER_SIZE, &length);
    if (hr != S_OK) state.SkipWithError("ReadAccessToken refused");
    for (auto _ : state) {
        hr = kernel->ReadAccessToken(buffer, NIMBO_TEXT_BUFFER_SIZE, &length);
        benchmark::DoNotOptimize(buffer);
    }
    benchmark::DoNotOptimize(hr);
    kernel->Uninitialize();
    kernel->Release();
}
BENCHMARK(BM_StandinReadAccessToken);

}  // namespace

BENCHMARK_MAIN();
