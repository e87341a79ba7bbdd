// Account data preparation: the older single-user layout (its three entries and its provider keys)
// goes to the first account prepared, once and resumably; each step is recorded only when it fully
// succeeded, and a second account gets nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account_switch/prepare_data.h"
#include "accounts/accounts.h"
#include "fakes/memory_secret_store.h"
#include "legacy_layout/legacy_layout.h"
#include "platform/folders.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "workspaces/first_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HookOverride;
using testing_support::read_file;
using Outcome = workspaces::first_run::Outcome;

// Compared as whole text before and after a run, so a key that is adopted must arrive under its
// new name with its value unchanged.
constexpr const char* OLD_KEY = R"({"ANTHROPIC_API_KEY":"sk-old"})";

// Replaces a file that already exists, which the failed-copy test uses to alter a copied file. The
// stream is a temporary, so the file is closed and complete when this returns.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// One call of the workspace migration as a double saw it.
struct MigrationCall {
    fs::path legacy_root;
    fs::path data_dir;
    // True only when an earlier run has already recorded the entries as copied. The first run
    // passes false, even though it copies the entries itself.
    bool records_copied;
};

// A fresh HOME whose app data folder holds an older layout (its three entries and an older
// provider key), an in-memory keychain, and no account current.
class PrepareData : public ::testing::Test {
protected:
    PrepareData() {
        accounts::set_current(std::nullopt);
        write(app_ / "tolvane-local" / "state" / "x.json", "local");
        write(app_ / "message-outbox.json", "[1]");
        write(app_ / "shared-pages" / "p1" / "Notes.html", "<html></html>");
        // The older layout keeps the key under a bare name; once adopted, the same name carries
        // the account in front, as in `user_01:cred:anthropic-api-key`.
        keys_->put("cred:anthropic-api-key", OLD_KEY);
    }
    // The current account outlives the fixture, so it is cleared here to keep it from reaching the
    // next test.
    ~PrepareData() override { accounts::set_current(std::nullopt); }

    fs::path data(const std::string& account) const { return app_ / "accounts" / account / "data"; }

    // `legacyCopy` of install.json, {} when the file or the key is missing.
    nlohmann::json legacy_copy() const {
        const std::string text = read_file(app_ / "machine" / "install.json");
        // Parsing empty text would throw, so a missing file is answered before the parser sees it.
        if (text.empty()) return nlohmann::json::object();
        return nlohmann::json::parse(text).value("legacyCopy", nlohmann::json::object());
    }

    // Puts a migration double in place that answers `outcome` and notes its calls.
    void migration_answers(Outcome outcome) {
        // Emplacing destroys the double in place before it installs the next, so a test may call
        // this twice without stacking overrides.
        migration_.emplace(workspaces::first_run::prepare_in,
                           [this, outcome](const fs::path& root, const fs::path& dir, bool copied) {
                               // Calls from successive doubles go into the same list, which is why
                               // a second run is found at index 1.
                               calls_.push_back({root, dir, copied});
                               return outcome;
                           });
    }

    void prepare(const std::string& account) {
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(accounts::set_current(account));
        account_switch::prepare_data();
    }

    // Must stay ahead of `app_`: members are built in this order, and the app data folder has to
    // be looked up when HOME already points to the temporary one.
    testing_support::TempHome home_;
    testing_support::ScopedMemoryStore keys_;
    const fs::path app_ = platform::app_data_dir();
    std::vector<MigrationCall> calls_;
    // Empty until migration_answers() is called, and until then the real migration runs. Declared
    // after `calls_`, so the double is gone before the list it appends to.
    std::optional<HookOverride<Outcome(const fs::path&, const fs::path&, bool)>> migration_;
};

