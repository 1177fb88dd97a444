// The profile that the listener captures from a successful user-information
// outcome: fields, link titles, references, and text that the library
// leaves without a terminator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "callbacks/NimboListener.h"
#include "platform/platform.h"
#include "callbacks_test_util.h"

using nimbo_test::LogCapture;

namespace {

// The library's objects, counting their references. They live on the
// test's stack; Release never frees them, so the counts can be checked.
template <class Interface>
class FakeObject : public Interface {
public:
    // Offers no other interface: a caller that asks for one gets null and E_NOINTERFACE, and the
    // reference count stays as it was.
    HRESULT NIMBO_STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        if (ppv != nullptr) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG NIMBO_STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_refs); }
    ULONG NIMBO_STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_refs); }
    long Refs() const { return m_refs; }

private:
    // Starts at 1 for the reference the test itself holds, so a capture whose AddRef and Release
    // calls balance brings Refs() back to 1.
    std::atomic<long> m_refs{1};
};

// One GetField call as a fake received it. The equality lets a test compare a whole list of calls,
// order and sizes included.
struct FieldCall {
    int field;
    std::uint32_t size;
    bool operator==(const FieldCall& o) const { return field == o.field && size == o.size; }
};

// Writes the text as the library promises to (terminated within the size),
// or fills the whole size with no terminator at all.
void WriteText(const std::string& text, bool terminated, char* buffer, std::uint32_t size) {
    // The whole size is written, so nothing in the buffer ends the text: "u-1001" in 128 bytes
    // becomes its 6 characters followed by 122 times 'x'.
    if (!terminated) {
        for (std::uint32_t i = 0; i < size; ++i) buffer[i] = i < text.size() ? text[i] : 'x';
        return;
    }
    // At most size - 1 characters are copied, which keeps the last byte for the terminator. The
    // size must be at least 1, because the subtraction is unsigned.
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Answers from the fields map and notes each request in calls, so a test can check both the
// captured text and the buffer widths that were asked for.
class FakeProfile : public FakeObject<INimboProfile> {
public:
    HRESULT NIMBO_STDMETHODCALLTYPE GetField(int field, char* buffer, std::uint32_t size) override {
        calls.push_back({field, size});
        auto it = fields.find(field);
        // A field that is not in the map still succeeds, with no text of its own; if terminated is
        // false, its buffer then holds nothing but 'x'.
        WriteText(it != fields.end() ? it->second : std::string(), terminated, buffer, size);
        return S_OK;
    }
    std::map<int, std::string> fields;
    bool terminated = true;
    std::vector<FieldCall> calls;
};

// Field 1 is the title and field 2 the address. Each has a terminator flag of its own, so a test
// can leave one unterminated while the other stays whole. Another field number leaves the buffer
// untouched and still returns S_OK.
class FakeLink : public FakeObject<INimboLink> {
public:
    FakeLink(std::string t, std::string a) : title(std::move(t)), address(std::move(a)) {}
    HRESULT NIMBO_STDMETHODCALLTYPE GetField(int field, char* buffer, std::uint32_t size) override {
        calls.push_back({field, size});
        if (field == 1) WriteText(title, titleTerminated, buffer, size);
        if (field == 2) WriteText(address, addressTerminated, buffer, size);
        return S_OK;
    }
    std::string title;
    std::string address;
    bool titleTerminated = true;
    bool addressTerminated = true;
    std::vector<FieldCall> calls;
};

// Holds plain pointers: the test owns the links and must keep them alive until the delivery is
// over.
class FakeLinkList : public FakeObject<INimboLinkList> {
public:
    HRESULT NIMBO_STDMETHODCALLTYPE GetItem(std::uint32_t index, INimboLink** ppLink) override {
        // With countOverride above the real size, the listener comes here for indexes that have no
        // link, and must cope with a null pointer and E_FAIL.
        if (index >= links.size()) {
            *ppLink = nullptr;
            return E_FAIL;
        }
        // The reference added here passes to the caller, who has to release it; the tests find a
        // forgotten one as Refs() above 1.
        links[index]->AddRef();
        *ppLink = links[index];
        return S_OK;
    }
    std::uint32_t NIMBO_STDMETHODCALLTYPE GetCount() override {
        // Zero means "use the real size", so the override can announce more or fewer links but not
        // an empty list.
        return countOverride != 0 ? countOverride : static_cast<std::uint32_t>(links.size());
    }
    std::vector<FakeLink*> links;
    std::uint32_t countOverride = 0;
};

// A null profile or links pointer makes the matching getter fail and hand out null; otherwise the
// getter adds a reference for the caller.
class FakeUserInfo : public FakeObject<INimboUserInfo> {
public:
    HRESULT NIMBO_STDMETHODCALLTYPE GetProfile(INimboProfile** ppProfile) override {
        // Counted before the null check, so a request that fails is counted as well.
        ++profileRequests;
        if (profile != nullptr) profile->AddRef();
        *ppProfile = profile;
        return profile != nullptr ? S_OK : E_FAIL;
    }
    HRESULT NIMBO_STDMETHODCALLTYPE GetLinks(INimboLinkList** ppLinks) override {
        if (links != nullptr) links->AddRef();
        *ppLinks = links;
        return links != nullptr ? S_OK : E_FAIL;
    }
    FakeProfile* profile = nullptr;
    FakeLinkList* links = nullptr;
    int profileRequests = 0;
};

// The parameter type matters: a FakeUserInfo* is first converted to its INimboUserInfo base, and
// that address is what goes into the integer. Casting the derived pointer directly would skip this
// conversion.
LONG_PTR AsData(INimboUserInfo* info) { return reinterpret_cast<LONG_PTR>(info); }

class UserInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // started cycle.
        ASSERT_TRUE(log.On());
        // A call waits for the outcome: only then is a profile captured.
        ASSERT_EQ(listener->BeginAction(NIMBO_ACTION_GET_USERINFO_RESULT), WaitEnd::Ready);
        profile.fields = {{1, "u-1001"}, {2, "Ada Example"}, {3, "ada@example.test"}};
        userInfo.profile = &profile;
        userInfo.links = &linkList;
    }

    // Delivers a successful outcome carrying userInfo.
    void Deliver(std::int32_t reason = 0) {
        // The data is passed along even when the reason reports a failure, which lets a test check
        // that the listener leaves it alone.
        EXPECT_EQ(listener->NimboCallback(NIMBO_ACTION_GET_USERINFO_RESULT, reason, AsData(&userInfo)), S_OK);
    }

    // Whether the outcome of code 4's cycle has arrived.
    bool Signalled() { return listener->IsActionDone(NIMBO_ACTION_GET_USERINFO_RESULT); }

    LogCapture log;
    // Declared before the fakes and therefore destroyed after them, so it must not hold on to one
    // of their references past a delivery.
    std::shared_ptr<NimboListener> listener = std::make_shared<NimboListener>();
    FakeProfile profile;
    FakeLinkList linkList;
    FakeUserInfo userInfo;
};

}  // namespace

