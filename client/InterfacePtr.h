// An owning COM interface pointer: clearing it sets the member to null
// first and then calls Release, so a re-entrant look at the member never
// sees an interface that is being released.
#pragma once

template <class T>
class InterfacePtr {
public:
    InterfacePtr() = default;
    ~InterfacePtr() { Clear(); }
    InterfacePtr(const InterfacePtr&) = delete;
    InterfacePtr& operator=(const InterfacePtr&) = delete;

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    // The address of the member, for a factory or query that stores a new
    // reference in it. The member must be empty.
    T** Put() { return &m_p; }

    void Clear() {
        T* p = m_p;
        m_p = nullptr;
        if (p) p->Release();
    }

private:
    T* m_p = nullptr;
};