TEST_F(PrepareData, TheRealMigrationCopiesTheEntriesAndRecordsBothSteps) {
    prepare("user_01");
    EXPECT_EQ(read_file(data("user_01") / "tolvane-local" / "state" / "x.json"), "local");
    EXPECT_EQ(read_file(data("user_01") / "outbox.json"), "[1]");
    EXPECT_EQ(read_file(data("user_01") / "shared-pages" / "p1" / "Notes.html"), "<html></html>");
    // The outbox changes its name on the way, from `message-outbox.json` to `outbox.json`; the
    // other two entries keep theirs.
    EXPECT_FALSE(fs::exists(data("user_01") / "message-outbox.json"));
    // The older entries stay as they were.
    EXPECT_EQ(read_file(app_ / "message-outbox.json"), "[1]");
    EXPECT_TRUE(fs::exists(app_ / "tolvane-local" / "state" / "x.json"));
    // Nothing of the older workspaces to migrate: the migration makes only the workspace root and
    // both steps are recorded.
    EXPECT_TRUE(fs::is_empty(data("user_01") / "workspaces"));
    // Comparing the whole object also fails on an additional field, which checks of single values
    // would let through.
    EXPECT_EQ(legacy_copy(), nlohmann::json({{"account", "user_01"}, {"records", true}, {"data", true}}));
    EXPECT_EQ(keys_->item("user_01:cred:anthropic-api-key"), OLD_KEY);
    // Keys are moved while entries are copied: the bare item must be gone, whereas the older files
    // above are still there.
    EXPECT_EQ(keys_->item("cred:anthropic-api-key"), std::nullopt);
}

TEST_F(PrepareData, SucceedingMigrationRecordsBothSteps) {
    migration_answers({true, true});
    prepare("user_01");
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].legacy_root, app_);
    EXPECT_EQ(calls_[0].data_dir, data("user_01"));
    // The entries are copied in this same run, but the flag speaks of what was recorded before it.
    EXPECT_FALSE(calls_[0].records_copied);
    const nlohmann::json progress = legacy_copy();
    EXPECT_EQ(progress.value("account", ""), "user_01");
    EXPECT_EQ(progress.value("records", false), true);
    EXPECT_EQ(progress.value("data", false), true);
}

TEST_F(PrepareData, RecordsDoneRunsOnlyTheFolderStepNextTime) {
    // The first value answers for the records step, the second for the folder step; here the
    // records succeed and the folder step is left to do.
    migration_answers({true, false});
    prepare("user_01");
    EXPECT_EQ(legacy_copy().value("records", false), true);
    // An unfinished step is absent from the record, not stored as false.
    EXPECT_FALSE(legacy_copy().contains("data"));

    // The entries are not copied again.
    fs::remove(data("user_01") / "outbox.json");
    migration_answers({true, true});
    // user_01 is still current, so this stands for the next start of the same account.
    account_switch::prepare_data();
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_TRUE(calls_[1].records_copied);
    // Copying again would have brought the removed file back, so its absence shows that the
    // records step was skipped.
    EXPECT_FALSE(fs::exists(data("user_01") / "outbox.json"));
    EXPECT_EQ(legacy_copy().value("data", false), true);
}

TEST_F(PrepareData, BothStepsDoneStillAdoptsKeysAndCopiesNothing) {
    migration_answers({true, true});
    prepare("user_01");
    ASSERT_EQ(calls_.size(), 1u);

    // This key turns up only after both steps are recorded. Key adoption does not depend on that
    // record, so the next run must still take it over.
    keys_->put("cred:openai-api-key", R"({"OPENAI_API_KEY":"sk-later"})");
    fs::remove(data("user_01") / "outbox.json");
    account_switch::prepare_data();
    // Still the one call from the first run: with both steps recorded the migration is not asked
    // again.
    EXPECT_EQ(calls_.size(), 1u);
    EXPECT_FALSE(fs::exists(data("user_01") / "outbox.json"));
    EXPECT_EQ(keys_->item("user_01:cred:openai-api-key"), R"({"OPENAI_API_KEY":"sk-later"})");
}