// ------------------------------------------------------------ links by title

struct LinkCase {
    const char* name;
    // Title and address of each link, in the order in which the list hands them out.
    std::vector<std::pair<std::string, std::string>> links;
    // The two addresses expected in the record; empty where no title matches.
    std::string subsMgmt;
    std::string referral;
};

// UserInfoTest is not parameterised itself, so the parameter interface is added here to make
// GetParam() available beside the fixture's members.
class LinkTitleTest : public UserInfoTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTitleTest, CapturesTheProfileAndTheLinksWithTheirExactTitles) {
    const LinkCase& c = GetParam();
    // Owns the links for the whole test while linkList keeps raw pointers. Each link has its own
    // heap allocation, so growth of this vector does not move it.
    std::vector<std::unique_ptr<FakeLink>> links;
    for (const auto& l : c.links) {
        links.push_back(std::make_unique<FakeLink>(l.first, l.second));
        linkList.links.push_back(links.back().get());
    }
    log.Mark();
    Deliver();

    EXPECT_EQ(listener->m_resUserInfo, NIMBO_RESULT_S_OK);
    std::shared_ptr<_stNimboUserInfo> record = listener->m_pUserInfo;
    ASSERT_TRUE(record);
    EXPECT_STREQ(record->szUserID, "u-1001");
    EXPECT_STREQ(record->szUserName, "Ada Example");
    EXPECT_STREQ(record->szEmail, "ada@example.test");
    EXPECT_EQ(std::string(record->szSubsMgmtLink), c.subsMgmt);
    EXPECT_EQ(std::string(record->szReferralProgramURL), c.referral);

