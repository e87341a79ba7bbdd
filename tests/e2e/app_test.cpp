// The built executable end to end: its bridge, its command-line clients, single instance, exit.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "process/process.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/app_process.h"
#include "support/temp_home.h"

namespace {

using testing_support::AppProcess;
using testing_support::TempHome;
namespace fs = std::filesystem;

// Uses lstat so that a symbolic link standing in for the socket or folder shows up as a link and
// fails the caller's type check, where stat would follow it. A failed call is recorded with its
// path but does not stop the test: the zeroed struct is returned, and mode 0 then fails the
// comparisons too.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// On Linux, connecting to a Unix socket needs write permission on it and search permission on its
// folder, so 0600 inside 0700 leaves the bridge to its owner. The data folder is held to the same
// folder mode.
TEST(App, BridgeSocketIsPrivate) {
    TempHome home;
    AppProcess app(home);
    const struct stat sock = stat_of(app.socket_path());
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    // st_mode also carries the file type, so the permission bits are cut out first: a socket's
    // 0140600 & 0777 is 0600. The type was checked separately, on the line before.
    EXPECT_EQ(sock.st_mode & 0777, 0600u);
    const struct stat folder = stat_of(app.socket_path().parent_path());
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(stat_of(home.data_home() / "com.tolvane.desktop").st_mode & 0777, 0700u);
}

// What each client run prints where, and its exit code: an answer alone on standard output with
// 0, an error answer alone on standard error with 1, a usage error's usage on standard error with 2.
TEST(App, CommandLineClientsPutAnswersOnStandardOutputAndErrorsOnStandardError) {
    TempHome home;
    AppProcess app(home);
    // One row of the table. `args` must hold at least one word, because the trace below reads
    // args.front() without a check.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;  // the whole text, or its start when `err_starts` is set
        // Set for the usage texts and the JSON error, where only the beginning is fixed here and
        // the rest may change without touching this test.
        bool err_starts = false;
    };
    // The rows run in order against one app, so a change made by an early row lasts for the later
    // ones. `Mark_read` differs from the `mark_read` used elsewhere here only in its capital, and
    // is still expected not to be found. Code 1 goes with well-formed calls that fail, 2 with
    // command lines that are themselves wrong.
    const Case cases[] = {
        {{"call", "set_menu_item_enabled", R"({"id":"quit","enabled":false})"}, 0, "null\n", ""},
        {{"call", "--window", "main", "Mark_read", "{}"}, 1, "", "Command Mark_read not found\n"},
        {{"call", "set_menu_item_enabled", R"({"id":"nope","enabled":true})"}, 1, "",
         "no menu item with id \"nope\"\n"},
        {{"ui", "pick", "ghost"}, 1, "", "no menu item ghost\n"},
        {{"frobnicate"}, 2, "", "usage:\n  tolvane [--headless] [tolvane-app:LINK ...]", true},
        {{"call"}, 2, "", "usage:\n  tolvane call [OPTIONS] [--json] [--lenient] CMD ['JSON']", true},
        {{"call", "x", "{}", "extra"}, 2, "", "usage:\n  tolvane call [OPTIONS] [--json] [--lenient] CMD ['JSON']", true},
        {{"listen", "--json"}, 2, "", "usage:\n  tolvane listen [OPTIONS]", true},
        {{"call", "mark_read", "{not json"}, 2, "", "invalid JSON arguments: ", true},
        {{"listen", "extra"}, 2, "", "usage:\n  tolvane listen [OPTIONS]", true},
        {{"fetch"}, 2, "", "usage:\n  tolvane fetch [OPTIONS] URL", true},
        {{"ui", "--window"}, 2, "", "usage:\n  tolvane ui [OPTIONS] ACTION [ARG]", true},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message by its first two words, for example "ui pick"; a row
        // with one word has no args[1] to read.
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
        const auto ran = app.run_cli(c.args);
        EXPECT_EQ(ran.code, c.code) << ran.err;
        EXPECT_EQ(ran.out, c.out);
        if (c.err_starts) {
            // rfind with position 0 can only match at the start, so a result of 0 means that the
            // text begins with c.err; a later match is not looked for.
            EXPECT_EQ(ran.err.rfind(c.err, 0), 0u) << ran.err;
        } else {
            EXPECT_EQ(ran.err, c.err);
        }
    }

