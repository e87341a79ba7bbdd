// The folder context of a requests prompt, gathered from real folders: which changed files are the
// main ones, which README describes them, what of each is read, and what is never read.
#include "activity_capture/requests/context.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fifo_writer.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/walk_beneath.h"

namespace {
namespace requests_context_test {

using namespace activity_capture::requests::context;
using activity_capture::call::PromptFile;
using Change = activity_capture::entry::Change;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;
using namespace std::string_literals;

// Leaving `diff` out gives a changed file with no diff at all, which the tables use to show that a
// file can be chosen without any counted lines.
PromptFile changed(std::string path, std::optional<std::string> diff = std::nullopt) {
    return PromptFile{std::move(path), std::move(diff), Change::Kind::changed};
}

PromptFile deleted(std::string path) { return PromptFile{std::move(path), std::nullopt, Change::Kind::deleted}; }

// A diff of `count` changed lines under a hunk header and one context line.
std::string diff_of(int count) {
    // The header holds both a plus and a minus and the context line starts with a space, so a
    // counter that takes either of them for a change is off by one or more. diff_of(3) gives
    // "+new", "-old", "+new", and the mix of "\r\n" and "\n" endings must not alter the count of
    // three.
    std::string diff = "@@ -1,1 +1,1 @@\n context\r\n";
    for (int i = 0; i < count; ++i) diff += (i % 2 ? "-old\r\n" : "+new\n");
    return diff;
}

// The README pairs are compared in order, so an expected list also fixes the order in which
// `gather` reports them, not just which ones it found.
Context context_of(std::vector<std::pair<std::string, std::string>> readmes,
                   std::optional<std::pair<std::string, std::string>> main_file) {
    return Context{std::move(readmes), std::move(main_file)};
}

// A workspace folder (canonical) with an outside folder beside it, both real.
struct Folders {
    // Has to stay above the two paths: members are initialised in declaration order, and both
    // initialisers call dir.path(). The canonical form matters because `resolve` is later compared
    // with paths built from `workspace`, and a temporary folder reached through a link would
    // otherwise differ.
    testing_support::TempDir dir;
    fs::path workspace = fs::canonical(dir.path()) / "workspace";
    fs::path outside = fs::canonical(dir.path()) / "outside";
    Folders() {
        fs::create_directories(workspace);
        fs::create_directories(outside);
    }
    // Tests write "notes/a.md" without making "notes" first, so they depend on `write_file`
    // creating missing parent folders.
    void write(const std::string& relative, const std::string& text) const {
        testing_support::write_file(workspace / relative, text);
    }
};

TEST(RequestsContextKind, KindsAndReadmeNamesFollowTheTable) {
    // Letter case is ignored and only the last extension of the last path component counts:
    // "a.tar.md" is Markdown while "pages.md/main.c" is not. A leading dot starts a name, not an
    // extension, so ".md" is Other but "notes/.hidden.md" is Markdown.
    const std::vector<std::pair<std::string, Kind>> kinds = {
        {"notes/a.md", Kind::Markdown},    {"A.MD", Kind::Markdown},     {"guide.Markdown", Kind::Markdown},
        {"a.tar.md", Kind::Markdown},      {"notes/.hidden.md", Kind::Markdown},
        {"site/index.htm", Kind::Html},    {"INDEX.HTML", Kind::Html},   {".md", Kind::Other},
        {"Makefile", Kind::Other},         {"a.txt", Kind::Other},       {"trailing.", Kind::Other},
        {"pages.md/main.c", Kind::Other},  {"a.mdx", Kind::Other},
    };
    for (const auto& [path, expected] : kinds) {
        SCOPED_TRACE(path);
        EXPECT_EQ(kind(path), expected);
    }
    // The exact spelling "README.md" moves to the front and the other spellings keep the order
    // they were given in; a byte-wise sort would have put "ReadMe.MD" before "readme.md".
    // "README.markdown" does not count even though its kind is Markdown.
    EXPECT_EQ(readme_in({"readme.md", "notes", "README.md", "ReadMe.MD", "README.markdown", "README.md.bak"}),
              (Strings{"README.md", "readme.md", "ReadMe.MD"}));
    EXPECT_EQ(readme_in({"README", "index.md"}), Strings{});
}

TEST(RequestsContextMainFiles, MainFilesFollowTheTable) {
    struct Case {
        const char* name;
        std::vector<PromptFile> files;
        Strings expected;
    };
    // The kind is weighed before the size: in the first row 3 changed lines of Markdown beat 40 of
    // plain text. In the fourth row b.html leads with 5, then a.md, c.md and d.md tie at 2 and
    // keep list order, so the limit of three drops d.md, and e.txt is out despite its 50. In the
    // bookkeeping row a source file with no diff still beats two files of 30 lines.
    const std::vector<Case> cases = {
        {"text kinds before others whatever their diff size",
         {changed("notes/b.txt", diff_of(40)), changed("notes/a.md", diff_of(3))},
         {"notes/a.md", "notes/b.txt"}},
        {"deletions and the application's folder are never main files; a lone README is",
         {changed(".tolvane/activity/e.md", diff_of(9)), deleted("gone.md"), changed("docs/README.md", diff_of(1))},
         {"docs/README.md"}},
        {"bookkeeping only when nothing else is left",
         {changed("README.md", diff_of(30)), changed("notes/lessons.md", diff_of(30)), changed("src/a.cpp")},
         {"src/a.cpp"}},
        {"more changed lines first, ties in list order, three at most",
         {changed("a.md", diff_of(2)), changed("b.html", diff_of(5)), changed("c.md", diff_of(2)),
          changed("d.md", diff_of(2)), changed("e.txt", diff_of(50))},
         {"b.html", "a.md", "c.md"}},
        {"carriage returns before line breaks count no line of their own",
         {changed("x.txt", "+a\r\n+b\r\n"), changed("y.txt", "+a\n+b\n+c\n")},
         {"y.txt", "x.txt"}},
        {"nothing left", {deleted("a.md"), changed(".tolvane/x.md")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(main_files(c.files), c.expected);
    }
}

TEST(RequestsContextOpening, MarkdownOpeningsFollowTheTable) {
    const std::string paragraph(1000, 'w');
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        std::optional<std::string> expected;
    };
    // Two cuts, traced: the first 7 characters of "ab\ncd\nefgh" are "ab\ncd\ne", whose last line
    // break leaves "ab\ncd"; the first 8 of "abc  \ndef" leave "abc  ", then trimmed to "abc".
    // Text without a break in range is cut hard at the maximum. The literal "a\xFF" "b" is split
    // because b is a hex digit and would otherwise join the escape.
    const std::vector<Case> cases = {
        {"only front matter", "---\ntitle: x\ndate: 2026\n---\n", 600, std::nullopt},
        {"only front matter, no final line break", "---\ntitle: x\n---", 600, std::nullopt},
        {"front matter then the body", "---\na: 1\n---\n\n# Title\n\nBody.\n", 600, "# Title\n\nBody."},
        {"front matter never closed stays", "---\nnot closed\nbody", 600, "---\nnot closed\nbody"},
        {"byte order marks and CRLF", "\xEF\xBB\xBF\xEF\xBB\xBF# T\r\n\r\n\r\n\r\nbody\r\n", 600, "# T\n\nbody"},
        {"whitespace only", " \n\t\n ", 600, std::nullopt},
        {"empty", "", 600, std::nullopt},
        {"a single paragraph is cut at the maximum", paragraph, 600, std::string(600, 'w')},
        {"a longer text is cut before its last line break", "ab\ncd\nefgh", 7, "ab\ncd"},
        {"trailing whitespace of the cut is trimmed", "abc  \ndef", 8, "abc"},
        {"characters, not bytes", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
        {"exactly the maximum stays whole", "ab\ncd", 5, "ab\ncd"},
        {"ill-formed bytes read as U+FFFD", "a\xFF" "b", 600, "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(markdown_opening(c.text, c.max), c.expected);
    }
}

TEST(RequestsContextGather, ReadmesAndMainFileComeFromTheNearestFolders) {
    Folders f;
    // The folder holds both spellings of the README, so this needs a file system that tells letter
    // case apart; elsewhere the second write would replace the first and the expected text would
    // be gone.
    f.write("notes/a.md", "# A notes\n\nabout a\n");
    f.write("notes/b.txt", "plain\n");
    f.write("notes/README.md", "Upper readme\n");
    f.write("notes/readme.md", "lower readme\n");
    // Only one README per folder is taken, the preferred spelling, and a.md is the main file in
    // spite of the larger diff of b.txt. The openings come back without their final line break.
    EXPECT_EQ(gather(f.workspace, {changed("notes/b.txt", diff_of(40)), changed("notes/a.md", diff_of(3))}),
              context_of({{"notes/README.md", "Upper readme"}}, std::pair{"notes/a.md"s, "# A notes\n\nabout a"s}));

    // The walk goes up to the workspace folder; a README found twice is listed once; a main file
    // of another kind gives no opening.
    f.write("README.md", "---\ntitle: top\n---\nTop readme\n");
    f.write("src/deep/x.txt", "x\n");
    f.write("src/y.txt", "y\n");
    // Neither src/deep nor src has a README, so both files end at the same one on top, and its
    // front matter is dropped before it is quoted. The .txt files still steer the search for
    // READMEs although they supply no opening.
    EXPECT_EQ(gather(f.workspace, {changed("src/deep/x.txt", diff_of(2)), changed("src/y.txt", diff_of(1))}),
              context_of({{"README.md", "Top readme"}}, std::nullopt));
}

TEST(RequestsContextGather, AReadmeThatIsTheChangeSkipsItsOwnFolder) {
    Folders f;
    f.write("README.md", "Top readme\n");
    f.write("docs/README.md", "Docs readme\n");
    f.write(".tolvane/activity/entry.md", "# entry\n");
    f.write("gone.md", "# still on disk\n");
    // Only docs/README.md qualifies as a main file: the largest diff lies in the application's own
    // folder, and gone.md is listed as deleted, which counts even though a file of that name is on
    // disk. Since the main file is itself a README, the search starts one folder higher and does
    // not quote it twice.
    const std::vector<PromptFile> files = {changed(".tolvane/activity/entry.md", diff_of(5)), deleted("gone.md"),
                                           changed("docs/README.md", diff_of(1))};
    EXPECT_EQ(gather(f.workspace, files),
              context_of({{"README.md", "Top readme"}}, std::pair{"docs/README.md"s, "Docs readme"s}));
    // A README at the top has no folder above it.
    EXPECT_EQ(gather(f.workspace, {changed("README.md", diff_of(1))}),
              context_of({}, std::pair{"README.md"s, "Top readme"s}));
    // Without a main file there is no folder to start from, so even the README at the top is not
    // reported.
    EXPECT_EQ(gather(f.workspace, {changed(".tolvane/activity/entry.md"), deleted("gone.md")}), Context{});
}

TEST(RequestsContextGather, TitlesOpeningsAndWhatGivesNone) {
    Folders f;
    // The tag is matched in any letter case, and the runs of spaces in and around the title shrink
    // to "My Page" behind the "Title: " label.
    f.write("site/index.html", "<html><head><TITLE>  My   Page </TITLE></head><body>x</body></html>");
    EXPECT_EQ(gather(f.workspace, {changed("site/index.html")}),
              context_of({}, std::pair{"site/index.html"s, "Title: My Page"s}));

    // A front-matter-only file and an untitled page give nothing, and the next main file is read.
    f.write("a/front.md", "---\ntitle: only\n---\n");
    f.write("a/blank.html", "<title>   </title>");
    f.write("a/none.html", "<p>no title</p>");
    f.write("a/long.md", std::string(1000, 'w') + "\n");
    // The three larger diffs fill the three main-file places and none of them has an opening.
    // long.md comes fourth with one changed line, so it is never tried and the result is empty.
    EXPECT_EQ(gather(f.workspace, {changed("a/front.md", diff_of(9)), changed("a/blank.html", diff_of(8)),
                                   changed("a/none.html", diff_of(7)), changed("a/long.md", diff_of(1))}),
              Context{});
    // With only one file ahead of it, long.md is now reached. Its one line break comes after 1000
    // characters, beyond the 600 kept, so the cut falls inside the line.
    EXPECT_EQ(gather(f.workspace, {changed("a/front.md", diff_of(9)), changed("a/long.md", diff_of(1))}),
              context_of({}, std::pair{"a/long.md"s, std::string(600, 'w')}));

    // A workspace folder that is gone gives an empty context.
    EXPECT_EQ(gather(f.workspace / "gone", {changed("site/index.html")}), Context{});
    EXPECT_TRUE(gather(f.workspace / "gone", {changed("site/index.html")}).empty());
}

TEST(RequestsContextGather, LinksOutOfTheWorkspaceAreNeverRead) {
    for (const bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "descriptor walk" : "kernel resolution");
        // Declared ahead of the folders so that every lookup of this round runs under the chosen
        // method. Both rounds share the expectations below, which means a change to one way of
        // resolving paths must be matched in the other.
        const testing_support::WalkAlways forced(walk);
        Folders f;
        testing_support::write_file(f.outside / "README.md", "Outside readme\n");
        testing_support::write_file(f.outside / "page.md", "# Outside page\n");
        f.write("README.md", "Top readme\n");
        f.write("pkg/main.md", "# Main\n");
        // Three different links: a README leading outside, a first-level folder leading outside,
        // and a first-level folder leading to another one inside. Each round needs a new set of
        // folders, as creating a link that already exists throws.
        fs::create_symlink(f.outside / "README.md", f.workspace / "pkg" / "README.md");
        fs::create_symlink(f.outside, f.workspace / "linked");
        fs::create_directories(f.workspace / "real");
        f.write("real/x.md", "# Real\n");
        fs::create_symlink(f.workspace / "real", f.workspace / "alias");

        // The linked README is passed over and the walk finds the one above it.
        EXPECT_EQ(gather(f.workspace, {changed("pkg/main.md")}),
                  context_of({{"README.md", "Top readme"}}, std::pair{"pkg/main.md"s, "# Main"s}));
        // Nothing under a first-level folder that is a link is read, even one leading inside.
        EXPECT_EQ(gather(f.workspace, {changed("linked/page.md")}), context_of({{"README.md", "Top readme"}}, {}));
        EXPECT_EQ(gather(f.workspace, {changed("alias/x.md")}), context_of({{"README.md", "Top readme"}}, {}));
        // The pair shows that the name decides, not the file: x.md is refused through "alias" and
        // found through "real", the folder that "alias" points to.
        EXPECT_EQ(resolve(f.workspace, "alias/x.md"), std::nullopt);
        EXPECT_EQ(resolve(f.workspace, "real/x.md"), f.workspace / "real" / "x.md");
        EXPECT_EQ(read_resolved(f.workspace, "pkg/README.md"), std::nullopt);
        EXPECT_EQ(read_resolved(f.workspace, "linked/page.md"), std::nullopt);
    }
}

TEST(RequestsContextResolve, OnlyPlainPathsToRegularFilesResolve) {
    Folders f;
    f.write("notes/a.md", "a\n");
    f.write("top.md", "t\n");
    fs::create_symlink(f.workspace / "top.md", f.workspace / "notes" / "to-top.md");
    // An absolute path is refused even when it points into the workspace, and so are "." and ".."
    // parts, while a doubled slash is merely tidied. The string with a NUL needs its explicit
    // length of 8: built from the bare literal it would end at "top.md", which does resolve.
    const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
        {"notes/a.md", f.workspace / "notes" / "a.md"},
        {"notes//a.md", f.workspace / "notes" / "a.md"},
        {"top.md", f.workspace / "top.md"},
        {"notes", std::nullopt},
        {"notes/missing.md", std::nullopt},
        {"", std::nullopt},
        {(f.workspace / "top.md").string(), std::nullopt},
        {"./top.md", std::nullopt},
        {"notes/../top.md", std::nullopt},
        {std::string("top.md\0x", 8), std::nullopt},
        // A link inside the same first-level folder is followed; one leaving it is not.
        {"notes/to-top.md", std::nullopt},
    };
    for (const auto& [relative, expected] : cases) {
        SCOPED_TRACE(relative);
        EXPECT_EQ(resolve(f.workspace, relative), expected);
    }
}

TEST(RequestsContextRead, PipesDevicesAndHugeFilesAreReadSafely) {
    Folders f;
    f.write("page.md", "# Page\n");
    // A pipe that a blocking open would wait on; had it been opened, its text would show.
    const testing_support::FifoWriter readme_pipe(f.workspace / "README.md", "Piped readme\n");
    const testing_support::FifoWriter main_pipe(f.workspace / "pipe.md", "# Piped main\n");
    // pipe.md ranks first with 5 changed lines and is passed over, so the opening comes from
    // page.md; the README that is a pipe is left out in the same way.
    EXPECT_EQ(gather(f.workspace, {changed("pipe.md", diff_of(5)), changed("page.md", diff_of(1))}),
              context_of({}, std::pair{"page.md"s, "# Page"s}));
    EXPECT_EQ(read_resolved(f.workspace, "pipe.md"), std::nullopt);

    // Creating a device node takes privileges an ordinary user lacks, so the check runs only where
    // mknod succeeds. On Linux, major 1 and minor 3 is the null device.
    if (::mknod((f.workspace / "null.md").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        EXPECT_EQ(read_resolved(f.workspace, "null.md"), std::nullopt);
    }

    // 1 << 20 is 1,048,576 bytes. A file above the limit is not refused: exactly the first
    // READ_LIMIT bytes come back.
    f.write("big/huge.md", std::string(1 << 20, 'h'));
    const auto huge = read_resolved(f.workspace, "big/huge.md");
    ASSERT_TRUE(huge);
    EXPECT_EQ(*huge, std::string(READ_LIMIT, 'h'));

    // 0xC3 opens a two-byte sequence, but b cannot continue it, so each bad byte becomes one
    // U+FFFD of its own and the b survives.
    f.write("bad.md", "a\xFF\xC3" "b");
    EXPECT_EQ(read_resolved(f.workspace, "bad.md"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

}  // namespace requests_context_test
}  // namespace
