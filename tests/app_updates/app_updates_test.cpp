// Update channels are named byte for byte, and the update error's display texts.
#include "app_updates/app_updates.h"

#include <gtest/gtest.h>

namespace {

using app_updates::Error;
using app_updates::UpdateChannel;

TEST(UpdateChannel, ParsesExactlyTheThreeNames) {
    const struct {
        const char* text;
        UpdateChannel::Kind kind;
    } names[] = {{"stable", UpdateChannel::Kind::stable},
                 {"beta", UpdateChannel::Kind::beta},
                 {"canary", UpdateChannel::Kind::canary}};
    for (const auto& n : names) {
        auto channel = UpdateChannel::parse(n.text);
        ASSERT_TRUE(channel.ok()) << n.text;
        EXPECT_EQ(channel->kind(), n.kind);
        EXPECT_EQ(channel->name(), n.text);
    }
}

TEST(UpdateChannel, RefusesEveryOtherTextQuotingItAsGiven) {
    using namespace std::string_literals;
    for (const std::string& text :
         {"Stable"s, " stable"s, "stable "s, "STABLE"s, ""s, "nightly"s, "beta\n"s, "stabl"s, "stable\0"s, "'"s}) {
        auto channel = UpdateChannel::parse(text);
        ASSERT_FALSE(channel.ok()) << text;
        EXPECT_EQ(channel.error().kind(), Error::Kind::unknown_channel);
        EXPECT_EQ(channel.error().text(), "unknown update channel '" + text + "'");
    }
}

TEST(UpdateError, MessageFormShowsItsTextUnchanged) {
    for (const std::string text : {"GET https://download.example: timed out", "", "unknown update channel 'x'"}) {
        const Error e = Error::message(text);
        EXPECT_EQ(e.kind(), Error::Kind::message);
        EXPECT_EQ(e.text(), text);
    }
}

}  // namespace