    // The table compares whole texts or their beginnings; here only the name of the window has to
    // appear somewhere in the error, so the wording around it stays free.
    auto nowin = app.run_cli({"call", "--window", "nowin", "mark_read", "{}"});
    EXPECT_EQ(nowin.code, 1);
    EXPECT_EQ(nowin.out, "");
    EXPECT_NE(nowin.err.find("nowin"), std::string::npos) << nowin.err;

    // No handler serves this scheme: a 404, so a failure.
    auto fetched = app.run_cli({"fetch", "tolvanepreview://localhost/missing"});
    EXPECT_EQ(fetched.code, 1) << fetched.err;

    // The app went on serving through all of it.
    EXPECT_TRUE(app.running());
    // A process can be alive while its bridge no longer takes clients, so a client for the window
    // is opened as well. The client itself is not needed and is dropped at once.
    app.client("main");
}

// A key the command does not take is a usage error, as bad JSON is: named on standard error with
// the key most like it, exit 2 and nothing sent (no core is needed to say so). --lenient names it
// and sends the call as written: its answer (or its own error) follows the warnings.
TEST(App, CallRefusesAKeyTheCommandDoesNotTakeAndLenientStillSendsIt) {
    TempHome home;
    AppProcess app(home);
    struct Case {
        bool lenient;
        std::string command;
        std::string args;
        int code;
        std::string out;
        std::string err;
    };
    // Last line of each refusal. The lenient rows leave it out of their expected text, so a
    // lenient call that printed it, or a refused one that did not, fails the exact comparison.
    const std::string refused = "nothing was sent; --lenient sends the call as written\n";
    // Three kinds of hint are covered: a near match (`enabeld` gives `enabled`), no near match
    // (`colour` points to the help instead) and a command without arguments. Keys are compared
    // exactly, so the lenient row with `ID` is warned about and then fails for want of `id`. The
    // last row is the control: an empty object brings no warning at all.
    const Case cases[] = {
        {false, "set_menu_item_enabled", R"({"id":"quit","enabled":true,"enabeld":false})", 2, "",
         "unknown key enabeld for set_menu_item_enabled; did you mean enabled?\n" + refused},
        {false, "switch_session", R"({"session_id":"nope"})", 2, "",
         "unknown key session_id for switch_session; did you mean sessionId?\n" + refused},
        {false, "full_disk_access_granted", R"({"path":"/"})", 2, "",
         "unknown key path for full_disk_access_granted; it takes no arguments\n" + refused},
        {true, "set_menu_item_enabled", R"({"id":"quit","enabled":false,"enabeld":true})", 0, "null\n",
         "unknown key enabeld for set_menu_item_enabled; did you mean enabled?\n"},
        {true, "set_menu_item_enabled", R"({"ID":"quit","enabled":false,"colour":"red"})", 1, "",
         "unknown key ID for set_menu_item_enabled; did you mean id?\n"
         "unknown key colour for set_menu_item_enabled; `tolvane call --help set_menu_item_enabled` lists the "
         "keys it takes\n"
         "command set_menu_item_enabled missing required key id\n"},
        {true, "switch_session", R"({"session_id":"nope"})", 1, "",
         "unknown key session_id for switch_session; did you mean sessionId?\nNo working directory set\n"
         "window main shows no folder\n"},
        {true, "full_disk_access_granted", R"({"path":"/"})", 0, "true\n",
         "unknown key path for full_disk_access_granted; it takes no arguments\n"},
        {false, "full_disk_access_granted", "{}", 0, "true\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lenient ? "--lenient " : "") + c.command + " " + c.args);
        std::vector<std::string> args = {"call", c.command, c.args};
        // The option goes between `call` and the command name, giving {"call", "--lenient",
        // command, args}.
        if (c.lenient) args.insert(args.begin() + 1, "--lenient");
        const auto ran = app.run_cli(args);
        EXPECT_EQ(ran.code, c.code) << ran.err;
        EXPECT_EQ(ran.out, c.out);
        EXPECT_EQ(ran.err, c.err);
    }
    // The first call was refused before anything was sent, the lenient one after it did its work.
    const auto menu = app.run_cli({"ui", "menu"});
    // The disabled state comes from the first lenient row, as the next one fails before it can
    // change anything. The text is matched up to the comma after `false`, so it also fixes the
    // order of these four keys.
    EXPECT_NE(menu.out.find(R"({"id":"quit","text":"Quit Tolvane Desktop","accelerator":"CmdOrCtrl+Q","enabled":false,)"),
              std::string::npos)
        << menu.out;
    // The app has to be gone before the next run, which is meant to find no core to connect to.
    EXPECT_EQ(app.terminate().code, 0);
    // The refusal needs no core: it is made before the client connects.
    const auto offline = app.run_cli({"call", "switch_session", R"({"session_id":"nope"})"});
    EXPECT_EQ(offline.code, 2);
    // The same text, to the letter, as the refusal in the table while the app was running.
    EXPECT_EQ(offline.err, "unknown key session_id for switch_session; did you mean sessionId?\n" + refused);
}

// What the client answers by itself, with no core running: its help, the command names, one
// command's reference entry, and where it looked when nothing answers there.
TEST(App, TheClientHelpsAndSaysWhereItLookedWithoutARunningCore) {
    TempHome home;
    // Runs the binary directly, since this test starts no app. The program path is put in front,
    // so callers pass only the arguments.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), testing_support::tolvane_binary().string());
        auto ran = process::run(process::Options{.argv = args}, std::chrono::seconds(30));
        EXPECT_TRUE(ran.ok()) << ran.error();
        // A run that could not be started has already been recorded as a failure; an empty Output
        // lets the remaining checks go on without dereferencing an error.
        return ran ? *ran : process::Output{};
    };
    // The whole usage, then each client's own, which names only that client.
    for (const char* flag : {"--help", "-h"}) {
        const auto help = run({flag});
        EXPECT_EQ(help.status.code, 0) << flag;
        // Help that was asked for goes to standard output with 0, unlike the same usage text after
        // a wrong command line, which goes to standard error with 2.
        EXPECT_EQ(help.out.rfind("usage:\n  tolvane [--headless] [tolvane-app:LINK ...]", 0), 0u) << help.out;
        for (const char* line : {"tolvane --version | -V", "tolvane call --list | --help [CMD]", "tolvane listen [OPTIONS]",
                                 "tolvane fetch [OPTIONS] URL", "tolvane ui [OPTIONS] ACTION [ARG]"})
            EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
        EXPECT_EQ(help.err, "");
    }
    const std::vector<std::string> clients = {"call", "listen", "fetch", "ui"};
    for (const std::string& client : clients) {
        for (const char* flag : {"--help", "-h"}) {
            SCOPED_TRACE(client + " " + flag);
            const auto help = run({client, flag});
            EXPECT_EQ(help.status.code, 0);
            EXPECT_EQ(help.out.rfind("usage:\n  tolvane " + client + " [OPTIONS]", 0), 0u) << help.out;
            EXPECT_NE(help.out.find("\nOPTIONS: --window W"), std::string::npos) << help.out;
            for (const std::string& other : clients) {
                if (other == client) continue;
                // The blank after the name makes this match a whole word in a usage line: the help
                // of `call` may not contain "tolvane listen ", "tolvane fetch " or "tolvane ui ".
                // Its own name is skipped above, since it must appear.
                EXPECT_EQ(help.out.find("tolvane " + other + " "), std::string::npos) << other << "\n" << help.out;
            }
            EXPECT_EQ(help.err, "");
        }
    }
    const auto call_help = run({"call", "--help"});
    EXPECT_NE(call_help.out.find("an error answer goes to standard error, alone, and exits 1"), std::string::npos)
        << call_help.out;

    for (const char* flag : {"--version", "-V"}) {
        const auto version = run({flag});
        EXPECT_EQ(version.status.code, 0) << flag;
        // Compared with the constant from the config header, so this line follows a change of
        // version by itself.
        EXPECT_EQ(version.out, "Tolvane Desktop " + std::string(config::VERSION) + "\n");
        EXPECT_EQ(version.err, "");
    }

    const auto names = run({"call", "--list"});
    EXPECT_EQ(names.status.code, 0);
    // The list has one name to a line, so counting line ends counts commands. Adding or removing a
    // command means changing this number.
    EXPECT_EQ(std::count(names.out.begin(), names.out.end(), '\n'), 235);
    // The line ends on both sides demand a whole line, so a longer name that merely contains this
    // one does not count.
    EXPECT_NE(names.out.find("\ncreate_checkpoint\n"), std::string::npos);

    const auto entry = run({"call", "--help", "create_checkpoint"});
    EXPECT_EQ(entry.status.code, 0) << entry.err;
    EXPECT_EQ(entry.out.rfind("## create_checkpoint\n\nasynchronous;", 0), 0u) << entry.out;
    EXPECT_NE(entry.out.find("- `modifiedFiles`: array of strings, required\n"), std::string::npos) << entry.out;
    // Shows that just one entry was printed. The entry's own heading starts at offset 0 with no
    // line end before it, so it is not found here, while the heading of a second entry would be.
    EXPECT_EQ(entry.out.find("\n## "), std::string::npos) << entry.out;
    // The notes of the commands whose answers surprise a newcomer, as the entries print them
    // (wrapped: compared with every run of blanks and line ends as one blank).
    const auto unwrapped = [](const std::string& text) {
        // Copies the text and drops a blank whenever the last character kept is already one, so
        // "a\n  b" becomes "a b". Blanks at the very start shrink to one as well.
        std::string out;
        for (char c : text) {
            const bool blank = c == ' ' || c == '\n';
            if (blank && !out.empty() && out.back() == ' ') continue;
            out += blank ? ' ' : c;
        }
        return out;
    };
    // Each note is a passage to be found inside the unwrapped entry, so it must be written with
    // single blanks and without line ends, however the help wraps it.
    const std::pair<const char*, const char*> notes[] = {
        {"create_checkpoint",
         "Note: The checkpoint commits the whole worktree and lists what the comparison with HEAD finds. "
         "`modifiedFiles` is used only when HEAD is unborn or the trees cannot be compared, each path then counted "
         "as modified."},
        {"switch_session", "Note: a null or absent sessionId moves the window to its folder, out of any session."},
        {"pull_main_into_session",
         "`home_moved` is true only when `reviewedTarget` (the `target` a merge preview answered) is given and the "
         "folder's snapshot on `main` has moved past it; then nothing is merged. A Pull that found nothing new "
         "answers the same as one that merged: take `snapshot_folder_to_main` first."},
    };
    for (const auto& [command, note] : notes) {
        const auto help = run({"call", "--help", command});
        EXPECT_EQ(help.status.code, 0) << help.err;
        EXPECT_NE(unwrapped(help.out).find(note), std::string::npos) << command << "\n" << help.out;
    }

    // An unknown name is a usage error, with code 2 and nothing on standard output, so a script
    // reading the entry gets no half answer.
    const auto unknown = run({"call", "--help", "no_such_command"});
    EXPECT_EQ(unknown.status.code, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "tolvane: there is no command no_such_command; `tolvane call --list` prints the names\n");

    // The message is expected to name this very folder, which ties the place the client looks in
    // to the runtime folder of the temporary home.
    const std::string folder = (home.runtime_dir() / "tolvane").string();
    // The command line is well formed, so the client gets as far as connecting and exits 1, where
    // a refused key exits 2 without trying.
    const auto unreachable = run({"call", "get_install_state"});
    EXPECT_EQ(unreachable.status.code, 1);
    EXPECT_EQ(unreachable.err, "cannot connect to " + folder + "/bridge.sock: No such file or directory\n"
                               "is Tolvane running? start it with `tolvane` (the client looked in " + folder +
                               "/: $XDG_RUNTIME_DIR/tolvane/, else /tmp/tolvane-<uid>/)\n");
}

