// Referenced folders: the texts of their mode and kind, the forms their reader accepts (and the
// exact errors of the ones it refuses), the saved form's key order and the query form's byte order.
#include "project_records/referenced_folder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/json.h"

namespace {
namespace referenced_folder_test {

using Ordered = nlohmann::ordered_json;
using persistence::ReferenceKind;
using persistence::ReferenceMode;

// This is the tail of the error for an unknown mode. Rows append it to the refused text, so
// `readonly` has to give exactly "unknown variant `readonly`, expected `read_only` or
// `read_write`".
const std::string MODES = "expected `read_only` or `read_write`";
// With six names the wording turns into `expected one of` and a comma list, where two names are
// joined by `or`. The names and their order are part of the compared text, so adding or reordering
// a kind means changing this constant.
const std::string KINDS = "expected one of `folder`, `git_repo`, `i_cloud`, `google_drive`, `dropbox`, `one_drive`";

// A value can be spelled as a bare string, or as an object whose single key is the name and whose
// value is null. Case and punctuation must match, so `READ_ONLY`, `readOnly` and `read-write` are
// all unknown variants. An object with a non-null value or with two keys is refused as a map, with
// no variant named in the error.
TEST(ReferencedFolderRecord, ModesAndKindsReadOnlyTheirOwnTexts) {
    const struct {
        const char* json;
        // Chooses the branch taken in the loop: a row with a mode must read to it, a row without
        // one must be refused. `error` is compared only in the second case.
        std::optional<ReferenceMode> mode;
        std::string error;
    } modes[] = {
        {R"("read_only")", ReferenceMode::read_only, ""},
        {R"("read_write")", ReferenceMode::read_write, ""},
        {R"({"read_write":null})", ReferenceMode::read_write, ""},
        {R"({"read_only":null})", ReferenceMode::read_only, ""},
        {R"("READ_ONLY")", std::nullopt, "unknown variant `READ_ONLY`, " + MODES},
        {R"("readOnly")", std::nullopt, "unknown variant `readOnly`, " + MODES},
        {R"("readonly")", std::nullopt, "unknown variant `readonly`, " + MODES},
        {R"("read-write")", std::nullopt, "unknown variant `read-write`, " + MODES},
        {R"({"readWrite":null})", std::nullopt, "unknown variant `readWrite`, " + MODES},
        {R"({"read_write":1})", std::nullopt, "invalid type: map, expected enum ReferenceMode"},
        {R"({"read_only":null,"read_write":null})", std::nullopt, "invalid type: map, expected enum ReferenceMode"},
        {"1", std::nullopt, "invalid type: integer `1`, expected enum ReferenceMode"},
        {"null", std::nullopt, "invalid type: null, expected enum ReferenceMode"},
    };
    for (const auto& c : modes) {
        SCOPED_TRACE(c.json);
        // Each text goes through both the insertion-ordered and the key-sorted JSON type, and both
        // must give the same outcome. The braced list needs one element type, so the two calls
        // have to return the same result type.
        for (const auto& read : {project_records::reference_mode_from_json(Ordered::parse(c.json)),
                                 project_records::reference_mode_from_json(nlohmann::json::parse(c.json))}) {
            if (c.mode) {
                // This must come before the dereference below. It leaves the whole test on
                // failure, so later rows are then not tried. The streamed `read.error()` is
                // evaluated only when the read has failed.
                ASSERT_TRUE(read) << read.error();
                EXPECT_EQ(*read, *c.mode);
            } else {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error(), c.error);
            }
        }
    }

