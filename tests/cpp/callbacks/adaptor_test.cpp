// The COM adaptor that the library holds: its reference count, its
// interfaces, and how it forwards to the listener.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "callbacks/ListenerAdaptor.h"
#include "callbacks/NimboListener.h"
#include "callbacks_test_util.h"

using nimbo_test::Bounded;
using nimbo_test::Eventually;
using nimbo_test::LogCapture;

namespace {

// {12345678-1234-1234-1234-123456789ABC}: an interface nobody implements.
constexpr GUID kOtherIid = {0x12345678, 0x1234, 0x1234, {0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}};

// Calls on a face handed out as IUnknown, as the library makes them.
NIMBO_COM_LAYOUT_CALL ULONG AddRefAsUnknown(void* face) { return static_cast<IUnknown*>(face)->AddRef(); }
NIMBO_COM_LAYOUT_CALL ULONG ReleaseAsUnknown(void* face) { return static_cast<IUnknown*>(face)->Release(); }
NIMBO_COM_LAYOUT_CALL HRESULT QueryAsUnknown(void* face, REFIID iid, void** out) {
    return static_cast<IUnknown*>(face)->QueryInterface(iid, out);
}

// Gives each test an adaptor with one reference held in `callback`. A test must balance the
// references it adds, because TearDown releases just that one.
class AdaptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CreateListenerAdaptor(listener, &callback), S_OK);
        ASSERT_NE(callback, nullptr);
    }
    void TearDown() override {
        if (callback != nullptr) callback->Release();
    }

    // The count, read as AddRef and Release report it.
    ULONG Count() {
        // Release returns the count after undoing the AddRef, which is the count before the call.
        // The two steps are not atomic together, so the value is exact only while no other thread
        // touches the adaptor.
        callback->AddRef();
        return callback->Release();
    }
    NimboListenerAdaptor* Adaptor() { return static_cast<NimboListenerAdaptor*>(callback); }

    // Declared first, so it is constructed before the listener and destroyed after it; logging is
    // already set up when the listener is made.
    LogCapture log;
    std::shared_ptr<NimboListener> listener = std::make_shared<NimboListener>();
    INimboCallback* callback = nullptr;
};

}  // namespace

TEST_F(AdaptorTest, CreatedWithOneReferenceAndAShareOfTheListener) {
    EXPECT_EQ(Count(), 1u);
    // One share is the fixture's own, the other the adaptor's.
    EXPECT_EQ(listener.use_count(), 2);
}

TEST(AdaptorFactory, RefusesAnEmptyListenerAndLeavesTheOutPointer) {
    // A recognisable non-null address that is never dereferenced; it shows whether the factory
    // wrote to the out pointer on failure.
    INimboCallback* sentinel = reinterpret_cast<INimboCallback*>(static_cast<std::uintptr_t>(0x1234));
    INimboCallback* out = sentinel;
    EXPECT_EQ(CreateListenerAdaptor(nullptr, &out), E_POINTER);
    EXPECT_EQ(out, sentinel);
}

TEST(AdaptorFactory, WithoutAnOutPointerTheAdaptorIsNotKept) {
    auto listener = std::make_shared<NimboListener>();
    EXPECT_EQ(CreateListenerAdaptor(listener, nullptr), E_POINTER);
    // Only the local share is left, so the failed call kept no adaptor holding the listener.
    EXPECT_EQ(listener.use_count(), 1);
}

TEST_F(AdaptorTest, TheLastReleaseDestroysItAndReleasesTheListener) {
    EXPECT_EQ(callback->AddRef(), 2u);
    EXPECT_EQ(callback->Release(), 1u);
    EXPECT_EQ(listener.use_count(), 2);
    EXPECT_EQ(callback->Release(), 0u);
    // The adaptor is gone, so TearDown must not release it again.
    callback = nullptr;
    EXPECT_EQ(listener.use_count(), 1);
}

struct QueryCase {
    const char* name;
    GUID iid;
    HRESULT expected;
};

class AdaptorQueryTest : public AdaptorTest, public ::testing::WithParamInterface<QueryCase> {};

// Starts with a non-null `out` so that a refused interface must visibly clear it. Success adds
// exactly one reference; a refusal adds none.
TEST_P(AdaptorQueryTest, NonDelegatingQueryInterface) {
    const QueryCase& c = GetParam();
    void* out = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1234));
    EXPECT_EQ(Adaptor()->NonDelegatingQueryInterface(c.iid, &out), c.expected);
    if (c.expected == S_OK) {
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Count(), 2u);
        // Whichever face came back, its Release reaches the one count.
        EXPECT_EQ(ReleaseAsUnknown(out), 1u);
    } else {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(Count(), 1u);
    }
    // A null out pointer gives E_POINTER for supported and unsupported identifiers alike, and
    // leaves the count unchanged.
    EXPECT_EQ(Adaptor()->NonDelegatingQueryInterface(c.iid, nullptr), E_POINTER);
    EXPECT_EQ(Count(), 1u);
}

