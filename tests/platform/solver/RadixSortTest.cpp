/*
 * Tests Tarnis::Detail::radixSortBits. It sorts keys on the field of bitCount bits starting at
 * lowBit, given a scratch buffer of the same size, and returns a pointer to the sorted keys. The
 * reference is std::stable_sort on the masked field, so each match checks both the order and
 * stability, with the bits outside the field still carried along. Cases cover 64-bit and 128-bit
 * keys, empty and constant-digit fields, and every thread count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "solver/RadixSort.h"
#include "tests/support/ThreadCounts.h"

namespace {

// 128-bit unsigned key type for the wide-key case; __extension__ allows the compiler extension
// without a warning.
__extension__ typedef unsigned __int128 uint128;

template <class Key>
std::vector<Key> sortedByField(std::vector<Key> keys, int lowBit, int bitCount) {
    // Shifting by the full key width is undefined, so a field as wide as the key uses the all-ones
    // mask instead; for example bitCount 64 with uint64_t.
    Key const mask = bitCount >= int(8 * sizeof(Key)) ? ~Key(0) : (Key(1) << bitCount) - 1;
    std::stable_sort(keys.begin(), keys.end(),
                     [&](Key a, Key b) { return ((a >> lowBit) & mask) < ((b >> lowBit) & mask); });
    return keys;
}

template <class Key>
std::vector<Key> radixSorted(std::vector<Key> keys, int lowBit, int bitCount) {
    std::vector<Key> buffer(keys.size());
    // The result is read through the returned pointer, not from keys, and copied before keys and
    // buffer are destroyed.
    Key const* out = Tarnis::Detail::radixSortBits(keys.data(), buffer.data(), keys.size(), lowBit, bitCount);
    return std::vector<Key>(out, out + keys.size());
}

// Keys carry bits outside the field: the sort must leave them with their key and must
// not reorder keys equal on the field (stability).
TEST(RadixSort, MatchesStableSortOnTheField) {
    TestSupport::Random random(7);
    struct Case {
        std::size_t n;
        int lowBit, bitCount;
    };
    for (Case c : {Case{1, 0, 8}, Case{2, 3, 5}, Case{1000, 0, 64}, Case{200000, 17, 24}, Case{150000, 20, 11},
                   Case{70000, 40, 3}}) {
        std::vector<uint64_t> keys(c.n);
        for (uint64_t& k : keys) k = random.next();
        EXPECT_EQ(radixSorted(keys, c.lowBit, c.bitCount), sortedByField(keys, c.lowBit, c.bitCount))
            << "n " << c.n << " field " << c.lowBit << "+" << c.bitCount;
    }
}

TEST(RadixSort, WideKeys) {
    TestSupport::Random random(8);
    std::vector<uint128> keys(100000);
    for (uint128& k : keys) k = (uint128(random.next()) << 64) | random.next();
    // A 100-bit field starting at bit 20 spans both 64-bit halves of each key.
    EXPECT_TRUE(radixSorted(keys, 20, 100) == sortedByField(keys, 20, 100));
}

TEST(RadixSort, EmptyFieldAndConstantDigitsLeaveOrder) {
    TestSupport::Random random(9);
    std::vector<uint64_t> keys(100000);
    for (uint64_t& k : keys) k = random.next() & 0xffff; // bits 16 and up are all zero
    std::vector<uint64_t> copy = keys;
    // A zero-width field and a field whose bits are all zero must both leave the input order
    // unchanged.
    EXPECT_EQ(radixSorted(keys, 0, 0), copy);
    EXPECT_EQ(radixSorted(keys, 16, 48), copy);
    // A field whose high digits are constant: only the varying digit moves keys.
    EXPECT_EQ(radixSorted(keys, 8, 40), sortedByField(keys, 8, 40));
}

TEST(RadixSort, SameResultForEveryThreadCount) {
    TestSupport::Random random(10);
    std::vector<uint64_t> keys(300000);
    // Shifting right by 10 leaves 54-bit keys, so the field of bits 19 to 48 varies throughout.
    for (uint64_t& k : keys) k = random.next() >> 10;
    std::vector<uint64_t> const expected = sortedByField(keys, 19, 30);
    for (int threads : TestSupport::kThreadCounts)
        EXPECT_EQ(TestSupport::withThreads(threads, [&] { return radixSorted(keys, 19, 30); }), expected)
            << threads << " threads";
}

} // namespace
