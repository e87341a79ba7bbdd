// The install of the built tree, as the README gives it. `cmake --install` into a prefix of its own
// lays out the program folder the updater replaces (bin/tolvane and its resources), the desktop
// entry and the icon; the installed program finds its resources beside its own folder; the entry,
// registered for the link scheme in a private desktop (xdg-desktop-menu, xdg-mime), takes a link
// that xdg-open opens to the running installed app. The Debian package holds the same under
// /opt/tolvane, the desktop's own copies and the marker that leaves updates to the package manager,
// which the packaged program then says when asked for an update.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace {
namespace install_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempDir;
using testing_support::TempHome;

const std::set<std::string> ICONS = {"share/icons/hicolor/32x32/apps/tolvane.png",
                                     "share/icons/hicolor/128x128/apps/tolvane.png",
                                     "share/icons/hicolor/256x256/apps/tolvane.png"};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file and link under `root`, relative to it.
std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) out.insert(fs::relative(entry.path(), root).string());
    return out;
}

// The environment of a desktop program of `home`'s user: nothing of this process's own (no desktop
// session is detected, so xdg-utils take their generic road, which needs a display to be named).
std::map<std::string, std::string> desktop_env(const TempHome& home) {
    auto env = home.env();
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["DISPLAY"] = ":0";
    return env;
}

process::Output run(const std::vector<std::string>& argv, std::optional<std::map<std::string, std::string>> env = {},
                    std::chrono::milliseconds deadline = 120s) {
    process::Options options;
    options.argv = argv;
    options.env = std::move(env);
    auto out = process::run(options, deadline);
    if (!out) throw std::runtime_error(argv[0] + ": " + out.error());
    return std::move(out).value();
}

// The value of `key` in the [Desktop Entry] group of `entry`; empty when it has none.
std::string desktop_key(const std::string& entry, const std::string& key) {
    std::istringstream in(entry);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    return {};
}