// An answer that could not be written is no success: `tolvane call --list > file` on a full disk
// must not exit 0 with the file cut short.
TEST(App, AClientWhoseOutputCannotBeWrittenFails) {
    TempHome home;
    const std::vector<std::vector<std::string>> cases = {
        {"--version"}, {"--help"}, {"call", "--list"}, {"call", "--help", "create_checkpoint"}};
    for (const auto& args : cases) {
        // With `sh -c`, the first word after the script becomes $0. Passing the binary's path that
        // way and quoting it keeps blanks in the path harmless. exec replaces the shell, so the
        // status read below is the client's own. The arguments are appended unquoted and must stay
        // plain words: the third case gives exec "$0" call --list.
        std::string line = "exec \"$0\"";
        for (const std::string& arg : args) line += " " + arg;
        SCOPED_TRACE(line);
        // Linux fails writes to /dev/full with "no space left on device", which stands in for a
        // full disk. Standard error is not redirected, so the message can still be read.
        auto ran = process::run(
            process::Options{.argv = {"/bin/sh", "-c", line + " >/dev/full", testing_support::tolvane_binary().string()}},
            std::chrono::seconds(30));
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_EQ(ran->status.code, 1) << ran->err;
        EXPECT_EQ(ran->err, "tolvane: could not write to standard output: No space left on device\n");
    }
}