    // Each field is asked for with its own width, each title with 256.
    EXPECT_EQ(profile.calls, (std::vector<FieldCall>{{1, 128}, {2, 256}, {3, 512}}));
    for (const auto& link : links) {
        // The title has to be asked for first. The loop from index 1 accepts a link whose address
        // was never read, but any later call must be for field 2 with the full 2048 bytes.
        ASSERT_FALSE(link->calls.empty());
        EXPECT_EQ(link->calls[0], (FieldCall{1, 256}));
        for (std::size_t i = 1; i < link->calls.size(); ++i) EXPECT_EQ(link->calls[i], (FieldCall{2, 2048}));
        EXPECT_EQ(link->Refs(), 1) << "a link was not released";
    }
    // Every reference taken during the capture has been given back.
    EXPECT_EQ(userInfo.Refs(), 1);
    EXPECT_EQ(profile.Refs(), 1);
    EXPECT_EQ(linkList.Refs(), 1);

    // The profile's contents are not logged.
    const std::vector<std::string> expected = {
        "NimboListener::NimboCallback GetUserInfo Callback, reason = 0x00000000",
        "NimboListener::NimboCallback GetUserInfo Callback, m_resUserInfo = 0x00000000",
    };
    // The whole list is compared, so one extra line fails the test, whatever it says.
    EXPECT_EQ(log.Lines(), expected);
    EXPECT_TRUE(Signalled());
}