TEST_F(PrepareData, SecondAccountGetsNoDataAndNoKeys) {
    // No double is in place yet, so the real migration runs for user_01 and records it as the
    // account that owns the older data.
    prepare("user_01");
    keys_->put("cred:openai-api-key", R"({"OPENAI_API_KEY":"sk-later"})");

    // Installed only now, so an empty call list means that the migration was never asked on behalf
    // of user_02.
    migration_answers({true, true});
    prepare("user_02");
    EXPECT_TRUE(calls_.empty());
    EXPECT_FALSE(fs::exists(data("user_02") / "tolvane-local"));
    EXPECT_FALSE(fs::exists(data("user_02") / "outbox.json"));
    EXPECT_FALSE(fs::exists(data("user_02") / "shared-pages"));
    // A result of 0 from `rfind` with position 0 means the name starts with the prefix, so this
    // rejects every keychain item that belongs to user_02.
    for (const auto& [name, text] : keys_->items()) EXPECT_NE(name.rfind("user_02:", 0), 0u) << name;
    // The key stays under its bare name: user_01 is the recorded owner, and only a run for that
    // account would adopt it.
    EXPECT_EQ(keys_->item("cred:openai-api-key"), R"({"OPENAI_API_KEY":"sk-later"})");
    EXPECT_EQ(legacy_copy(), nlohmann::json({{"account", "user_01"}, {"records", true}, {"data", true}}));
}

TEST_F(PrepareData, ExistingOutboxIsLeftUnchanged) {
    write(data("user_01") / "outbox.json", "[\"mine\"]");
    migration_answers({true, true});
    prepare("user_01");
    // The older outbox holds `[1]`, so finding that text here would mean the account's own file
    // had been overwritten.
    EXPECT_EQ(read_file(data("user_01") / "outbox.json"), "[\"mine\"]");
    // Nothing to copy is a success: the step is recorded.
    EXPECT_EQ(legacy_copy().value("records", false), true);
}

TEST_F(PrepareData, FailedCopyLeavesRecordsUnsetAndTheNextRunCopiesWhatIsMissing) {
    migration_answers({true, true});
    {
        // The hook is asked about single steps and their paths. Matching on `outbox` fits both the
        // older name and the new one, so the copy fails whichever of the two paths is passed;
        // every other step goes ahead.
        HookOverride failing(legacy_layout::fail_step,
                             [](std::string_view step, const fs::path& path) -> tolvane::Status {
                                 if (step == "copy" && path.filename().string().find("outbox") != std::string::npos)
                                     return tolvane::fail("injected read failure");
                                 return {};
                             });
        testing_support::LogCapture logs;
        prepare("user_01");
        bool warned = false;
        // The warning must carry the cause, not merely say that something failed. The block around
        // this also ends the injected failure, so the second run can succeed.
        for (const auto& line : logs.lines())
            if (line.level == logging::Level::warn && line.message.rfind("accounts: ", 0) == 0 &&
                line.message.find("injected read failure") != std::string::npos)
                warned = true;
        EXPECT_TRUE(warned);
    }
    EXPECT_FALSE(fs::exists(data("user_01") / "outbox.json"));
    // One failed entry does not keep the shared pages from being copied.
    EXPECT_TRUE(fs::exists(data("user_01") / "shared-pages" / "p1" / "Notes.html"));
    // The double reports success for both steps, yet neither is recorded: a failed copy outweighs
    // the migration's answer, and that is what makes the next run try again.
    EXPECT_FALSE(legacy_copy().contains("records"));
    EXPECT_FALSE(legacy_copy().contains("data"));

    // What was copied before is left alone; what is missing comes now.
    write(data("user_01") / "tolvane-local" / "state" / "x.json", "changed here");
    account_switch::prepare_data();
    EXPECT_EQ(read_file(data("user_01") / "outbox.json"), "[1]");
    // Getting `local` back here would mean that the second run had copied over a file the account
    // already had.
    EXPECT_EQ(read_file(data("user_01") / "tolvane-local" / "state" / "x.json"), "changed here");
    EXPECT_EQ(legacy_copy().value("records", false), true);
    EXPECT_EQ(legacy_copy().value("data", false), true);
}

TEST_F(PrepareData, NoCurrentAccountDoesNothing) {
    migration_answers({true, true});
    account_switch::prepare_data();
    EXPECT_TRUE(calls_.empty());
    // Not even an empty progress record may appear, since there is no account to name as the
    // owner.
    EXPECT_FALSE(fs::exists(app_ / "machine" / "install.json"));
    EXPECT_FALSE(fs::exists(app_ / "accounts"));
    EXPECT_EQ(keys_->item("cred:anthropic-api-key"), OLD_KEY);
}

}  // namespace
