/*
 * Unit tests of the blocked particle views. They cover uniform versus per-particle iterators,
 * lookups by BlockId, BlockCursor walks across empty blocks, the all-active override, zeroed
 * OwnedPad storage, and the fixed layout of the view structs. Each test builds its view with the
 * TestSupport helpers and reads it back, sometimes after changing a field to show that reads
 * ignore it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "mpm/transfer/BlockRefs.h"
#include "tests/support/Views.h"

namespace {

using Tarnis::BlockId;

TEST(PossiblyUniform, UniformBlockReadsOneValueEverywhere) {
    float const value = 2.5f;
    auto view = TestSupport::uniformView(&value, 100);
    EXPECT_EQ(view.size(), 100u);
    // BlockId takes the index first and the block second; every index of the uniform block reads
    // the one value.
    for (uint32_t i = 0; i < 100; i += 7) EXPECT_EQ(view[BlockId(i, 0)], 2.5f);
    // Any mode word other than all ones is uniform.
    float const values[3] = {1, 2, 3};
    Tarnis::PossiblyUniformIterator<float const> it{0x1234, values, 99};
    EXPECT_TRUE(it.isUniform());
    // With a uniform mode, index 2 still reads values[0].
    EXPECT_EQ(it[2], 1.0f);
    it.mode = ~uint64_t(0);
    // All-ones mode switches to per-particle reads, so index 2 reads values[2].
    EXPECT_EQ(it[2], 3.0f);
}

TEST(BlockRefs, ReadsByBlockIdWithoutSearch) {
    std::vector<int> values(20);
    for (int i = 0; i < 20; ++i) values[i] = 100 + i;
    TestSupport::BlockedData<int> data(values, {4, 6, 10});
    auto view = data.view();
    EXPECT_EQ(view.size(), 20u);
    // Block 2, index 5 is blocks[2] + 5 whatever the offsets say.
    view.offsets[2] = 999;
    EXPECT_EQ(view[BlockId(5, 2)], 115);
    EXPECT_EQ(view[BlockId(0, 1)], 104);
}

TEST(BlockCursor, WalksAcrossBlocksSkippingEmptyOnes) {
    std::vector<int> values(9);
    for (int i = 0; i < 9; ++i) values[i] = i;
    // Blocks 0, 2, 3 and 5 are empty, so the cursor must jump over them.
    TestSupport::BlockedData<int> data(values, {0, 3, 0, 0, 4, 0, 2});
    auto view = data.view();
    std::vector<int> seen;
    std::vector<BlockId> ids;
    Tarnis::BlockCursor<Tarnis::ArrayIter<int const>> cursor(view, 0);
    for (int g = 0; g < 9; ++g, cursor.advance()) {
        seen.push_back(cursor.value());
        ids.push_back(cursor.id());
    }
    EXPECT_EQ(seen, values);
    // The first value lives in block 1 because block 0 is empty.
    EXPECT_EQ(ids[0], BlockId(0, 1));
    // After the three values of block 1, the cursor skips the empty blocks 2 and 3.
    EXPECT_EQ(ids[3], BlockId(0, 4));
    // Seven values precede block 6, so global 7 is its index 0.
    EXPECT_EQ(ids[7], BlockId(0, 6));
    EXPECT_EQ(ids[8], BlockId(1, 6));
}

TEST(BlockCursor, StartsMidSequenceByUpperBound) {
    std::vector<int> values(12);
    for (int i = 0; i < 12; ++i) values[i] = i * 10;
    TestSupport::BlockedData<int> data(values, {5, 0, 4, 3});
    auto view = data.view();
    for (uint64_t g = 0; g < 12; ++g) {
        // Offsets are 0, 5, 5, 9, 12; a start at g = 5 must land in block 2, not in the empty
        // block 1.
        Tarnis::BlockCursor<Tarnis::ArrayIter<int const>> cursor(view, g);
        EXPECT_EQ(cursor.value(), int(g) * 10) << g;
        // Every element from g on, in order.
        for (uint64_t h = g; h < 12; ++h, cursor.advance()) ASSERT_EQ(cursor.value(), int(h) * 10);
    }
    Tarnis::BlockCursor<Tarnis::ArrayIter<int const>> at5(view, 5);
    EXPECT_EQ(at5.id(), BlockId(0, 2));
}

TEST(BlockCursor, NeverPassesTheLastIterableBlock) {
    std::vector<int> values = {1, 2, 3, 4};
    TestSupport::BlockedData<int> data(values, {2, 2});
    auto view = data.view();
    view.blockCount = 1; // iteration may visit block 0 only
    Tarnis::BlockCursor<Tarnis::ArrayIter<int const>> cursor(view, 0);
    // Two advances go past index 1 of block 0, yet the cursor stays in block 0 because blockCount
    // is 1.
    cursor.advance();
    cursor.advance();
    EXPECT_EQ(cursor.id().block, 0u);
}

TEST(ActiveParticleHandler, AllActiveOverridesFlags) {
    std::vector<bool> flags = {false, true, false};
    Helio::Array<bool> storage(3);
    for (int i = 0; i < 3; ++i) storage[i] = flags[i];
    Tarnis::ActiveParticleHandler handler;
    handler.activeFlags.blocks.push_back(Tarnis::PossiblyUniformIterator<bool const>::perParticle(storage.data()));
    handler.activeFlags.offsets = {0, 3};
    handler.activeFlags.blockCount = 1;
    // allActive makes every particle active whatever its flag says.
    handler.allActive = true;
    for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(handler.isActive(BlockId(i, 0)));
    handler.allActive = false;
    EXPECT_FALSE(handler.isActive(BlockId(0, 0)));
    EXPECT_TRUE(handler.isActive(BlockId(1, 0)));
    EXPECT_FALSE(handler.isActive(BlockId(2, 0)));
    // A null handler means every particle is active.
    EXPECT_TRUE(Tarnis::isParticleActive(nullptr, BlockId(0, 0)));
    EXPECT_FALSE(Tarnis::isParticleActive(&handler, BlockId(0, 0)));
}

TEST(OwnedPad, StartsZeroed) {
    Tarnis::OwnedPad<Korvex::Math::float3, 7> pad;
    // The pad holds 7^3 = 343 elements, and the 6 pad holds 6^3 = 216.
    ASSERT_EQ(pad.kSize, 343);
    for (int i = 0; i < 343; ++i) EXPECT_EQ(pad[i], (Korvex::Math::float3{0, 0, 0}));
    Tarnis::OwnedPad<float, 6> small;
    for (int i = 0; i < 216; ++i) EXPECT_EQ(small[i], 0.0f);
}

TEST(ViewLayout, MembersAndWidthsAreTheInterface) {
    using Refs = Tarnis::BlockRefs<Tarnis::ArrayIter<float const>>;
    EXPECT_EQ(offsetof(Refs, blocks), 0u);
    EXPECT_LT(offsetof(Refs, blocks), offsetof(Refs, offsets));
    EXPECT_LT(offsetof(Refs, offsets), offsetof(Refs, firstBlock));
    // blockCount follows firstBlock immediately, four bytes after it.
    EXPECT_EQ(offsetof(Refs, blockCount), offsetof(Refs, firstBlock) + 4);
    EXPECT_EQ(sizeof(Tarnis::BlockId), 8u);
    Tarnis::BlockId id(5, 2);
    // The block goes in the high 32 bits and the index in the low 32 bits.
    EXPECT_EQ(id.packed(), (uint64_t(2) << 32) | 5u);
    EXPECT_EQ(sizeof(Tarnis::PossiblyUniformIterator<double const>), 24u);
    EXPECT_EQ(offsetof(Tarnis::ActiveParticleHandler, activeFlags), 0u);
}

} // namespace
