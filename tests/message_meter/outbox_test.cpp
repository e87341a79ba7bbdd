// The usage outbox: what `record` queues, the file form it reads and writes, batches, pruning and
// clearing by turn id.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "message_meter/message_meter.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using message_meter::MessageEntry;
using tolvane_backend::TolvaneBackend;
namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string here, not an error, so tests
// that care about absence ask fs::exists instead.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The parent folders are made first because a test may call this before any append has created
// them. The stream is a temporary, so it is flushed and closed at the end of the statement and the
// bytes are on disk for the next call. An existing file is overwritten.
void spill(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The default time lies under nine days before NOW, well inside the 35-day reporting window, so
// pruning keeps such an entry unless a test passes an older time.
MessageEntry entry(const std::string& turn, const std::string& org = "org_1",
                   const std::string& at = "2026-12-01T10:00:00.000Z") {
    return {turn, "claude", at, org, TolvaneBackend::production};
}

// Comparing the ids as a list checks the number of entries and their order in one step.
std::vector<std::string> turns(const std::vector<MessageEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.turn_id);
    return ids;
}

// A fixed clock for take_batch_and_prune, so what counts as stale does not depend on the day the
// tests run.
const auto NOW = *message_meter::parse_rfc3339("2026-12-10T00:00:00Z");

class Outbox : public ::testing::Test {
protected:
    // The outbox lies in the current account's data folder, so an account must be set before
    // path() is used. The members below, the temporary home among them, are constructed before
    // this runs.
    void SetUp() override { ASSERT_TRUE(accounts::set_current(std::string("user_01"))); }
    void TearDown() override { accounts::set_current(std::nullopt); }

    // Asked for again on each call, since the location follows the current account.
    fs::path path() const { return message_meter::outbox_path().value(); }

    testing_support::TempHome home;
    testing_support::LogCapture logs;
};

TEST_F(Outbox, AUserMessageIsAppendedAsProductionAndWakesTheReporter) {
    message_meter::FLUSH_WAKE.wait_for(0ms);  // no wake left over
    message_meter::record("claude", "user", "turn-1", "org_1");
    // The file is read only after the wake has been seen. Thirty seconds is an upper bound for a
    // slow machine; the wait ends as soon as the wake arrives.
    ASSERT_TRUE(message_meter::FLUSH_WAKE.wait_for(30s)) << "the reporter was not woken";

    const std::string text = slurp(path());
    // ordered_json keeps the keys as they stand in the file. The plain json type sorts them, and
    // the check of the key order below would then say nothing about what was written.
    const auto file = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(file["version"], 1);
    ASSERT_EQ(file["entries"].size(), 1u);
    const auto& written = file["entries"][0];
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"turnId", "provider", "occurredAt", "organizationId", "backend"}));
    EXPECT_EQ(written["turnId"], "turn-1");
    EXPECT_EQ(written["backend"], "production");
    EXPECT_TRUE(message_meter::parse_rfc3339(written["occurredAt"].get<std::string>()));
    // Twenty-four characters is the UTC form with milliseconds: 10 for the date, 1 for the T, 12
    // for 10:00:00.000 and 1 for the Z.
    EXPECT_EQ(written["occurredAt"].get<std::string>().size(), 24u);
    // The parser accepts any layout, so the two-space indentation has to be checked on the raw
    // text.
    EXPECT_NE(text.find("\n  \"entries\": [\n    {\n      \"turnId\""), std::string::npos) << text;
    EXPECT_EQ(path().parent_path(), accounts::data_dir().value());
}