// The name function turns each case's name into the test's suffix, so names must be unique and
// made of characters allowed in a test name.
INSTANTIATE_TEST_SUITE_P(Interfaces, AdaptorQueryTest,
                         ::testing::Values(QueryCase{"Callback", IID_INimboCallback, S_OK},
                                           QueryCase{"Unknown", IID_IUnknown, S_OK},
                                           QueryCase{"Other", kOtherIid, E_NOINTERFACE}),
                         [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST_F(AdaptorTest, TheFacesItHandsOut) {
    void* asCallback = nullptr;
    ASSERT_EQ(callback->QueryInterface(IID_INimboCallback, &asCallback), S_OK);
    EXPECT_EQ(asCallback, static_cast<void*>(callback));

    void* asUnknown = nullptr;
    ASSERT_EQ(callback->QueryInterface(IID_IUnknown, &asUnknown), S_OK);
    // IUnknown is the non-delegating part, not the callback face.
    EXPECT_EQ(asUnknown, static_cast<void*>(static_cast<INonDelegatingUnknown*>(Adaptor())));
    // The fixture's reference plus one from each of the two queries.
    EXPECT_EQ(Count(), 3u);

    // The IUnknown face counts on the same count and can be asked again.
    EXPECT_EQ(AddRefAsUnknown(asUnknown), 4u);
    void* again = nullptr;
    ASSERT_EQ(QueryAsUnknown(asUnknown, IID_INimboCallback, &again), S_OK);
    EXPECT_EQ(again, static_cast<void*>(callback));
    EXPECT_EQ(Count(), 5u);

    // Four releases undo the three queries and the one AddRef, taking the count from 5 to 1. The
    // IUnknown face is released twice, once for its query and once for the AddRef.
    static_cast<INimboCallback*>(again)->Release();
    ReleaseAsUnknown(asUnknown);
    ReleaseAsUnknown(asUnknown);
    static_cast<INimboCallback*>(asCallback)->Release();
    EXPECT_EQ(Count(), 1u);
}

TEST_F(AdaptorTest, ForwardsCallbacksToTheListener) {
    ASSERT_EQ(listener->BeginAction(NIMBO_ACTION_SIGNIN_RESULT), WaitEnd::Ready);
    // Drops the lines logged by the set-up and BeginAction, so that lines[0] below comes from the
    // callback.
    log.Mark();
    EXPECT_EQ(callback->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 8, 0), S_OK);
    EXPECT_EQ(listener->m_resSignIn, NIMBO_RESULT_E_AUTH_FAILED);
    const std::vector<std::string> lines = log.Lines();
    // The adaptor's own line, then the listener's first: both must be there
    // before either is read.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "NimboListenerAdaptor::NimboCallback");
    EXPECT_EQ(lines[1], "NimboListener::NimboCallback SignIn Callback, reason = 8");
}

// Built directly, the adaptor starts at count 0, so the first AddRef returns 1, whereas the
// factory hands out an adaptor already at 1. The final Release destroys it, so the test has no
// delete.
TEST(AdaptorWithoutListener, ReturnsUnexpectedAndCallsNothing) {
    auto* adaptor = new NimboListenerAdaptor(nullptr);
    INimboCallback* callback = adaptor;
    EXPECT_EQ(callback->AddRef(), 1u);
    EXPECT_EQ(callback->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 0, 0), E_UNEXPECTED);
    EXPECT_EQ(callback->Release(), 0u);
}

// Eight threads make 20000 AddRef and Release pairs each on one adaptor. The fixture's reference
// stays held throughout, so AddRef must return at least 2 and Release at least 1 however the
// threads interleave.
TEST_F(AdaptorTest, CountsStayExactUnderConcurrentReferences) {
    constexpr int kThreads = 8;
    constexpr int kPairs = 20000;
    INimboCallback* shared = callback;
    std::vector<std::thread> threads;
    std::atomic<bool> belowOne{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([shared, &belowOne] {
            for (int i = 0; i < kPairs; ++i) {
                if (shared->AddRef() < 2u) belowOne = true;
                if (shared->Release() < 1u) belowOne = true;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(belowOne.load());
    // Read only after the joins, when Count is exact again; a lost increment or decrement would
    // leave a value other than 1.
    EXPECT_EQ(Count(), 1u);
}

// ------------------------------------------------------------ the delivery count

namespace {

// Whether thread `tid` of this process is inside a write() call right now.
bool InWrite(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_write;
}

}  // namespace

// A library thread counts as delivering from the adaptor's entry: while it
// is still in the adaptor (here held in its log line, whose output is a
// pipe that the test has filled), the listener is not idle, so a session's
// release never unloads the library under it.
TEST(AdaptorDelivery, CountsFromTheAdaptorsEntry) {
    LogCapture log;
    ASSERT_TRUE(log.On());
    char pattern[] = "/tmp/nimbo-adaptor-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string fifo = std::string(pattern) + "/output";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Both ends held here: the log's open never waits for a reader, and
    // its write waits while the pipe is full.
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);

    auto listener = std::make_shared<NimboListener>();
    INimboCallback* callback = nullptr;
    ASSERT_EQ(CreateListenerAdaptor(listener, &callback), S_OK);
    const std::string previous = std::getenv("NIMBO_DEBUG_OUTPUT");
    setenv("NIMBO_DEBUG_OUTPUT", fifo.c_str(), 1);

    std::atomic<pid_t> tid{0};
    Bounded<HRESULT> deliver([callback, &tid] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        return callback->NimboCallback(NIMBO_ACTION_SSO_SIGNIN_RESULT, 0, 0);
    });
    ASSERT_TRUE(Eventually([&tid] { return tid.load() != 0 && InWrite(tid.load()); }));
    EXPECT_FALSE(NimboListener::IsDeliveringOnThisThread());
    EXPECT_FALSE(listener->IsIdle()) << "a thread inside the adaptor reads as idle";

    // Drained until the delivery (its adaptor's line and the listener's) is done.
    std::vector<char> sink(65536);
    bool finished = false;
    for (int round = 0; round < 1000 && !finished; ++round) {
        while (read(fd, sink.data(), sink.size()) > 0) {
        }
        finished = deliver.Finished(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(deliver.Get(), S_OK);
    EXPECT_TRUE(listener->IsIdle());

    setenv("NIMBO_DEBUG_OUTPUT", previous.c_str(), 1);
    callback->Release();
    close(fd);
    unlink(fifo.c_str());
    rmdir(pattern);
}