    // Kinds accept the same two spellings as modes. The underscores count: `i_cloud` and
    // `one_drive` read, while `icloud` and `onedrive` are unknown. Wrapping the name in an array
    // is refused as a sequence, even with one element.
    const struct {
        const char* json;
        std::optional<ReferenceKind> kind;
        std::string error;
    } kinds[] = {
        {R"("folder")", ReferenceKind::folder, ""},
        {R"("git_repo")", ReferenceKind::git_repo, ""},
        {R"("i_cloud")", ReferenceKind::i_cloud, ""},
        {R"("google_drive")", ReferenceKind::google_drive, ""},
        {R"("dropbox")", ReferenceKind::dropbox, ""},
        {R"("one_drive")", ReferenceKind::one_drive, ""},
        {R"({"dropbox":null})", ReferenceKind::dropbox, ""},
        {R"("icloud")", std::nullopt, "unknown variant `icloud`, " + KINDS},
        {R"("iCloud")", std::nullopt, "unknown variant `iCloud`, " + KINDS},
        {R"("onedrive")", std::nullopt, "unknown variant `onedrive`, " + KINDS},
        {R"("gitRepo")", std::nullopt, "unknown variant `gitRepo`, " + KINDS},
        {R"("FOLDER")", std::nullopt, "unknown variant `FOLDER`, " + KINDS},
        {R"(["folder"])", std::nullopt, "invalid type: sequence, expected enum ReferenceKind"},
    };
    for (const auto& c : kinds) {
        SCOPED_TRACE(c.json);
        for (const auto& read : {project_records::reference_kind_from_json(Ordered::parse(c.json)),
                                 project_records::reference_kind_from_json(nlohmann::json::parse(c.json))}) {
            if (c.kind) {
                ASSERT_TRUE(read) << read.error();
                EXPECT_EQ(*read, *c.kind);
            } else {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error(), c.error);
            }
        }
    }
}