TEST_F(Outbox, MessagesThatAreNotCountedAppendNothing) {
    struct Case {
        std::string provider;
        std::optional<std::string> source, turn, org;
        bool warns;
    };
    // The first five are passed over silently: no source, a source other than the user, the
    // provider "tolvane", no turn id, no organisation. The last five are user messages whose
    // provider is not a valid slug, through a capital, an underscore, emptiness, a length of 33,
    // or a quote and newline, and each of them gives one warning.
    const std::vector<Case> cases = {
        {"claude", std::nullopt, "t", "o", false},
        {"claude", "assistant", "t", "o", false},
        {"tolvane", "user", "t", "o", false},
        {"claude", "user", std::nullopt, "o", false},
        {"claude", "user", "t", std::nullopt, false},
        {"Claude", "user", "t", "o", true},
        {"open_ai", "user", "t", "o", true},
        {"", "user", "t", "o", true},
        {std::string(33, 'a'), "user", "t", "o", true},
        {"bad\"q\n", "user", "t", "o", true},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the line count below belongs to that case alone.
        testing_support::LogCapture seen;
        message_meter::record(c.provider, c.source, c.turn, c.org);
        EXPECT_FALSE(fs::exists(path())) << c.provider;
        const bool warned = seen.contains("message meter: not recording a message to provider ");
        EXPECT_EQ(warned, c.warns) << c.provider;
        EXPECT_EQ(seen.lines().size(), c.warns ? 1u : 0u) << c.provider;
    }
    // The fixture's own capture receives these lines too. In this raw string \n is a backslash and
    // an n: the provider is logged escaped, so a newline in it cannot break the log line in two.
    EXPECT_TRUE(logs.contains(R"(provider "bad\"q\n"; it is not a valid provider slug)"));
}

// Thirty-two is the longest slug accepted, as 33 is refused above. An empty turn id or
// organisation is a value and is recorded, while an absent one (nullopt) means the message is not
// counted.
TEST_F(Outbox, AThirtyTwoCharacterSlugAndEmptyIdsAreRecorded) {
    message_meter::FLUSH_WAKE.wait_for(0ms);
    message_meter::record(std::string(32, 'z'), "user", "", "");
    ASSERT_TRUE(message_meter::FLUSH_WAKE.wait_for(30s));
    const auto box = message_meter::read_outbox(path());
    ASSERT_EQ(box.entries.size(), 1u);
    EXPECT_EQ(box.entries[0].provider, std::string(32, 'z'));
    EXPECT_EQ(box.entries[0].turn_id, "");
}

TEST_F(Outbox, SignedOutRecordsNothingAndSaysWhy) {
    accounts::set_current(std::nullopt);
    message_meter::record("claude", "user", "t", "o");
    EXPECT_TRUE(logs.contains("message meter: could not record a message (no account has signed in)"));
}

TEST_F(Outbox, TheReaderTakesBothFormsAnyKeyOrderAndUnknownKeys) {
    // An entry may be an object or an array. In an array the position gives the meaning: turn id,
    // provider, time, organisation, then an optional backend. The unknown keys "extra" and "later"
    // are skipped.
    const auto box = message_meter::parse_outbox(R"({"entries":[
        {"backend":"staging","occurredAt":"x","extra":1,"organizationId":"o","provider":"p","turnId":"a"},
        ["b","p","x","o"],
        ["c","p","x","o","local"],
        {"turnId":"d","provider":"p","occurredAt":"x","organizationId":"o"}],"later":true})");
    ASSERT_TRUE(box) << box.error();
    // A missing version is read as 0 and is no reason to refuse the file.
    EXPECT_EQ(box.value().version, 0u);
    EXPECT_EQ(turns(box.value().entries), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(box.value().entries[0].backend, TolvaneBackend::staging);
    // An entry without a backend counts as production, in the array form here and in the object
    // form of the last entry.
    EXPECT_EQ(box.value().entries[1].backend, TolvaneBackend::production);
    EXPECT_EQ(box.value().entries[2].backend, TolvaneBackend::local);
    EXPECT_EQ(box.value().entries[3].backend, TolvaneBackend::production);

    // The outer object has an array form as well, the version followed by the entries, and both
    // levels can be arrays at once.
    const auto as_array = message_meter::parse_outbox(R"([1, [["e","p","x","o"]]])");
    ASSERT_TRUE(as_array) << as_array.error();
    EXPECT_EQ(as_array.value().version, 1u);
    EXPECT_EQ(turns(as_array.value().entries), (std::vector<std::string>{"e"}));
}

TEST_F(Outbox, TheReaderRefusesWhatIsNotAnOutbox) {
    // In order: cut short, a known key given twice, a version that is a string, a missing
    // organisation, a numeric turn id, a backend in the wrong case, an unknown backend, text after
    // the end, and a value that is neither object nor array. A single bad entry refuses the whole
    // outbox.
    const std::vector<std::string> bad = {
        "[",
        R"({"version":1,"version":1,"entries":[]})",
        R"({"version":"1","entries":[]})",
        R"({"version":1,"entries":[{"turnId":"a","provider":"p","occurredAt":"x"}]})",
        R"({"version":1,"entries":[{"turnId":1,"provider":"p","occurredAt":"x","organizationId":"o"}]})",
        R"({"entries":[{"turnId":"a","provider":"p","occurredAt":"x","organizationId":"o","backend":"Production"}]})",
        R"({"entries":[{"turnId":"a","provider":"p","occurredAt":"x","organizationId":"o","backend":"test"}]})",
        R"({"entries":[]} {})",
        R"("outbox")",
    };
    for (const auto& text : bad) EXPECT_FALSE(message_meter::parse_outbox(text)) << text;
}