// `tolvane listen | head -1`: once its reader is gone, the listener ends at its next event instead
// of holding a client of the bridge for as long as the app runs.
TEST(App, AListenerWhoseReaderWentAwayEnds) {
    TempHome home;
    testing_support::record_current_account(home, "u0");  // the preferences are an account's
    AppProcess app(home);
    // Started rather than run to its end, because a listener goes on until something stops it. The
    // app's environment leads it to this app's bridge, and the pipe on standard output gives the
    // test a reading end to close.
    auto listener = process::start({.argv = {testing_support::tolvane_binary().string(), "listen"},
                                    .env_set = app.env(),
                                    .stdout_mode = process::Stdio::pipe,
                                    .stderr_mode = process::Stdio::pipe});
    ASSERT_TRUE(listener.ok()) << listener.error();
    ::close(listener->take_stdout());
    // Filled by the loop's condition, which polls without waiting and stores the result in the
    // same step; it stays empty while the listener runs.
    std::optional<process::ExitStatus> ended;
    // Events until one reaches the listener (it may not be attached for the first few).
    for (int i = 0; i < 200 && !(ended = listener->try_wait()); ++i) {
        // The counter makes each value new, so each call is a real change: pass 0 sends
        // {"patch":{"seen":{"whatsNew":"m0"}}}, pass 1 sends m1.
        const auto changed = app.run_cli(
            {"call", "update_preferences", R"({"patch":{"seen":{"whatsNew":"m)" + std::to_string(i) + R"("}}})"});
        ASSERT_EQ(changed.code, 0) << changed.err;
    }
    ASSERT_TRUE(ended) << "the listener still runs";
    // Code 1 and the message below mean that the listener saw its write fail and reported it; a
    // process killed by SIGPIPE would have printed nothing.
    EXPECT_EQ(ended->code, 1);
    std::string err;
    char chunk[512];
    // The listener has exited by now, so reading goes on to the end of what it wrote and does not
    // wait for more.
    for (ssize_t n; (n = ::read(listener->stderr_fd(), chunk, sizeof chunk)) > 0;) err.append(chunk, std::size_t(n));
    EXPECT_EQ(err, "tolvane: could not write to standard output: Broken pipe\n");
    EXPECT_TRUE(app.running());
}

