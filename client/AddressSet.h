// AddressSet: a set of non-null addresses for the live objects' registry,
// asked on every call of every method. An open-addressing table of a power
// of two slots, found by a multiplication and a shift (no division, as a
// hashed container's prime bucket count needs), probed linearly; an erase
// moves the entries that follow back into the hole, so the table keeps no
// marks of erased entries and a look-up stops at the first empty slot. At
// most half of the slots are in use. Not synchronised: its owner's lock
// guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class AddressSet {
public:
    AddressSet() : m_slots(kInitialSlots, nullptr), m_shift(kBits - kInitialBits), m_count(0) {}

    // False when the address is there already (or null, which is never).
    bool Insert(const void* address) {
        if (address == nullptr) return false;
        if ((m_count + 1) * 2 > m_slots.size()) Grow();
        std::size_t i = Home(address);
        while (m_slots[i] != nullptr) {
            if (m_slots[i] == address) return false;
            i = Next(i);
        }
        m_slots[i] = address;
        ++m_count;
        return true;
    }

    bool Contains(const void* address) const {
        if (address == nullptr) return false;
        for (std::size_t i = Home(address); m_slots[i] != nullptr; i = Next(i)) {
            if (m_slots[i] == address) return true;
        }
        return false;
    }

    // False when the address was not there.
    bool Erase(const void* address) {
        if (address == nullptr) return false;
        std::size_t hole = Home(address);
        while (m_slots[hole] != address) {
            if (m_slots[hole] == nullptr) return false;
            hole = Next(hole);
        }
        // Each entry after the hole, up to the next empty slot, moves into
        // the hole unless its home lies (cyclically) after the hole and at
        // or before the entry's slot, where a look-up still finds it.
        for (std::size_t i = Next(hole); m_slots[i] != nullptr; i = Next(i)) {
            const std::size_t home = Home(m_slots[i]);
            const bool reachable = hole < i ? (hole < home && home <= i) : (hole < home || home <= i);
            if (!reachable) {
                m_slots[hole] = m_slots[i];
                hole = i;
            }
        }
        m_slots[hole] = nullptr;
        --m_count;
        return true;
    }

    std::size_t Size() const { return m_count; }

    // visit(address) for each address, in no particular order; the visit
    // must not change the set.
    template <typename Visit>
    void ForEach(Visit visit) const {
        for (const void* address : m_slots) {
            if (address != nullptr) visit(address);
        }
    }

private:
    static constexpr unsigned kBits = 64;
    static constexpr unsigned kInitialBits = 6;
    static constexpr std::size_t kInitialSlots = std::size_t{1} << kInitialBits;

    std::size_t Home(const void* address) const {
        // Fibonacci hashing: the high bits of the product mix every bit of
        // the address, also the low ones that alignment leaves zero.
        const std::uint64_t key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> m_shift);
    }
    std::size_t Next(std::size_t i) const { return (i + 1) & (m_slots.size() - 1); }

    void Grow() {
        std::vector<const void*> old(m_slots.size() * 2, nullptr);
        old.swap(m_slots);
        --m_shift;
        for (const void* address : old) {
            if (address == nullptr) continue;
            std::size_t i = Home(address);
            while (m_slots[i] != nullptr) i = Next(i);
            m_slots[i] = address;
        }
    }

    std::vector<const void*> m_slots;
    unsigned m_shift;  // kBits less the table's bits
    std::size_t m_count;
};