// The installed program's link reaches the running one: through the desktop's opener, a second
// launch of the program the entry names, which hands the link over and ends. The prefix lies in a
// folder named with a letter outside ASCII, which the entry names bare: xdg-open without a desktop
// session cannot start an Exec that begins with a quoted program.
TEST(Install, ThePrefixHoldsTheProgramFolderAndTheDesktopEntryTakesALinkToTheRunningApp) {
    TempHome home;
    TempDir where;
    const fs::path prefix = where.path() / "Prüfung" / "tolvane";
    const auto installed = run({testing_support::cmake_program().string(), "--install",
                                testing_support::build_dir().string(), "--prefix", prefix.string()});
    ASSERT_TRUE(installed.status.success()) << installed.out << installed.err;

    std::set<std::string> expected = {"bin/tolvane", "bin/libtolvane_gtk_host.so", "share/tolvane/THIRD-PARTY-NOTICES.txt",
                                      "share/tolvane/icons/128x128@2x.png", "share/applications/tolvane.desktop"};
    expected.insert(ICONS.begin(), ICONS.end());
    EXPECT_EQ(files_under(prefix), expected);
    struct stat st {};
    ASSERT_EQ(::stat((prefix / "bin" / "tolvane").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXOTH));
    EXPECT_EQ(slurp(prefix / "share/icons/hicolor/256x256/apps/tolvane.png"),
              slurp(testing_support::source_dir() / "icons" / "128x128@2x.png"));

    const fs::path entry_file = prefix / "share" / "applications" / "tolvane.desktop";
    const std::string entry = slurp(entry_file);
    EXPECT_EQ(desktop_key(entry, "Exec"), (prefix / "bin" / "tolvane").string() + " %u");
    EXPECT_EQ(desktop_key(entry, "MimeType"), "x-scheme-handler/tolvane-app;");
    EXPECT_EQ(desktop_key(entry, "Icon"), (prefix / "share/icons/hicolor/256x256/apps/tolvane.png").string());
    const auto valid = run({"desktop-file-validate", entry_file.string()});
    EXPECT_TRUE(valid.status.success() && valid.out.empty()) << valid.out << valid.err;

    // Registered as the README says, in the private desktop of this home.
    const auto env = desktop_env(home);
    const auto menu = run({"xdg-desktop-menu", "install", "--mode", "user", "--novendor", entry_file.string()}, env);
    ASSERT_TRUE(menu.status.success()) << menu.out << menu.err;
    const auto chosen = run({"xdg-mime", "default", "tolvane.desktop", "x-scheme-handler/tolvane-app"}, env);
    ASSERT_TRUE(chosen.status.success()) << chosen.out << chosen.err;
    const auto handler = run({"xdg-mime", "query", "default", "x-scheme-handler/tolvane-app"}, env);
    EXPECT_EQ(handler.out, "tolvane.desktop\n") << handler.err;

    // The installed program reads its resources from the prefix: a line only the installed
    // notices hold comes back.
    std::ofstream(prefix / "share" / "tolvane" / "THIRD-PARTY-NOTICES.txt", std::ios::app) << "\nInstalled copy.\n";
    AppProcess app(home, {}, 20s, {}, prefix / "bin" / "tolvane");
    auto client = app.client();
    const auto notices = client.call("read_third_party_notices", json::object(), 20s);
    ASSERT_TRUE(notices && notices->ok) << (notices ? notices->frame : notices.error());
    EXPECT_TRUE(notices->value.get<std::string>().ends_with("\nInstalled copy.\n"));

    const std::string link = "tolvane-app://open?folder=x";
    const auto opened = run({"xdg-open", link}, env, 60s);
    ASSERT_TRUE(opened.status.success()) << opened.out << opened.err;
    // The handed-over link is queued once the running app has read it from the bridge; the
    // installed client asks for it the way a person would.
    json taken = json::array();
    for (int tries = 0; tries < 500 && taken.empty(); ++tries) {
        const auto asked = run({(prefix / "bin" / "tolvane").string(), "call", "--window", "main",
                                "take_waiting_links", "{}"},
                               env, 20s);
        ASSERT_TRUE(asked.status.success()) << asked.out << asked.err;
        taken = json::parse(asked.out);
        if (taken.empty()) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(taken, json::array({link})) << home.app_log();
    EXPECT_TRUE(app.running());
}

// The Exec key names the program by its absolute path, quoted as the desktop entry format asks
// where the prefix holds a character it reserves; the entry stays valid. Each case installs its
// entry over the one before (a second install for another prefix, within the same second).
TEST(Install, TheDesktopEntryQuotesAPrefixWithReservedCharactersAndEachInstallWritesItsOwn) {
    const struct {
        const char* prefix;  // under the temporary folder
        const char* exec;    // the Exec value, the temporary folder written <T>
    } cases[] = {
        {"opt/tolvane", "<T>/opt/tolvane/bin/tolvane %u"},
        {"my apps/tolvane", "\"<T>/my apps/tolvane/bin/tolvane\" %u"},
        {"a$b\"c`d/tolvane", "\"<T>/a\\\\$b\\\\\"c\\\\`d/tolvane/bin/tolvane\" %u"},
        {"50%/tolvane", "<T>/50%%/tolvane/bin/tolvane %u"},
        // Only the format's reserved characters are quoted; any other, a letter outside ASCII among
        // them, stays bare.
        {"Prüfung/tolvane", "<T>/Prüfung/tolvane/bin/tolvane %u"},
        {"Pru\xcc\x88" "fung/tolvane", "<T>/Pru\xcc\x88" "fung/tolvane/bin/tolvane %u"},
        {"[v2]{x}!^,=@+/tolvane", "<T>/[v2]{x}!^,=@+/tolvane/bin/tolvane %u"},
        {"a'b/tolvane", "\"<T>/a'b/tolvane/bin/tolvane\" %u"},
        {"~x#y?z*/tolvane", "\"<T>/~x#y?z*/tolvane/bin/tolvane\" %u"},
        {"a(b)c|d&e;f<g>h/tolvane", "\"<T>/a(b)c|d&e;f<g>h/tolvane/bin/tolvane\" %u"},
    };
    TempDir where;
    for (const auto& c : cases) {
        const fs::path prefix = where.path() / c.prefix;
        const fs::path out = where.path() / "applications";
        const fs::path tools = testing_support::source_dir() / "tools" / "install";
        const auto written = run({testing_support::cmake_program().string(), "-DCMAKE_INSTALL_PREFIX=" + prefix.string(),
                                  "-DTOLVANE_DESKTOP_TEMPLATE=" + (tools / "tolvane.desktop.in").string(),
                                  "-DTOLVANE_DESKTOP_WORK=" + (where.path() / "work").string(),
                                  "-DTOLVANE_DESKTOP_DESTINATION=" + out.string(), "-P",
                                  (tools / "desktop_entry.cmake").string()});
        ASSERT_TRUE(written.status.success()) << c.prefix << ": " << written.out << written.err;
        const std::string entry = slurp(out / "tolvane.desktop");
        std::string exec = c.exec;
        exec.replace(exec.find("<T>"), 3, where.path().string());
        EXPECT_EQ(desktop_key(entry, "Exec"), exec) << c.prefix;
        EXPECT_EQ(desktop_key(entry, "TryExec"), (prefix / "bin" / "tolvane").string()) << c.prefix;
        const auto valid = run({"desktop-file-validate", (out / "tolvane.desktop").string()});
        EXPECT_TRUE(valid.status.success() && valid.out.empty()) << c.prefix << ": " << valid.out << valid.err;
        EXPECT_FALSE(fs::exists(where.path() / "work") && !fs::is_empty(where.path() / "work")) << c.prefix;
    }
}

// A desktop entry's values hold no control characters, and no escape names a tab or a line break in
// Exec; and they are UTF-8 (a name in another encoding makes the entry one a desktop refuses to
// read): a prefix with either is refused, and no entry is written.
TEST(Install, TheDesktopEntryRefusesAPrefixItCannotName) {
    TempDir where;
    const fs::path tools = testing_support::source_dir() / "tools" / "install";
    const struct {
        const char* name;
        const char* refusal;
    } cases[] = {
        {"line\nbreak", "holds a control character"},
        {"a\ttab", "holds a control character"},
        {"bell\a", "holds a control character"},
        {"Pr\xfc" "fung", "holds a name that is not UTF-8"},
        {"cut\xc3", "holds a name that is not UTF-8"},
        {"long\xc0\xaf", "holds a name that is not UTF-8"},
        {"surrogate\xed\xa0\x80", "holds a name that is not UTF-8"},
    };
    for (const auto& c : cases) {
        const fs::path out = where.path() / "applications";
        const auto written = run({testing_support::cmake_program().string(),
                                  "-DCMAKE_INSTALL_PREFIX=" + (where.path() / c.name).string(),
                                  "-DTOLVANE_DESKTOP_TEMPLATE=" + (tools / "tolvane.desktop.in").string(),
                                  "-DTOLVANE_DESKTOP_WORK=" + (where.path() / "work").string(),
                                  "-DTOLVANE_DESKTOP_DESTINATION=" + out.string(), "-P",
                                  (tools / "desktop_entry.cmake").string()});
        EXPECT_FALSE(written.status.success()) << c.name;
        // CMake wraps a message's lines: read as one.
        std::string message;
        std::istringstream words(written.err);
        for (std::string word; words >> word;) message += (message.empty() ? "" : " ") + word;
        EXPECT_NE(message.find(c.refusal), std::string::npos) << c.name << ": " << written.err;
        EXPECT_FALSE(fs::exists(out / "tolvane.desktop")) << c.name;
    }
}

// The package: the program folder under /opt/tolvane, the desktop entry and the icon also where the
// desktop looks, the runtime packages it needs, and the marker by which the packaged program,
// started from the unpacked package, answers that the package manager updates it.
TEST(Install, TheDebianPackageHoldsTheProgramFolderUnderOptAndLeavesUpdatesToThePackageManager) {
    TempDir where;
    const auto packed = run({testing_support::cpack_program().string(), "-G", "DEB", "--config",
                             (testing_support::build_dir() / "CPackConfig.cmake").string(), "-B",
                             (where.path() / "out").string()},
                            {}, 300s);
    ASSERT_TRUE(packed.status.success()) << packed.out << packed.err;
    std::vector<fs::path> debs;
    for (const auto& entry : fs::directory_iterator(where.path() / "out"))
        if (entry.path().extension() == ".deb") debs.push_back(entry.path());
    ASSERT_EQ(debs.size(), 1u);
    const std::string deb = debs.front().string();

    const auto listed = run({"dpkg-deb", "-c", deb});
    ASSERT_TRUE(listed.status.success()) << listed.err;
    std::set<std::string> files;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == 'd') continue;
        files.insert(line.substr(line.find("./")));
    }
    std::set<std::string> expected = {"./opt/tolvane/bin/tolvane", "./opt/tolvane/bin/libtolvane_gtk_host.so",
                                      "./opt/tolvane/share/tolvane/THIRD-PARTY-NOTICES.txt",
                                      "./opt/tolvane/share/tolvane/icons/128x128@2x.png",
                                      "./opt/tolvane/share/tolvane/package-type",
                                      "./opt/tolvane/share/applications/tolvane.desktop",
                                      "./usr/share/applications/tolvane.desktop"};
    for (const std::string& icon : ICONS) {
        expected.insert("./opt/tolvane/" + icon);
        expected.insert("./usr/" + icon);
    }
    EXPECT_EQ(files, expected);

    const auto depends = run({"dpkg-deb", "-f", deb, "Depends"});
    // The window host's libraries are the package's too.
    for (const char* needed : {"git (>= 1:2.38)", "xdg-utils", "libgit2-", "libsecret-1-0", "libcurl4", "libgtk-3-0",
                               "libwebkit2gtk-4.1-0"})
        EXPECT_NE(depends.out.find(needed), std::string::npos) << needed << " in " << depends.out;

    const fs::path root = where.path() / "root";
    const auto unpacked = run({"dpkg-deb", "-x", deb, root.string()});
    ASSERT_TRUE(unpacked.status.success()) << unpacked.err;
    for (const char* entry : {"opt/tolvane/share/applications/tolvane.desktop", "usr/share/applications/tolvane.desktop"}) {
        const std::string text = slurp(root / entry);
        EXPECT_EQ(desktop_key(text, "Exec"), "/opt/tolvane/bin/tolvane %u") << entry;
        EXPECT_EQ(desktop_key(text, "MimeType"), "x-scheme-handler/tolvane-app;") << entry;
    }
    EXPECT_EQ(slurp(root / "opt/tolvane/share/tolvane/package-type"), "deb\n");

    TempHome home;
    AppProcess app(home, {}, 20s, {}, root / "opt" / "tolvane" / "bin" / "tolvane");
    auto client = app.client();
    const auto answer = client.call("fetch_update", {{"channel", "stable"}, {"intent", "forward"}}, 20s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value,
              "this copy of the app was installed from a package (deb): its updates come from the package manager, "
              "not from the app");
}

}  // namespace install_e2e_test
}  // namespace