TEST(App, SecondLaunchHandsOverToTheRunningInstance) {
    TempHome home;
    // The log level is set because the test ends by searching the log for the two handovers.
    AppProcess app(home, {{"TOLVANE_LOG", "info"}});
    // Kept for the comparison below: an instance that removed the socket and bound a new one would
    // leave a different file at the same path.
    const ino_t socket_inode = stat_of(app.socket_path()).st_ino;

    // The notice is no output of the launch: it goes to standard error.
    auto second = app.run_cli({});
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "Tolvane is already running; this launch was handed over to it.\n");
    // The first launch carried no link and this one carries one, which is where the counts 0 and 1
    // expected in the log come from.
    auto with_link = app.run_cli({"tolvane-app://open?folder=x"});
    EXPECT_EQ(with_link.code, 0) << with_link.err;

    // The first instance still owns the same socket and serves.
    EXPECT_EQ(stat_of(app.socket_path()).st_ino, socket_inode);
    app.client("main");
    // The link waits for the only window.
    const auto waiting = app.run_cli({"call", "take_waiting_links", "{}"});
    EXPECT_EQ(waiting.out, "[\"tolvane-app://open?folder=x\"]\n") << waiting.err;
    // The log is read only after the app has ended, when it writes no more lines.
    EXPECT_EQ(app.terminate().code, 0);
    const std::string logs = testing_support::read_folder(home.data_home() / "com.tolvane.desktop" / "logs");
    EXPECT_NE(logs.find("second launch handed over with 0 link(s)"), std::string::npos) << logs;
    EXPECT_NE(logs.find("second launch handed over with 1 link(s)"), std::string::npos) << logs;
    // The deep links take the link: nothing is dropped for want of a listener.
    EXPECT_EQ(logs.find("arrived with no one to open them"), std::string::npos) << logs;
}