TEST_F(Outbox, TheFirstAppendWritesVersionOne) {
    // No file exists yet. The append creates it with an explicit version 1, which a reader can
    // tell from the 0 of a file that names none.
    ASSERT_TRUE(message_meter::append_at(path(), entry("a")));
    auto box = message_meter::read_outbox(path());
    EXPECT_EQ(box.version, 1u);
    EXPECT_EQ(turns(box.entries), (std::vector<std::string>{"a"}));
}

// A file that does not parse is moved to `outbox.json.unreadable`, byte for byte, before the append
// starts a fresh outbox: its unsent entries are never destroyed.
TEST_F(Outbox, AnUnparsableFileIsSetAsideBeforeTheAppend) {
    // A valid entry leads most of the cases below. It still ends up only in the file set aside:
    // nothing is salvaged into the fresh outbox, which holds just "new".
    const std::string good = R"({"turnId":"a","provider":"claude","occurredAt":"2026-12-01T10:00:00.000Z","organizationId":"org_1"})";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cut short", R"({"version":1,"entries":[)" + good + R"(,{"turnId":"b","prov)"},
        {"an opening bracket only", "["},
        {"invalid UTF-8", R"({"version":1,"entries":[)" + good +
                              R"(,{"turnId":"b)" "\xff" R"(","provider":"claude","occurredAt":"2026-12-01T10:00:00.000Z","organizationId":"org_1"}]})"},
        {"one entry of the wrong type", R"({"version":1,"entries":[)" + good + R"(,{"turnId":7,"provider":"claude","occurredAt":"x","organizationId":"o"}]})"},
        {"a key given twice", R"({"version":1,"entries":[)" + good + R"(],"entries":[]})"},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        testing_support::LogCapture seen;
        // The file set aside by the previous case is removed, so the comparison below can only
        // pass on one made in this round.
        fs::remove(path().string() + ".unreadable");
        spill(path(), bytes);
        ASSERT_TRUE(message_meter::append_at(path(), entry("new")));
        EXPECT_EQ(slurp(path().string() + ".unreadable"), bytes);
        EXPECT_EQ(turns(message_meter::read_outbox(path()).entries), (std::vector<std::string>{"new"}));
        EXPECT_TRUE(seen.contains("Failed to parse the message outbox at " + path().string() + " ("));
        EXPECT_FALSE(seen.contains("starting empty"));
    }
}

// Every locked operation follows the same rule: a batch taken or cleared from an unparsable file
// sets it aside too, and a file that cannot be moved out of the way is never written over.
TEST_F(Outbox, AnUnparsableFileThatCannotBeSetAsideIsNotWrittenOver) {
    spill(path(), "[");
    fs::create_directories(path().string() + ".unreadable/keep");  // a rename cannot replace it
    const std::string refusal = path().string() + " could not be set aside (Is a directory); it is not written";
    const auto appended = message_meter::append_at(path(), entry("new"));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), refusal);
    // Taking a batch has no error to return, so a refusal looks like an empty batch. Clearing
    // returns false and logs the reason.
    EXPECT_TRUE(message_meter::take_batch_and_prune(path(), "org_1", TolvaneBackend::production, NOW).empty());
    EXPECT_FALSE(message_meter::clear_batch(path(), {entry("a")}));
    EXPECT_TRUE(logs.contains("message meter: could not clear a sent batch (" + refusal + ")"));
    EXPECT_EQ(slurp(path()), "[");

    // With the obstacle gone the same call succeeds in moving the file, so the earlier refusal
    // left nothing behind that blocks a later try.
    fs::remove_all(path().string() + ".unreadable");
    EXPECT_TRUE(message_meter::take_batch_and_prune(path(), "org_1", TolvaneBackend::production, NOW).empty());
    EXPECT_EQ(slurp(path().string() + ".unreadable"), "[");
    EXPECT_FALSE(fs::exists(path())) << "a batch of nothing writes nothing";
}