// Titles must match exactly: another letter case or a trailing blank leaves the address empty.
// With the same title twice, the later address replaces the earlier one, so r1 and then r2 gives
// r2. The case names become part of the test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Links, LinkTitleTest,
    ::testing::Values(
        LinkCase{"NoLinks", {}, "", ""},
        LinkCase{"ReferralAndAnother", {{"Referral Program", "https://r.test"}, {"Help", "https://h.test"}}, "",
                 "https://r.test"},
        LinkCase{"Both",
                 {{"Subscription management", "https://s.test"}, {"Referral Program", "https://r.test"}},
                 "https://s.test",
                 "https://r.test"},
        LinkCase{"LowerCaseTitle", {{"subscription management", "https://s.test"}}, "", ""},
        LinkCase{"UpperCaseTitle", {{"REFERRAL PROGRAM", "https://r.test"}}, "", ""},
        LinkCase{"TrailingBlank", {{"Referral Program ", "https://r.test"}}, "", ""},
        LinkCase{"LaterLinkWins",
                 {{"Referral Program", "https://r1.test"}, {"Referral Program", "https://r2.test"}},
                 "",
                 "https://r2.test"}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ outcomes without a profile

TEST_F(UserInfoTest, WithoutALinkListTheProfileIsStillCaptured) {
    // GetLinks now fails with a null list; this must cost only the two addresses, not the fields
    // already read from the profile.
    userInfo.links = nullptr;
    Deliver();
    ASSERT_TRUE(listener->m_pUserInfo);
    EXPECT_STREQ(listener->m_pUserInfo->szUserID, "u-1001");
    EXPECT_STREQ(listener->m_pUserInfo->szSubsMgmtLink, "");
    EXPECT_STREQ(listener->m_pUserInfo->szReferralProgramURL, "");
    EXPECT_EQ(userInfo.Refs(), 1);
    EXPECT_EQ(profile.Refs(), 1);
}

TEST_F(UserInfoTest, ASuccessWithoutDataLeavesNoRecord) {
    // Creates a record first, so that the next outcome has something to drop.
    Deliver();
    ASSERT_TRUE(listener->m_pUserInfo);
    // Reason 0 with no data still counts as a success and ends the wait, but the earlier record
    // must not remain as if it belonged to this outcome.
    EXPECT_EQ(listener->NimboCallback(NIMBO_ACTION_GET_USERINFO_RESULT, 0, 0), S_OK);
    EXPECT_FALSE(listener->m_pUserInfo);
    EXPECT_EQ(listener->m_resUserInfo, NIMBO_RESULT_S_OK);
    EXPECT_TRUE(Signalled());
}

TEST_F(UserInfoTest, AFailedOutcomeDropsTheRecordAndTouchesNoData) {
    Deliver();
    ASSERT_TRUE(listener->m_pUserInfo);
    // Remembered so that the failed outcome can be shown to add no request, however many the first
    // delivery made.
    const int requests = userInfo.profileRequests;
    Deliver(1);
    EXPECT_FALSE(listener->m_pUserInfo);
    EXPECT_EQ(listener->m_resUserInfo, NIMBO_RESULT_E_CONNECT_FAIL);
    EXPECT_EQ(userInfo.profileRequests, requests);
    EXPECT_EQ(userInfo.Refs(), 1);
    EXPECT_TRUE(Signalled());
}

// Each outcome gets a new record instead of rewriting the old one, so code that holds a shared_ptr
// keeps reading unchanged text.
TEST_F(UserInfoTest, ARecordTakenEarlierOutlivesTheNextOutcome) {
    Deliver();
    std::shared_ptr<_stNimboUserInfo> earlier = listener->m_pUserInfo;
    ASSERT_TRUE(earlier);
    profile.fields[1] = "u-2002";
    Deliver();
    ASSERT_TRUE(listener->m_pUserInfo);
    EXPECT_NE(listener->m_pUserInfo, earlier);
    EXPECT_STREQ(listener->m_pUserInfo->szUserID, "u-2002");
    EXPECT_STREQ(earlier->szUserID, "u-1001");
    // The local variable is the last owner: the listener has let go of the earlier record.
    EXPECT_EQ(earlier.use_count(), 1);
}

// ------------------------------------------------------------ text without a terminator

TEST_F(UserInfoTest, UnterminatedTextIsCutWithinItsBuffer) {
    profile.terminated = false;
    // A title that fills its buffer with no terminator matches nothing, even
    // when it begins with a known title; a later link still matches.
    FakeLink unterminatedTitle("Referral Program", "https://never.test");
    unterminatedTitle.titleTerminated = false;
    // 3000 characters do not fit the 2048-byte address buffer, so the unterminated answer fills it
    // with 's' to the last byte.
    FakeLink subsMgmt("Subscription management", std::string(3000, 's'));
    subsMgmt.addressTerminated = false;
    // The link that cannot match comes first, so the capture has to go on past it to find the
    // second.
    linkList.links = {&unterminatedTitle, &subsMgmt};

    Deliver();
    std::shared_ptr<_stNimboUserInfo> record = listener->m_pUserInfo;
    ASSERT_TRUE(record);
    // strnlen stays inside the array even if the terminator is missing. A result of size - 1 means
    // the last byte, and no earlier one, ends the text.
    EXPECT_EQ(strnlen(record->szUserID, sizeof(record->szUserID)), sizeof(record->szUserID) - 1);
    EXPECT_EQ(strnlen(record->szUserName, sizeof(record->szUserName)), sizeof(record->szUserName) - 1);
    EXPECT_EQ(strnlen(record->szEmail, sizeof(record->szEmail)), sizeof(record->szEmail) - 1);
    // The fake fills 128 bytes, and the last one becomes the terminator: 127 characters remain, 6
    // of the text and 121 times 'x'.
    EXPECT_EQ(std::string(record->szUserID), std::string("u-1001") + std::string(127 - 6, 'x'));
    EXPECT_STREQ(record->szReferralProgramURL, "");
    EXPECT_EQ(std::string(record->szSubsMgmtLink), std::string(2047, 's'));
    // Only the title was read: 16 characters of "Referral Program" and then 240 times 'x' match no
    // known title, so the address is not asked for.
    EXPECT_EQ(unterminatedTitle.calls, (std::vector<FieldCall>{{1, 256}}));
}

TEST_F(UserInfoTest, AMissingLinkBelowTheCountIsSkipped) {
    FakeLink referral("Referral Program", "https://r.test");
    linkList.links = {&referral};
    linkList.countOverride = 3;  // indexes 1 and 2 hand out no link
    Deliver();
    ASSERT_TRUE(listener->m_pUserInfo);
    // The two failed items after index 0 must neither end the capture without a record nor wipe
    // the address already found.
    EXPECT_STREQ(listener->m_pUserInfo->szReferralProgramURL, "https://r.test");
    EXPECT_EQ(referral.Refs(), 1);
}