TEST(App, SigtermEndsCleanlyRemovesTheSocketAndLeavesLogLines) {
    TempHome home;
    AppProcess app(home, {{"TOLVANE_LOG", "info"}});
    // The path is kept before the app is stopped, to look for the file afterwards.
    const fs::path socket = app.socket_path();
    const process::ExitStatus status = app.terminate();
    EXPECT_EQ(status.code, 0) << status.text();
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as something still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));

    const fs::path logs = home.data_home() / "com.tolvane.desktop" / "logs";
    ASSERT_TRUE(fs::is_directory(logs));
    const std::string lines = testing_support::read_folder(logs);
    EXPECT_NE(lines.find("[boot] app start"), std::string::npos) << lines;
    EXPECT_NE(lines.find("exits with code 0"), std::string::npos) << lines;
}

TEST(App, FetchPrintsTheStatusTheHeadersAndTheBytesOfAPage) {
    TempHome home;
    AppProcess app(home);
    auto fetched = app.run_cli({"fetch", "tolvane://localhost/settings"});
    ASSERT_EQ(fetched.code, 0) << fetched.err;
    // The first empty line parts the headers from the body; later ones belong to the page. In
    // "200\nA: b\n\nbody" it is found at 8, the head is the first 9 characters and the body starts
    // at 10.
    const std::size_t blank = fetched.out.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << fetched.out;
    // The extra character keeps the line end of the last header, so the status and each header are
    // complete lines.
    const std::string head = fetched.out.substr(0, blank + 1);
    EXPECT_TRUE(head.starts_with("200\n")) << head;
    // The leading line end anchors the header's name to the start of a line. The match stops at
    // "sha256-", so the hash itself is not fixed here.
    EXPECT_NE(head.find("\nContent-Security-Policy: default-src 'self'; script-src 'self' blob: 'sha256-"),
              std::string::npos)
        << head;
    // The body must equal the page in the source tree byte for byte, so anything added or
    // rewritten while serving fails here.
    EXPECT_EQ(fetched.out.substr(blank + 2), testing_support::read_file(testing_support::tests_dir() / ".." / "ui" / "settings.html"));
}