// A file a newer build wrote is left byte for byte as it is: no append, no batch, no pruning and
// no clearing, in either file form.
TEST_F(Outbox, ANewerVersionIsLeftAsItIsAndNothingIsReportedFromIt) {
    const std::string entries =
        R"([{"turnId":"a","provider":"claude","occurredAt":"2026-12-01T10:00:00.000Z","organizationId":"org_1","extra":1},
            {"turnId":"old","provider":"claude","occurredAt":"2020-01-01T00:00:00.000Z","organizationId":"org_1"}])";
    // The first two forms hold an entry that would match the batch and the clearing, and one from
    // 2020 that pruning would drop, so any write would show. The third has entries this build
    // cannot parse: the version must be judged before the entries, or the file would be taken for
    // unparsable and moved aside.
    for (const std::string& bytes : {R"({"version":2,"entries":)" + entries + R"(,"next":{"shape":"unknown"}})",
                                     "[2, " + entries + "]", std::string(R"({"version":2,"entries":"a later shape"})")}) {
        SCOPED_TRACE(bytes);
        testing_support::LogCapture seen;
        spill(path(), bytes);
        const auto appended = message_meter::append_at(path(), entry("b"));
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error(), path().string() + " is from a newer build; this build does not write it");
        EXPECT_TRUE(message_meter::take_batch_and_prune(path(), "org_1", TolvaneBackend::production, NOW).empty());
        EXPECT_FALSE(message_meter::clear_batch(path(), {entry("a")}));
        EXPECT_TRUE(message_meter::read_outbox(path()).entries.empty());
        EXPECT_EQ(slurp(path()), bytes);
        EXPECT_FALSE(fs::exists(path().string() + ".unreadable"));
        EXPECT_TRUE(seen.contains("Message outbox at " + path().string() +
                                  " is version 2 (this build writes 1); it is left as it is"));
    }
}

// Something other than a regular file where the outbox should be is neither read (a FIFO would
// block the reader for good, /dev/zero would never end) nor replaced.
TEST_F(Outbox, WhatIsNotARegularFileIsNeitherReadNorReplaced) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        // Uses symlink_status, which looks at the path itself. Following the link would report on
        // /dev/zero and could not show that the link is still there.
        std::function<bool(const fs::path&)> still_there;
        std::string why;  // the reader's text
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }, "not a regular file"},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         [](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }, "not a regular file"},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); },
         [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)); }, "Is a directory"},
    };
    for (const Case& c : cases) {
        const std::string refusal = path().string() + " could not be read (" + c.why + "); it is not written";
        SCOPED_TRACE(c.what);
        testing_support::LogCapture seen;
        // Neither mkfifo nor create_symlink makes missing parent folders.
        fs::create_directories(path().parent_path());
        c.make(path());
        const auto appended = message_meter::append_at(path(), entry("b"));
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error(), refusal);
        EXPECT_TRUE(message_meter::take_batch_and_prune(path(), "org_1", TolvaneBackend::production, NOW).empty());
        EXPECT_FALSE(message_meter::clear_batch(path(), {entry("a")}));
        EXPECT_TRUE(message_meter::read_outbox(path()).entries.empty());
        EXPECT_TRUE(c.still_there(path()));
        EXPECT_FALSE(fs::exists(path().string() + ".unreadable"));
        EXPECT_TRUE(seen.contains("Failed to read the message outbox at " + path().string() + " (" + c.why +
                                  "); it is left as it is"));
        // The next case needs the path free. remove_all also deletes the folder with its contents,
        // and for a link it removes the link, not the target.
        fs::remove_all(path());
    }
}

TEST_F(Outbox, ABatchTakesAHundredOfTheOrganisationInFileOrder) {
    message_meter::Outbox box{1, {}};
    for (int i = 0; i < 150; ++i) {
        box.entries.push_back(entry("t" + std::to_string(i)));
        // This entry and the staging one sit among the first hundred on purpose. If they counted
        // towards the limit, the batch would end at t97 and not at t99.
        if (i == 10) box.entries.push_back(entry("other", "org_2"));
        if (i == 20) {
            auto staging = entry("staging");
            staging.backend = TolvaneBackend::staging;
            box.entries.push_back(staging);
        }
    }
    ASSERT_TRUE(message_meter::write_outbox(path(), box));

    const auto first = message_meter::take_batch_and_prune(path(), "org_1", TolvaneBackend::production, NOW);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first.front().turn_id, "t0");
    EXPECT_EQ(first.back().turn_id, "t99");
    // All 152 are still there: 150 to report and the two that do not match. A batch that is never
    // cleared is therefore offered again.
    EXPECT_EQ(message_meter::read_outbox(path()).entries.size(), 152u) << "a batch stays until it is cleared";
    ASSERT_TRUE(message_meter::clear_batch(path(), first));

    const auto second = message_meter::take_batch_and_prune(path(), "org_1", TolvaneBackend::production, NOW);
    ASSERT_EQ(second.size(), 50u);
    EXPECT_EQ(second.front().turn_id, "t100");
    ASSERT_TRUE(message_meter::clear_batch(path(), second));
    // The entries of another organisation or backend survive both rounds, as their turn ids were
    // in neither batch.
    EXPECT_EQ(turns(message_meter::read_outbox(path()).entries), (std::vector<std::string>{"other", "staging"}));
}

