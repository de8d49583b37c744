/*
 * Checks Tarnis::Scratch, a reusable buffer, for both float and double. It starts with no storage,
 * and grow and resize reuse the current block whenever capacity suffices, leaving its contents
 * alone. Growth past capacity keeps existing values, and a move hands the block over and leaves
 * the source empty but reusable.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "solver/Scratch.h"

namespace {

template <class Real>
class ScratchTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ScratchTest, Precisions);

TYPED_TEST(ScratchTest, StartsEmpty) {
    Tarnis::Scratch<TypeParam> s;
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.capacity(), 0u);
    EXPECT_EQ(s.data(), nullptr);
}

TYPED_TEST(ScratchTest, GrowKeepsStorageWhenLargeEnough) {
    Tarnis::Scratch<TypeParam> s;
    s.grow(100);
    ASSERT_NE(s.data(), nullptr);
    EXPECT_GE(s.size(), 100u);
    // The first allocation must be 64-byte aligned.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.data()) % 64, 0u);
    TypeParam* const first = s.data();
    for (int i = 0; i < 100; ++i) s.data()[i] = TypeParam(i);

    // A request below capacity (40 < 100) must not reallocate, and capacity stays at the 100
    // already held.
    s.grow(40);
    EXPECT_EQ(s.data(), first);
    EXPECT_EQ(s.capacity(), 100u);
    EXPECT_GE(s.size(), 40u);
    s.grow(100);
    EXPECT_EQ(s.data(), first);
    // Reuse does not touch the values.
    EXPECT_EQ(s.data()[99], TypeParam(99));

    s.grow(1000);
    EXPECT_GE(s.size(), 1000u);
    EXPECT_GE(s.capacity(), 1000u);
    s.data()[999] = TypeParam(1); // the whole range is usable
}

TYPED_TEST(ScratchTest, ResizeSetsSizeAndKeepsValuesOnGrowth) {
    Tarnis::Scratch<TypeParam> s;
    s.resize(3);
    ASSERT_EQ(s.size(), 3u);
    for (int i = 0; i < 3; ++i) s.data()[i] = TypeParam(i + 1);
    // Growing from 3 to 1000 elements must carry the first three values into the new block.
    s.resize(1000);
    ASSERT_EQ(s.size(), 1000u);
    EXPECT_EQ(s.data()[0], TypeParam(1));
    EXPECT_EQ(s.data()[2], TypeParam(3));

    TypeParam* const storage = s.data();
    s.resize(10);
    EXPECT_EQ(s.size(), 10u);
    EXPECT_EQ(s.data(), storage);
    EXPECT_EQ(s.capacity(), 1000u);
    // Shrinking to 0 only changes the size. resize(500) still fits in capacity 1000, so the block
    // and the old value at index 1 survive.
    s.resize(0);
    EXPECT_EQ(s.size(), 0u);
    s.resize(500);
    EXPECT_EQ(s.data(), storage);
    EXPECT_EQ(s.data()[1], TypeParam(2));
}

TYPED_TEST(ScratchTest, MoveTakesStorageAndLeavesSourceEmpty) {
    Tarnis::Scratch<TypeParam> a;
    a.resize(8);
    a.data()[7] = TypeParam(42);
    TypeParam* const storage = a.data();

    Tarnis::Scratch<TypeParam> b(std::move(a));
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(b.size(), 8u);
    EXPECT_EQ(b.data()[7], TypeParam(42));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.capacity(), 0u);

    Tarnis::Scratch<TypeParam> c;
    c.resize(3);
    // Move assignment replaces c's own 3-element block with b's.
    c = std::move(b);
    EXPECT_EQ(c.data(), storage);
    EXPECT_EQ(c.size(), 8u);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);

    // A moved-from buffer is usable again.
    a.grow(4);
    EXPECT_NE(a.data(), nullptr);
    EXPECT_GE(a.size(), 4u);
}

} // namespace