TEST(App, LaunchAttributesAreReachableFromTheUi) {
    TempHome home;
    AppProcess app(home);
    auto attributes = app.run_cli({"call", "observability_attributes"});
    ASSERT_EQ(attributes.code, 0) << attributes.out << attributes.err;
    // Looked for as pieces of text, so other attributes and their order may change freely.
    EXPECT_NE(attributes.out.find("\"app\":\"tolvane-desktop\""), std::string::npos) << attributes.out;
    EXPECT_NE(attributes.out.find("\"os.name\":\"Linux\""), std::string::npos) << attributes.out;
}

TEST(App, PluginCommandsAnswerFromTheAppsOwnPages) {
    TempHome home;
    AppProcess app(home);
    auto version = app.run_cli({"call", "plugin:app|version"});
    EXPECT_EQ(version.code, 0) << version.err;
    // A string answer is printed bare, without JSON quotes. The number is written out here, so it
    // has to be edited when the answered version changes.
    EXPECT_EQ(version.out, "0.69.0\n");
}

TEST(App, PagesOfOtherOriginsMayCallNothing) {
    TempHome home;
    AppProcess app(home);
    // Pages with an opaque origin, such as sandboxed frames, send the origin "null", so it is
    // tried beside the app's other schemes.
    for (const char* origin : {"tolvanepreview://localhost", "tolvanesealed://localhost", "tolvanecache://localhost",
                               "null"}) {
        auto refused = app.run_cli({"call", "--origin", origin, "send_chat_message", "{}"});
        EXPECT_EQ(refused.code, 1) << origin;
        // The arguments are empty, yet the answer expected is the refusal of the origin and not a
        // complaint about missing keys.
        EXPECT_EQ(refused.err, "Command send_chat_message not allowed by ACL\n") << origin << refused.out;
    }
    // The same plugin command answers with code 0 in the test above, where no origin is given; the
    // origin alone makes the difference.
    auto plugin = app.run_cli({"call", "--origin", "tolvanepreview://localhost", "plugin:app|version"});
    EXPECT_EQ(plugin.code, 1);
    EXPECT_EQ(plugin.err, "Command plugin:app|version not allowed by ACL\n") << plugin.out;
}

TEST(App, ClosingTheOnlyWindowEndsTheAppAndKeepsItsGeometry) {
    TempHome home;
    AppProcess app(home, {{"TOLVANE_LOG", "info"}});
    auto client = app.client("main");
    (void)client.call("plugin:window|close", nlohmann::json::object(), std::chrono::seconds(20));
    // The close call's own answer is ignored, since the app may be gone before it is delivered.
    // What counts is that the process ends by itself, without a signal from the test.
    const auto status = app.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << "the app still runs";
    EXPECT_EQ(status->code, 0) << status->text();
    const fs::path data = home.data_home() / "com.tolvane.desktop";
    EXPECT_NE(testing_support::read_folder(data / "logs").find("[boot] app start"), std::string::npos);
    // Read after the exit, so the file must have been written by the time the process ended. The
    // window's label is expected in it as a key or string.
    const std::string geometry = testing_support::read_file(data / "machine" / "window-geometry.json");
    EXPECT_NE(geometry.find("\"main\""), std::string::npos) << geometry;
}

TEST(App, ABuildFailureStopsStartUpBeforeTheStartLine) {
    TempHome home;
    // The bridge's folder cannot be made inside a regular file.
    const fs::path not_a_folder = home.root() / "runtime-file";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the app starts.
    std::ofstream(not_a_folder) << "x";
    process::Options options;
    options.argv = {testing_support::tolvane_binary().string()};
    options.env_set = home.env();
    // Must follow the assignment of home.env(), which would otherwise replace this entry.
    options.env_set["XDG_RUNTIME_DIR"] = not_a_folder.string();
    auto ran = process::run(options, std::chrono::seconds(20));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_NE(ran->status.code, 0);
    // The prefix comes first on standard error, so nothing may be printed there before it; the
    // reason after it is left open.
    EXPECT_TRUE(ran->err.starts_with("error while building Tolvane Desktop: ")) << ran->err;
    const fs::path logs = home.data_home() / "com.tolvane.desktop" / "logs";
    // The start line is searched for in the log and, below, on standard output, so it counts
    // wherever it is written.
    EXPECT_EQ(testing_support::read_folder(logs).find("[boot] app start"), std::string::npos);
    EXPECT_EQ(ran->out.find("[boot] app start"), std::string::npos);
}

