/*
 * Builds a small tree of COM objects over one shared, read-only profile and copies its texts into
 * callers' buffers. NewUserInfo makes the root; the root hands out a profile or a link list, and
 * the list hands out links, each created with the flags and kernel id of its maker. Field reads go
 * through GetFieldOf to WriteText, which cuts or repeats the text. The getters work out their
 * result first and then record the call in State, failures included. A common base keeps the
 * reference count of each object and one count of live objects across all kinds.
 */
#include "standin/nimbolib/UserInfo.h"

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

namespace standin {

namespace {

constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);  // E_INVALIDARG

std::atomic<std::int32_t> g_cLiveObjects{0};

// The IUnknown part of every object here: an interlocked count, and
// IID_IUnknown as the only identifier answered besides the object's own.
template <class Interface, class Derived>
class ComObject : public Interface {
public:
    // m_cRef starts at 1, so the maker hands the object over without an AddRef.
    ComObject() { g_cLiveObjects.fetch_add(1, std::memory_order_relaxed); }

    HRESULT NIMBO_STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppvObject = static_cast<Interface*>(this);
            // The pointer handed out carries its own reference, which the caller must release
            // separately.
            AddRef();
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    ULONG NIMBO_STDMETHODCALLTYPE AddRef() override { return m_cRef.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG NIMBO_STDMETHODCALLTYPE Release() override {
        // Acquire-release makes everything other threads did before dropping their references
        // visible to the thread that deletes. AddRef can be relaxed because its caller already
        // holds a reference.
        const ULONG count = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0) {
            // Deleting as Derived runs the full destructor without relying on a virtual one in
            // Interface. The live count falls only afterwards, so an object stays counted until
            // its destructor has finished.
            delete static_cast<Derived*>(this);
            g_cLiveObjects.fetch_sub(1, std::memory_order_relaxed);
        }
        // The local value is returned because m_cRef no longer exists after the delete.
        return count;
    }

private:
    std::atomic<ULONG> m_cRef{1};
};

void RecordField(std::int32_t op, std::int32_t kernelId, std::int32_t field, const char* buffer, std::uint32_t size,
                 HRESULT result) {
    CallRecord record = State::Get().NewCall(op, kernelId);
    record.call.item = field;
    record.call.pointerNull = buffer ? 0 : 1;
    record.call.sizeIn = static_cast<std::int32_t>(size);
    record.call.result = result;
    State::Get().Record(std::move(record));
}

// The order of the checks matters: an unknown field writes an empty string to the buffer, which
// needs a non-null pointer and room for at least one byte.
HRESULT GetFieldOf(const std::map<std::int32_t, std::string>& fields, std::int32_t field, char* buffer,
                   std::uint32_t size, bool unterminated) {
    if (!buffer) return E_POINTER;
    if (size == 0) return kInvalidArg;
    auto it = fields.find(field);
    if (it == fields.end()) {
        buffer[0] = '\0';
        return kInvalidArg;
    }
    const std::uint32_t written = WriteText(it->second, buffer, size, unterminated);
    // S_FALSE reports a cut text. Five characters in a 5-byte buffer leave 4 plus the terminator,
    // so S_FALSE; 6 bytes give S_OK. Unterminated, the written count equals the size, so 5 bytes
    // are already enough for S_OK.
    return written < it->second.size() ? S_FALSE : S_OK;
}

// Holds its own share of the profile data, so it stays usable after the object that handed it out
// is released.
class StandinProfile final : public ComObject<INimboProfile, StandinProfile> {
public:
    StandinProfile(std::shared_ptr<const ProfileData> spProfile, std::int32_t flags, std::int32_t kernelId)
        : m_spProfile(std::move(spProfile)), m_flags(flags), m_kernelId(kernelId) {}

    HRESULT NIMBO_STDMETHODCALLTYPE GetField(int field, char* buffer, std::uint32_t cbSize) override {
        const HRESULT hr = GetFieldOf(m_spProfile->fields, field, buffer, cbSize,
                                      (m_flags & NIMBO_STANDIN_FLAG_UNTERMINATED_PROFILE) != 0);
        RecordField(NIMBO_STANDIN_OP_PROFILE_FIELD, m_kernelId, field, buffer, cbSize, hr);
        return hr;
    }

private:
    std::shared_ptr<const ProfileData> m_spProfile;
    std::int32_t m_flags;
    std::int32_t m_kernelId;
};

// Copies its two texts instead of sharing the profile, so it depends on neither the list nor the
// profile data.
class StandinLink final : public ComObject<INimboLink, StandinLink> {
public:
    StandinLink(const std::string& title, const std::string& address, std::int32_t flags, std::int32_t kernelId)
        : m_flags(flags), m_kernelId(kernelId) {
        // The keys are the field numbers that GetField accepts; any other number misses the map
        // and ends in kInvalidArg.
        m_fields[1] = title;
        m_fields[2] = address;
    }

