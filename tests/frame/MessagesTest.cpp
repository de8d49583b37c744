/*
 * Checks that reportError records exactly one Error message whose text is the message, " in ", the
 * function name and a newline, and that it does nothing when given no services or a recorder built
 * with false.
 */
#include <gtest/gtest.h>

#include "mpm/frame/Messages.h"

namespace {

TEST(Messages, ComposedAsMessageInFunction) {
    Helio::RecordingRuntimeServices services;
    Tarnis::reportError(&services, "dx must be positive", "computeMeshGridTopology");
    auto const messages = services.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].category, Helio::RuntimeMessageCategory::Error);
    // The category's underlying value is pinned to 1, so renumbering the enumeration fails here.
    EXPECT_EQ(static_cast<int>(messages[0].category), 1);
    EXPECT_STREQ(messages[0].text.c_str(), "dx must be positive in computeMeshGridTopology\n");
}

TEST(Messages, SilentWithoutServicesOrWhenDisabled) {
    EXPECT_NO_THROW(Tarnis::reportError(nullptr, "ignored", "f"));
    Helio::RecordingRuntimeServices disabled(false);
    Tarnis::reportError(&disabled, "ignored", "f");
    EXPECT_TRUE(disabled.messages().empty());
}

} // namespace