TEST(App, ALaunchIsClaimedOnceAndAgainAfterARestart) {
    TempHome home;
    AppProcess app(home);
    // The first claim uses up the launch, so the second is told false. Both have to run before the
    // restart for the later `true` to mean anything.
    EXPECT_EQ(app.run_cli({"call", "claim_app_launch"}).out, "true\n");
    EXPECT_EQ(app.run_cli({"call", "claim_app_launch"}).out, "false\n");

    // Taken before the restart, to show afterwards that the program was replaced within the same
    // process.
    const pid_t before = app.pid();
    auto client = app.client("main");
    auto restarted = client.call("plugin:process|restart", nlohmann::json::object(), std::chrono::seconds(20));
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_TRUE(restarted->ok) << restarted->value.dump();

    // The same process image starts again: wait until its new bridge answers.
    std::string answer;
    // Stops at the first `true`, because a further claim would answer false. A failed client run
    // means that the bridge is not up, so the loop waits 100 ms, about 20 seconds over all 200
    // tries. A `false` still comes from the old run and is asked again at once.
    for (int i = 0; i < 200 && answer != "true\n"; ++i) {
        auto claimed = app.run_cli({"call", "claim_app_launch"});
        answer = claimed.out;
        if (claimed.code != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answer, "true\n") << "a restarted app claims its launch afresh";
    EXPECT_EQ(app.pid(), before);
    EXPECT_TRUE(app.running());
    EXPECT_EQ(app.terminate().code, 0);
}

// As `printf '...' | socat - UNIX-CONNECT:<socket>` does: the frames, then the end of the
// client's output at once, then reading until the app closes the connection.
TEST(App, AClientThatClosesItsOutputStillGetsItsAnswer) {
    TempHome home;
    AppProcess app(home);
    // The key is taken from one connection and used on another; the attach answer checked below
    // must carry the same one.
    const std::string key = app.client("main").key();

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds, into a zeroed struct, keeps the path terminated.
    // A path too long for sun_path would be cut, and the connect below would then fail.
    std::strncpy(addr.sun_path, app.socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    timeval limit{30, 0};  // only against a hang
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Two frames, each ended by a line end. As the key is already known, the call can be sent
    // without waiting for the answer to the attach.
    const std::string frames = "{\"attach\":\"main\"}\n{\"id\":1,\"key\":\"" + key +
                               "\",\"cmd\":\"get_install_state\",\"args\":{}}\n";
    // MSG_NOSIGNAL turns a connection closed by the app into an error of this call; the default
    // signal would end the whole test program.
    ASSERT_EQ(::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frames.size()));
    // Closes only the sending half: the app reads the end of input while this side can still
    // receive.
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    std::string received;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<std::size_t>(n));
    // errno is saved before close can change it. The loop ends with 0 when the app closes the
    // connection and with -1 on an error, which includes the 30 second limit running out.
    const int read_error = n < 0 ? errno : 0;
    ::close(fd);
    EXPECT_EQ(read_error, 0) << std::strerror(read_error);

    std::vector<nlohmann::json> answers;
    std::size_t from = 0;
    // Cuts the bytes at each line end and parses the lines one by one; anything after the last
    // line end is left out.
    for (std::size_t nl; (nl = received.find('\n', from)) != std::string::npos; from = nl + 1)
        answers.push_back(nlohmann::json::parse(received.substr(from, nl - from)));
    ASSERT_EQ(answers.size(), 2u) << received;
    EXPECT_EQ(answers[0], (nlohmann::json{{"attached", "main"}, {"key", key}}));
    EXPECT_EQ(answers[1]["id"], 1) << received;
    // Only the presence of `ok` is checked, because the install state itself depends on the
    // machine.
    EXPECT_TRUE(answers[1].contains("ok")) << received;
    EXPECT_TRUE(app.running());
}

}  // namespace
