// The live objects' address set against a plain std::set: inserts, look-ups
// and erases in every order, across growth and across the wrap-around of
// the table's end, where an erase must move back exactly the entries that a
// look-up would otherwise no longer reach.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "client/AddressSet.h"

namespace {

const void* At(std::uintptr_t n) { return reinterpret_cast<const void*>(n); }

void ExpectSame(const AddressSet& set, const std::set<const void*>& model, const std::vector<const void*>& probes) {
    ASSERT_EQ(set.Size(), model.size());
    for (const void* p : probes) ASSERT_EQ(set.Contains(p), model.count(p) != 0) << p;
    std::set<const void*> visited;
    set.ForEach([&](const void* p) { EXPECT_TRUE(visited.insert(p).second) << p; });
    EXPECT_EQ(visited, model);
}

TEST(AddressSet, NullIsNeverAMember) {
    AddressSet set;
    EXPECT_FALSE(set.Insert(nullptr));
    EXPECT_FALSE(set.Contains(nullptr));
    EXPECT_FALSE(set.Erase(nullptr));
    EXPECT_EQ(set.Size(), 0u);
}

TEST(AddressSet, InsertTwiceEraseTwice) {
    AddressSet set;
    EXPECT_TRUE(set.Insert(At(0x1000)));
    EXPECT_FALSE(set.Insert(At(0x1000)));
    EXPECT_TRUE(set.Contains(At(0x1000)));
    EXPECT_FALSE(set.Contains(At(0x1008)));
    EXPECT_TRUE(set.Erase(At(0x1000)));
    EXPECT_FALSE(set.Erase(At(0x1000)));
    EXPECT_FALSE(set.Contains(At(0x1000)));
}

// Random work over a small range of aligned addresses (many collisions in
// a small table) and over spread ones, both through several growths.
TEST(AddressSet, MatchesASetUnderRandomWork) {
    for (std::uintptr_t spread : {std::uintptr_t{16}, std::uintptr_t{4096}, std::uintptr_t{0x10000000}}) {
        std::mt19937_64 random(spread);
        AddressSet set;
        std::set<const void*> model;
        std::vector<const void*> probes;
        for (std::uintptr_t i = 1; i <= 600; ++i) probes.push_back(At(i * spread));
        for (int step = 0; step < 20000; ++step) {
            const void* p = probes[random() % probes.size()];
            // Inserts win early, erases late: the set grows, then drains.
            const bool insert = (random() % 100) < (step < 10000 ? 70u : 30u);
            if (insert) {
                ASSERT_EQ(set.Insert(p), model.insert(p).second) << p;
            } else {
                ASSERT_EQ(set.Erase(p), model.erase(p) != 0) << p;
            }
            if (step % 500 == 0) ExpectSame(set, model, probes);
        }
        ExpectSame(set, model, probes);
    }
}

}  // namespace
