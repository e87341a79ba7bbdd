// Update channels and intents are named byte for byte, each channel has its fixed manifest path,
// and the update error's display texts.
#include "app_updates/app_updates.h"

#include <gtest/gtest.h>

#include "support/command_call.h"

namespace {

using app_updates::Error;
using app_updates::UpdateChannel;

// Checks the parsing of channels and intents, the manifest address built from a channel, and the
// texts of update errors. A parse gives either a value, whose kind and name are compared, or an
// error that quotes the input. parse_request joins the two parses, and its cases fix which error
// wins when both words are wrong. The tables hold complete texts, so a change of wording in the
// code needs the same change here.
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
    // The s suffix keeps a literal's full length, so "stable\0"s is seven bytes and must be
    // refused. As a plain C string it would end at the zero byte and pass for "stable".
    for (const std::string& text :
         {"Stable"s, " stable"s, "stable "s, "STABLE"s, ""s, "nightly"s, "beta\n"s, "stabl"s, "stable\0"s, "'"s}) {
        auto channel = UpdateChannel::parse(text);
        ASSERT_FALSE(channel.ok()) << text;
        EXPECT_EQ(channel.error().kind(), Error::Kind::unknown_channel);
        // Nothing is escaped or trimmed: the input "'" gives three quote marks in a row, and
        // "beta\n" keeps its line break.
        EXPECT_EQ(channel.error().text(), "unknown update channel '" + text + "'");
    }
}

TEST(UpdateError, MessageFormShowsItsTextUnchanged) {
    // The empty text must stay empty, with no default put in its place. The last text reads just
    // like an unknown_channel error, yet its kind remains message.
    for (const std::string text : {"GET https://download.example: timed out", "", "unknown update channel 'x'"}) {
        const Error e = Error::message(text);
        EXPECT_EQ(e.kind(), Error::Kind::message);
        EXPECT_EQ(e.text(), text);
    }
}

TEST(UpdateIntent, ParsesExactlyTheThreeNames) {
    using namespace std::string_literals;
    const struct {
        const char* text;
        app_updates::UpdateIntent::Kind kind;
    } names[] = {{"forward", app_updates::UpdateIntent::Kind::forward},
                 {"switch", app_updates::UpdateIntent::Kind::switch_},
                 {"restore", app_updates::UpdateIntent::Kind::restore}};
    for (const auto& n : names) {
        auto intent = app_updates::UpdateIntent::parse(n.text);
        ASSERT_TRUE(intent.ok()) << n.text;
        EXPECT_EQ(intent->kind(), n.kind);
        // `switch` is a C++ keyword, so the enumerator is switch_, while the name must still come
        // back as "switch".
        EXPECT_EQ(intent->name(), n.text);
    }
    for (const std::string& text : {"Forward"s, " switch"s, "restore "s, ""s, "back"s}) {
        auto intent = app_updates::UpdateIntent::parse(text);
        ASSERT_FALSE(intent.ok()) << text;
        EXPECT_EQ(intent.error().text(), "unknown update intent '" + text + "'");
    }
}

// The pair "Stable" and "Forward" settles the order: both words are wrong, and only the channel is
// named. With "canary" the channel passes, so the same "Forward" is then reported as the intent.
TEST(UpdateRequest, TheChannelIsReportedBeforeTheIntent) {
    const struct {
        const char* channel;
        const char* intent;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"beta", "forward", nullptr},
        {"Stable", "forward", "unknown update channel 'Stable'"},
        {" beta", "restore", "unknown update channel ' beta'"},
        {"", "switch", "unknown update channel ''"},
        {"Stable", "Forward", "unknown update channel 'Stable'"},
        {"canary", "Forward", "unknown update intent 'Forward'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + "/" + c.intent);
        auto request = app_updates::parse_request(c.channel, c.intent);
        if (!c.error) {
            // Stops the test on a refusal, because the lines below reach into the request.
            ASSERT_TRUE(request.ok());
            EXPECT_EQ(request->channel.name(), c.channel);
            EXPECT_EQ(request->intent.name(), c.intent);
            continue;
        }
        ASSERT_FALSE(request.ok());
        EXPECT_EQ(request.error().text(), c.error);
    }
}

TEST(UpdateChannel, ManifestPathsAreFixedPerChannelUnderTheDownloadBase) {
    // The base ends in a slash and the expected addresses have a single slash before "desktop", so
    // joining them must not double it.
    testing_support::ScopedEnv base("TOLVANE_DOWNLOAD_BASE", "http://127.0.0.1:9/");
    const struct {
        const char* channel;
        const char* url;
    } cases[] = {{"stable", "http://127.0.0.1:9/desktop/stable.json"},
                 {"beta", "http://127.0.0.1:9/desktop/beta.json"},
                 {"canary", "http://127.0.0.1:9/desktop/canary.json"}};
    for (const auto& c : cases) {
        auto channel = UpdateChannel::parse(c.channel);
        ASSERT_TRUE(channel.ok());
        EXPECT_EQ(app_updates::manifest_url(*channel), c.url);
    }
}

TEST(UpdateError, EveryVariantHasItsText) {
    const struct {
        // Some factories take only a detail and build the sentence round it:
        // invalid_intent("Forward") becomes "unknown update intent 'Forward'". Others, such as
        // updater and message, show their argument as the whole text.
        Error error;
        Error::Kind kind;
        // The busy text spells its dash as the three UTF-8 bytes E2 80 94, so the comparison does
        // not depend on the encoding the compiler assumes for the source.
        const char* text;
    } cases[] = {
        {Error::updater("the update manifest has no build for linux-x86_64"), Error::Kind::updater,
         "the update manifest has no build for linux-x86_64"},
        {Error::no_pending_update(), Error::Kind::no_pending_update, "there is no pending update"},
        {Error::token_mismatch(), Error::Kind::token_mismatch,
         "the pending update does not match the update that was fetched"},
        {Error::busy(), Error::Kind::busy,
         "an update is still being downloaded or installed \xE2\x80\x94 try again once it finishes"},
        {Error::not_kept("rename: Permission denied (os error 13)"), Error::Kind::not_kept,
         "the update could not be kept on disk: rename: Permission denied (os error 13)"},
        {Error::dev_build(), Error::Kind::dev_build, "updates are off in a local dev build"},
        {Error::invalid_intent("Forward"), Error::Kind::invalid_intent, "unknown update intent 'Forward'"},
        {Error::no_feed("beta"), Error::Kind::no_feed, "the beta channel isn't serving a build feed right now"},
        {Error::manifest_unreadable("expected value at line 1, column 1"), Error::Kind::manifest_unreadable,
         "the update manifest could not be read: expected value at line 1, column 1"},
        {Error::unknown_channel("x"), Error::Kind::unknown_channel, "unknown update channel 'x'"},
        {Error::message("GET http://127.0.0.1:9: timed out"), Error::Kind::message, "GET http://127.0.0.1:9: timed out"},
    };
    for (const auto& c : cases) {
        // The kind is checked apart from the text because different kinds can read alike:
        // unknown_channel("x") has the same text as a message error holding that sentence.
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.text(), c.text);
    }
}

}  // namespace
