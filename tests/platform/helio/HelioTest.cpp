/*
 * Exercises the Helio building blocks: Array growth, reallocation, alignment and copy/move; String
 * concatenation; shared and sole pointers with a write guard; Any's type-checked access with copy
 * on write when shared; and the runtime message recorder and job-cancellation flag. Each test
 * builds its own objects and checks them directly, so the tests do not depend on one another. The
 * one process-wide state touched is the cancellation flag, which the last test sets and then
 * clears so it ends false.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "helio/Helio.h"

namespace {

TEST(HelioArray, GrowthDoublesFromOneAndKeepsContents) {
    Helio::Array<int> a;
    EXPECT_EQ(a.capacity(), 0u);
    std::vector<std::size_t> capacities;
    for (int i = 0; i < 9; ++i) {
        a.push_back(i * 3);
        capacities.push_back(a.capacity());
    }
    // Capacity goes 0 to 1 on the first push and doubles only when a push finds the array full:
    // sizes 3, 5 and 9 move it to 4, 8 and 16.
    EXPECT_EQ(capacities, (std::vector<std::size_t>{1, 2, 4, 4, 8, 8, 8, 8, 16}));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(a[std::size_t(i)], i * 3);
    // Even this small block starts on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 64, 0u);

    a.resize(12);
    EXPECT_EQ(a[8], 24);
    EXPECT_EQ(a[11], 0); // value-initialised
    // Shrinking keeps the leading elements: a[1] is still 1 * 3.
    a.resize(2);
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1], 3);
    // An element of the array itself may be appended across a reallocation.
    Helio::Array<std::string> s;
    s.push_back("first");
    // The argument is a reference into the array's own storage, and this push grows capacity from
    // 1 to 2 (the next from 2 to 4), so the value must be taken before the old block goes.
    s.push_back(s[0]);
    s.push_back(s[1]);
    EXPECT_EQ(s[2], "first");
}

TEST(HelioArray, LargeBlocksKeepContentsAcrossTheSizeWhereTheirStorageChanges) {
    // Grown from small blocks into large ones (taken in whole huge pages) and copied,
    // moved and shrunk back: contents, value-initialisation and alignment hold throughout.
    std::size_t const large = Helio::Internal::kLargeBlock / sizeof(uint32_t);
    Helio::Array<uint32_t> a;
    // Past kLargeBlock bytes the storage moves from small blocks into large ones.
    for (uint32_t i = 0; i < large + 5; ++i) a.push_back(i * 2654435761u);
    EXPECT_GE(a.capacity() * sizeof(uint32_t), Helio::Internal::kLargeBlock);
    // 2 << 20 is 2 MiB, so large storage starts on that boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % (std::size_t(2) << 20), 0u);
    // b copies the large storage before a is resized, so b must keep exactly large + 5 values.
    Helio::Array<uint32_t> b(a);
    a.resize(3 * large);
    EXPECT_EQ(a[large + 4], uint32_t(large + 4) * 2654435761u);
    EXPECT_EQ(a[3 * large - 1], 0u);
    // c is compared with b only over b's large + 5 entries, which checks that the move and the
    // earlier resize kept every copied value.
    Helio::Array<uint32_t> c(std::move(a));
    bool same = b.size() == large + 5;
    for (std::size_t i = 0; same && i < b.size(); ++i) same = b[i] == c[i] && b[i] == uint32_t(i) * 2654435761u;
    EXPECT_TRUE(same);
    // Assigning a small array replaces c's large storage.
    c = Helio::Array<uint32_t>(4, 9u);
    EXPECT_EQ(c[3], 9u);
}

TEST(HelioArray, CopyIsDeepMoveEmptiesTheSource) {
    Helio::Array<float> a(3, 1.5f);
    Helio::Array<float> b(a);
    b[0] = 7.0f;
    EXPECT_EQ(a[0], 1.5f);
    Helio::Array<float> c(std::move(a));
    EXPECT_EQ(c.size(), 3u);
    EXPECT_EQ(a.size(), 0u);
    // A moved-from array has no block left, not just zero size.
    EXPECT_EQ(a.data(), nullptr);
}

TEST(HelioString, BuildCopyAndAppend) {
    Helio::String s("dx must be positive");
    Helio::String t = s + " in " + "computeMeshGridTopology";
    t += "\n";
    EXPECT_STREQ(t.c_str(), "dx must be positive in computeMeshGridTopology\n");
    EXPECT_STREQ(s.c_str(), "dx must be positive");
    EXPECT_TRUE(Helio::String().empty());
    // A null C string is taken as empty.
    EXPECT_TRUE(Helio::String(nullptr).empty());
}

TEST(HelioPtr, SharedSoleAndGuarded) {
    Helio::MutablePtr<int> m = Helio::makeMutable<int>(4);
    *m = 5;
    Helio::Ptr<int> p(std::move(m));
    // Building a Ptr from a moved MutablePtr leaves the MutablePtr null.
    EXPECT_FALSE(bool(m));
    ASSERT_TRUE(bool(p));
    Helio::Ptr<int> q = p;
    EXPECT_EQ(q.useCount(), 2);
    {
        // The guard gives write access to the object p holds, which q holds too at a use count of
        // 2.
        Helio::PtrGuard<int> guard(p);
        *guard = 6;
    }
    EXPECT_EQ(*q, 6); // shared: the guard wrote the one object
    EXPECT_FALSE(bool(Helio::Ptr<int>(nullptr)));
}

TEST(HelioAny, OtherTypesReadAsNothingAndWritesCopyOnShare) {
    Helio::Any empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.get<int>(), nullptr);

    Helio::Any a(Helio::Array<float>(2, 1.0f));
    EXPECT_EQ(a.get<Helio::Array<double>>(), nullptr);
    EXPECT_EQ(a.get<int>(), nullptr);
    ASSERT_NE(a.get<Helio::Array<float>>(), nullptr);

    Helio::Any b = a; // shares the value
    EXPECT_EQ(a.get<Helio::Array<float>>(), b.get<Helio::Array<float>>());
    (*b.getMutable<Helio::Array<float>>())[0] = 9.0f;
    EXPECT_EQ((*a.get<Helio::Array<float>>())[0], 1.0f);
    EXPECT_EQ((*b.get<Helio::Array<float>>())[0], 9.0f);
    // getMutable of a type other than the stored one gives null rather than a copy.
    EXPECT_EQ(b.getMutable<int>(), nullptr);
}

TEST(HelioRuntime, MessagesAreRecordedAndCancellationIsSettable) {
    Helio::RecordingRuntimeServices services;
    services.logMessage(Helio::RuntimeMessage(Helio::RuntimeMessageCategory::Error, "bad"));
    auto const messages = services.messages();
    ASSERT_EQ(messages.size(), 1u);
    // The Error category has the integer value 1.
    EXPECT_EQ(int(messages[0].category), 1);
    EXPECT_STREQ(messages[0].text.c_str(), "bad");
    services.clear();
    EXPECT_TRUE(services.messages().empty());
    services.setEnabled(false);
    EXPECT_FALSE(services.logEnabled());

    EXPECT_FALSE(Helio::isJobCancelled());
    // The flag is process-wide, so it is cleared again before the test ends.
    Helio::setJobCancelled(true);
    EXPECT_TRUE(Helio::isJobCancelled());
    Helio::setJobCancelled(false);
    EXPECT_FALSE(Helio::isJobCancelled());
    EXPECT_FALSE(KVX::exceptionMessage.empty());
}

} // namespace