TEST_F(Outbox, StaleEntriesOfAnyOrganisationAreDroppedWithOneInfoLine) {
    const auto at = [](std::chrono::seconds age) { return message_meter::format_occurred_at(NOW - age); };
    // The window includes its edge: an entry exactly 35 days old, 2026-11-05T00:00:00.000Z, is
    // kept and one a second older is dropped. "offset" is 23:00:00.5 in UTC, an hour before NOW,
    // so its zone and its single fraction digit must both be understood.
    ASSERT_TRUE(message_meter::write_outbox(
        path(), {1,
                 {entry("edge", "org_1", at(message_meter::REPORTING_WINDOW)),
                  entry("old", "org_2", at(message_meter::REPORTING_WINDOW + 1s)),
                  entry("garbled", "org_2", "yesterday"), entry("offset", "org_1", "2026-12-09T20:00:00.5-03:00")}}));
    const auto batch = message_meter::take_batch_and_prune(path(), "org_1", TolvaneBackend::production, NOW);
    EXPECT_EQ(turns(batch), (std::vector<std::string>{"edge", "offset"}));
    // Both dropped entries belong to org_2 although the batch is for org_1, since pruning covers
    // the whole file. They share one line, with the ids in file order.
    EXPECT_TRUE(logs.contains("message meter: dropping 2 entries past the 35-day reporting window or with an "
                              "unreadable timestamp: [\"old\", \"garbled\"]"));
    // Pruning is written back at once, without waiting for the batch to be cleared.
    EXPECT_EQ(turns(message_meter::read_outbox(path()).entries), (std::vector<std::string>{"edge", "offset"}));
}

TEST_F(Outbox, ClearingGoesByTurnIdAndKeepsWhatWasRecordedMeanwhile) {
    ASSERT_TRUE(message_meter::write_outbox(path(), {1, {entry("a"), entry("b", "org_2"), entry("a", "org_3")}}));
    // Only the first "a" is in this batch, as the other two entries belong to other organisations.
    const auto batch = message_meter::take_batch_and_prune(path(), "org_1", TolvaneBackend::production, NOW);
    // Recorded between taking and clearing, as can happen while a batch is being sent. Clearing
    // must work on the file as it is now, or this entry would be lost.
    ASSERT_TRUE(message_meter::append_at(path(), entry("late")));
    ASSERT_TRUE(message_meter::clear_batch(path(), batch));
    // The "a" of org_3 is gone too, though it was never in the batch: the turn id alone decides.
    EXPECT_EQ(turns(message_meter::read_outbox(path()).entries), (std::vector<std::string>{"b", "late"}));
}

TEST(OccurredAt, FormatsMillisecondsInUtcAndParsesOffsets) {
    const auto t = *message_meter::parse_rfc3339("2025-05-01T09:30:00.123456Z");
    EXPECT_EQ(message_meter::format_occurred_at(t), "2025-05-01T09:30:00.123Z");
    // The offset is subtracted to reach UTC: 11:30 at +02:00 is 09:30Z.
    EXPECT_EQ(message_meter::parse_rfc3339("2025-05-01T11:30:00.123+02:00"), *message_meter::parse_rfc3339("2025-05-01T09:30:00.123Z"));
    // In order: nothing, a date without a time, a day that does not exist, no zone, a point
    // without digits, hour 24, and text after the end.
    for (const char* bad : {"", "2025-05-01", "2025-02-30T00:00:00Z", "2025-05-01T09:30:00", "2025-05-01T09:30:00.Z",
                            "2025-05-01T24:00:00Z", "2025-05-01T09:30:00Zjunk"}) {
        EXPECT_FALSE(message_meter::parse_rfc3339(bad)) << bad;
    }
}

}  // namespace