    HRESULT NIMBO_STDMETHODCALLTYPE GetField(int field, char* buffer, std::uint32_t cbSize) override {
        // Each switch touches one field only: with just the titles flag set, field 2 is still
        // terminated.
        const bool unterminated = (field == 1 && (m_flags & NIMBO_STANDIN_FLAG_UNTERMINATED_TITLES) != 0) ||
                                  (field == 2 && (m_flags & NIMBO_STANDIN_FLAG_UNTERMINATED_ADDRESSES) != 0);
        const HRESULT hr = GetFieldOf(m_fields, field, buffer, cbSize, unterminated);
        RecordField(NIMBO_STANDIN_OP_LINK_FIELD, m_kernelId, field, buffer, cbSize, hr);
        return hr;
    }

private:
    std::map<std::int32_t, std::string> m_fields;
    std::int32_t m_flags;
    std::int32_t m_kernelId;
};

class StandinLinkList final : public ComObject<INimboLinkList, StandinLinkList> {
public:
    StandinLinkList(std::shared_ptr<const ProfileData> spProfile, std::int32_t flags, std::int32_t kernelId)
        : m_spProfile(std::move(spProfile)), m_flags(flags), m_kernelId(kernelId) {}

    // Indexes start at 0, so with two links index 2 fails and clears the out pointer. Each success
    // makes a new link object, even for an index asked before, and the caller owns its reference.
    HRESULT NIMBO_STDMETHODCALLTYPE GetItem(std::uint32_t index, INimboLink** ppLink) override {
        HRESULT hr = S_OK;
        if (!ppLink) {
            hr = E_POINTER;
        } else if (index >= m_spProfile->links.size()) {
            *ppLink = nullptr;
            hr = kInvalidArg;
        } else {
            const auto& link = m_spProfile->links[index];
            *ppLink = new StandinLink(link.first, link.second, m_flags, m_kernelId);
        }
        CallRecord record = State::Get().NewCall(NIMBO_STANDIN_OP_GET_ITEM, m_kernelId);
        record.call.item = static_cast<std::int32_t>(index);
        record.call.pointerNull = ppLink ? 0 : 1;
        record.call.result = hr;
        State::Get().Record(std::move(record));
        return hr;
    }

    std::uint32_t NIMBO_STDMETHODCALLTYPE GetCount() override {
        const auto count = static_cast<std::uint32_t>(m_spProfile->links.size());
        CallRecord record = State::Get().NewCall(NIMBO_STANDIN_OP_GET_COUNT, m_kernelId);
        // This method has no HRESULT, so the record's result holds the count itself.
        record.call.result = static_cast<std::int32_t>(count);
        State::Get().Record(std::move(record));
        return count;
    }

private:
    std::shared_ptr<const ProfileData> m_spProfile;
    std::int32_t m_flags;
    std::int32_t m_kernelId;
};

class StandinUserInfo final : public ComObject<INimboUserInfo, StandinUserInfo> {
public:
    StandinUserInfo(std::shared_ptr<const ProfileData> spProfile, std::int32_t flags, std::int32_t kernelId)
        : m_spProfile(std::move(spProfile)), m_flags(flags), m_kernelId(kernelId) {}

    HRESULT NIMBO_STDMETHODCALLTYPE GetProfile(INimboProfile** ppProfile) override {
        HRESULT hr = E_POINTER;
        // Nothing is created without an out pointer, since no one could release it.
        if (ppProfile) {
            *ppProfile = new StandinProfile(m_spProfile, m_flags, m_kernelId);
            hr = S_OK;
        }
        RecordOut(NIMBO_STANDIN_OP_GET_PROFILE, ppProfile != nullptr, hr);
        return hr;
    }

    HRESULT NIMBO_STDMETHODCALLTYPE GetLinks(INimboLinkList** ppLinks) override {
        HRESULT hr = E_POINTER;
        if (ppLinks) {
            *ppLinks = new StandinLinkList(m_spProfile, m_flags, m_kernelId);
            hr = S_OK;
        }
        RecordOut(NIMBO_STANDIN_OP_GET_LINKS, ppLinks != nullptr, hr);
        return hr;
    }

private:
    void RecordOut(std::int32_t op, bool hasOut, HRESULT hr) const {
        CallRecord record = State::Get().NewCall(op, m_kernelId);
        record.call.pointerNull = hasOut ? 0 : 1;
        record.call.result = hr;
        State::Get().Record(std::move(record));
    }

    std::shared_ptr<const ProfileData> m_spProfile;
    std::int32_t m_flags;
    std::int32_t m_kernelId;
};

}  // namespace

INimboUserInfo* NewUserInfo(std::shared_ptr<const ProfileData> spProfile, std::int32_t flags, std::int32_t kernelId) {
    return new StandinUserInfo(std::move(spProfile), flags, kernelId);
}

std::int32_t LiveObjects() { return g_cLiveObjects.load(std::memory_order_relaxed); }

std::uint32_t WriteText(const std::string& text, char* buffer, std::uint32_t size, bool unterminated) {
    // Also keeps size - 1 below from wrapping around at size 0.
    if (!buffer || size == 0) return 0;
    if (unterminated) {
        // An empty text would make the modulus divide by zero, so "x" is repeated in its place.
        // "abc" in 5 bytes becomes "abcab".
        const std::string& fill = text.empty() ? std::string("x") : text;
        for (std::uint32_t i = 0; i < size; ++i) buffer[i] = fill[i % fill.size()];
        return size;
    }
    // One byte is kept for the terminator: "abcdef" with size 4 copies 3 bytes and puts the
    // terminator at index 3. A text of exactly `size` bytes loses its last byte too.
    const std::uint32_t n = text.size() < size ? static_cast<std::uint32_t>(text.size()) : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n;
}

}  // namespace standin