// An array is positional, in the order id, path, label, mode, kind, so `["ref-1","/p"]` fills the
// first two and leaves the rest at their defaults: no label, `read_only` and `folder`. One element
// or six is a length error. An object may have its keys in any order and takes the same defaults.
TEST(ReferencedFolderRecord, AFolderReadsFromAnObjectOrAShortArray) {
    using persistence::ReferencedFolder;
    // Two rules show only when rows are compared. A repeated key fails if it is a field, such as
    // `mode`, but is ignored if it is unknown, such as `x`. When both required keys are absent, as
    // in `{}`, the error names `id`, not `path`.
    const struct {
        const char* name;
        std::string text;
        std::optional<ReferencedFolder> folder;
        std::string error;
    } cases[] = {
        {"every key, out of order, with one unknown",
         R"({"kind":"git_repo","zzz":1,"mode":"read_write","label":"Docs","path":"/p","id":"ref-1"})",
         ReferencedFolder{"ref-1", "/p", "Docs", ReferenceMode::read_write, ReferenceKind::git_repo}, ""},
        {"only id and path", R"({"id":"ref-1","path":"/p"})",
         ReferencedFolder{"ref-1", "/p", std::nullopt, ReferenceMode::read_only, ReferenceKind::folder}, ""},
        {"a null label is none", R"({"id":"ref-1","path":"/p","label":null})",
         ReferencedFolder{"ref-1", "/p", std::nullopt, ReferenceMode::read_only, ReferenceKind::folder}, ""},
        {"an empty label stays", R"({"id":"ref-1","path":"/p","label":""})",
         ReferencedFolder{"ref-1", "/p", "", ReferenceMode::read_only, ReferenceKind::folder}, ""},
        {"an array of two", R"(["ref-1","/p"])",
         ReferencedFolder{"ref-1", "/p", std::nullopt, ReferenceMode::read_only, ReferenceKind::folder}, ""},
        {"an array of five", R"(["ref-1","/p","L",{"read_write":null},"i_cloud"])",
         ReferencedFolder{"ref-1", "/p", "L", ReferenceMode::read_write, ReferenceKind::i_cloud}, ""},
        {"an array of one", R"(["ref-1"])", std::nullopt,
         "invalid length 1, expected struct ReferencedFolder with 5 elements"},
        {"an array of six", R"(["ref-1","/p",null,"read_only","folder",1])", std::nullopt,
         "invalid length 6, expected struct ReferencedFolder with 5 elements"},
        {"no id and no path", "{}", std::nullopt, "missing field `id`"},
        {"no path", R"({"id":"ref-1"})", std::nullopt, "missing field `path`"},
        {"a mode given twice", R"({"id":"ref-1","path":"/p","mode":"read_only","mode":"read_write"})", std::nullopt,
         "duplicate field `mode`"},
        {"an unknown key given twice", R"({"id":"ref-1","path":"/p","x":1,"x":2})",
         ReferencedFolder{"ref-1", "/p", std::nullopt, ReferenceMode::read_only, ReferenceKind::folder}, ""},
        {"a mode in camel case", R"({"id":"ref-1","path":"/p","mode":"readWrite"})", std::nullopt,
         "unknown variant `readWrite`, " + MODES},
        {"a path of the wrong type", R"({"id":"ref-1","path":["/p"]})", std::nullopt,
         "invalid type: sequence, expected a string"},
        {"text", R"("/p")", std::nullopt, "invalid type: string \"/p\", expected struct ReferencedFolder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row must be well-formed JSON, since refusal is expected from the folder reader and
        // not from the parser. Text with a repeated key also parses, and the repetition is
        // reported beside the value, because the parsed object holds only one entry per key.
        auto parsed = json::parse_ordered_reporting(c.text);
        ASSERT_TRUE(parsed);
        auto read = project_records::referenced_folder_from_json(parsed->value, parsed->repeated, "");
        if (c.folder) {
            ASSERT_TRUE(read) << read.error();
            // Compares the whole struct, so the defaults of a short form are checked along with
            // the values that were given.
            EXPECT_EQ(*read, *c.folder);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

// The saved form writes id, path, label, mode, kind. The query form sorts its keys: id, kind,
// label, mode, path. In both, a folder without a label has no `label` key at all, rather than a
// null one.
TEST(ReferencedFolderRecord, TheSavedFormKeepsItsOrderAndTheQueryFormIsInByteOrder) {
    const persistence::ReferencedFolder labelled{"ref-1", "/p", "Docs", ReferenceMode::read_write,
                                                 ReferenceKind::google_drive};
    const persistence::ReferencedFolder plain{"ref-2", "/q", std::nullopt, ReferenceMode::read_only,
                                              ReferenceKind::folder};
    // Comparing the dumped text, not the JSON values, is what pins the key order.
    EXPECT_EQ(project_records::referenced_folder_saved_json(labelled).dump(),
              R"({"id":"ref-1","path":"/p","label":"Docs","mode":"read_write","kind":"google_drive"})");
    EXPECT_EQ(project_records::referenced_folder_saved_json(plain).dump(),
              R"({"id":"ref-2","path":"/q","mode":"read_only","kind":"folder"})");
    // Only the keys inside each object are sorted; the folders stay in the order they were passed.
    EXPECT_EQ(project_records::referenced_folders_json({labelled, plain}).dump(),
              R"([{"id":"ref-1","kind":"google_drive","label":"Docs","mode":"read_write","path":"/p"},)"
              R"({"id":"ref-2","kind":"folder","mode":"read_only","path":"/q"}])");

    // Read back from its own saved form, each folder is itself again.
    for (const auto& folder : {labelled, plain}) {
        // The value is built in memory and not parsed from text, so there are no repeated keys to
        // pass along. For `plain`, the omitted label has to come back as no label for the
        // comparison to hold.
        auto again = project_records::referenced_folder_from_json(project_records::referenced_folder_saved_json(folder));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, folder);
    }
    // A command's argument (byte-ordered JSON) reads the same way.
    auto argument = project_records::referenced_folder_from_json(nlohmann::json{{"path", "/p"}, {"id", "ref-9"}});
    // The nested braces above become an object because each inner pair starts with a string. Only
    // the two required keys are given, with `path` first.
    ASSERT_TRUE(argument) << argument.error();
    EXPECT_EQ(argument->id, "ref-9");
}

}  // namespace referenced_folder_test
}  // namespace
