#include "crash/fixture.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/caseless_mount.h"
#include "process/process.h"
#include "support/files.h"

namespace crash_trials {
namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::append_file;
using testing_support::write_file;

namespace {

constexpr int FILE_COUNT = 320;
constexpr int FOLDER_COUNT = 12;
constexpr int PHOTO_COUNT = 32;
constexpr std::size_t PHOTO_BYTES = 2u << 20;
constexpr int NOTE_LINES = 40;
constexpr int CHANGED_NOTE_LINE = 10;
// The caseless file system: the photos twice over (the folder's and the copies a Save stages beside
// them) and room to spare.
constexpr unsigned CASELESS_MEGABYTES = 512;

// The n-th file of the user's folder (relative).
std::string nth_file(int n) { return "part" + std::to_string(n % FOLDER_COUNT) + "/file" + std::to_string(n) + ".txt"; }

// Text lines of a fixed pseudo-random content; sizes from about 100 bytes to 64 KiB, so a write
// of the folder takes long enough to be cut in the middle.
std::string content_of(int n) {
    std::mt19937 random(static_cast<std::uint32_t>(n) * 2654435761u);
    const std::size_t size = n % 17 == 0 ? 65536 : 100 + random() % 6000;
    std::string text;
    while (text.size() < size) text += "line " + std::to_string(random()) + " of file " + std::to_string(n) + "\n";
    return text;
}

// The notes file of the photos layout, its changed line as `line`.
std::string notes_with(const std::string& line) {
    std::string text;
    for (int n = 1; n <= NOTE_LINES; ++n)
        text += n == CHANGED_NOTE_LINE ? line + "\n" : "note " + std::to_string(n) + " about the trip\n";
    return text;
}

void run_ok(const std::vector<std::string>& argv) {
    auto run = process::run(process::Options{.argv = argv}, std::chrono::seconds(300));
    if (!run || !run->status.success())
        throw std::runtime_error(argv.front() + " failed: " + (run ? run->err : run.error()));
}

std::string text_of(const json& value, const char* key) {
    if (!value.is_object() || !value.contains(key) || !value[key].is_string())
        throw std::runtime_error(std::string("no text \"") + key + "\" in " + value.dump());
    return value[key].get<std::string>();
}

// Empties `folder` and copies `copy`'s entries into it, each with its times.
void put_back(const fs::path& copy, const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    run_ok({"cp", "-a", (copy / ".").string(), folder.string()});
}

}  // namespace

const char* kind_name(FolderKind kind) {
    switch (kind) {
        case FolderKind::caseless: return "caseless";
        case FolderKind::stacked: return "stacked";
        case FolderKind::plain: break;
    }
    return "default";
}

std::optional<FolderKind> kind_from_name(const std::string& name) {
    for (const FolderKind kind : {FolderKind::plain, FolderKind::caseless, FolderKind::stacked})
        if (name == kind_name(kind)) return kind;
    return std::nullopt;
}

std::string photo_bytes(int n, int version) {
    std::mt19937_64 random(static_cast<std::uint64_t>(n) * 1000003u + static_cast<std::uint64_t>(version) * 7919u + 1);
    // A JPEG's first bytes (a NUL among them), then noise that no compression shrinks.
    std::string bytes("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
    bytes.resize(PHOTO_BYTES);
    for (std::size_t at = 16; at + 8 <= bytes.size(); at += 8) {
        const std::uint64_t word = random();
        std::copy_n(reinterpret_cast<const char*>(&word), 8, bytes.data() + at);
    }
    return bytes;
}

json call_ok(const RunningApp& app, const std::string& command, const json& args, std::chrono::milliseconds limit) {
    auto client = app.process->client(app.window);
    auto answer = client.call(command, args, limit);
    if (!answer) throw std::runtime_error(command + ": " + answer.error());
    if (!answer->ok) throw std::runtime_error(command + " failed: " + answer->value.dump());
    return answer->value;
}

std::string git_in(const fs::path& gitdir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "--git-dir", gitdir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = process::run(process::Options{.argv = argv, .env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}}},
                            std::chrono::seconds(120));
    if (!run || !run->status.success())
        throw std::runtime_error("git " + args.front() + " failed: " + (run ? run->err : run.error()));
    std::string out = run->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

Fixture::Fixture(fs::path program, Layout layout, FolderKind kind)
    : layout_(layout), kind_(kind), program_(std::move(program)), saved_(home_.root().string() + ".saved") {
    testing_support::record_current_account(home_, "crash");
    if (kind != FolderKind::plain) {
        std::string why;
        mount_ = testing_support::CaselessMount::make(home_.root().string() + "." + kind_name(kind), CASELESS_MEGABYTES,
                                                      why, kind == FolderKind::stacked);
        if (!mount_) throw Unavailable(std::string("no ") + kind_name(kind) + " folder: " + why);
        names_.folder = mount_->root() / "project";
    } else {
        names_.folder = home_.root() / "project";
    }
    fs::create_directories(names_.folder);

    RunningApp app;
    if (layout == Layout::sessions) {
        for (int n = 0; n < FILE_COUNT; ++n) write_file(names_.folder / nth_file(n), content_of(n));
        app = start();
        build_sessions(app);
    } else {
        write_file(names_.folder / "notes.md", notes_with("note 10 about the trip"));
        for (int n = 0; n < 16; ++n)
            write_file(names_.folder / "docs" / ("guide" + std::to_string(n) + ".txt"), content_of(n));
        for (int n = 0; n < PHOTO_COUNT; ++n) {
            names_.photos.push_back("photos/p" + std::to_string(n) + ".jpg");
            write_file(names_.folder / names_.photos.back(), photo_bytes(n, 0));
        }
        app = start();
        build_photos(app);
    }
    (void)app.process->terminate();

    fs::create_directories(saved_);
    run_ok({"cp", "-a", home_.root().string(), (saved_ / "home").string()});
    if (mount_) run_ok({"cp", "-a", names_.folder.string(), (saved_ / "folder").string()});
}

void Fixture::build_sessions(RunningApp& app) {
    names_.window = app.window;
    const auto made = [&](const char* name) { return call_ok(app, "create_session", {{"name", name}}); };
    const json alpha = made("Alpha");
    const json beta = made("Beta");
    names_.alpha_id = text_of(alpha, "id");
    names_.alpha_worktree = text_of(alpha, "worktree_path");
    names_.beta_id = text_of(beta, "id");
    names_.beta_worktree = text_of(beta, "worktree_path");
    names_.worktrees = names_.alpha_worktree.parent_path();
    names_.gitdir = names_.worktrees.parent_path() / "git";

    // Alpha: two checkpoints; the second changes, adds and removes files.
    const auto checkpoint = [&](const fs::path& worktree, const char* message) {
        const json made = call_ok(app, "create_checkpoint",
                                  {{"path", worktree.string()}, {"modifiedFiles", json::array()}, {"message", message}});
        return text_of(made.at("checkpoint"), "id");
    };
    for (int n = 0; n < 90; ++n) append_file(names_.alpha_worktree / nth_file(n), "alpha, first turn\n");
    names_.first_checkpoint = checkpoint(names_.alpha_worktree, "First turn");
    for (int n = 60; n < 180; n += 1) append_file(names_.alpha_worktree / nth_file(n), "alpha, second turn\n");
    for (int n = 300; n < 310; ++n) fs::remove(names_.alpha_worktree / nth_file(n));
    for (int n = 0; n < 10; ++n) write_file(names_.alpha_worktree / "added" / ("new" + std::to_string(n) + ".txt"), content_of(1000 + n));
    names_.second_checkpoint = checkpoint(names_.alpha_worktree, "Second turn");
    names_.discarded_file = nth_file(170);
    names_.changed_file = nth_file(100);
    names_.deleted_file = nth_file(305);
    names_.untouched_file = nth_file(190);

    // Beta: a checkpoint, then edits not checkpointed, on files the folder does not change.
    for (int n = 200; n < 240; ++n) append_file(names_.beta_worktree / nth_file(n), "beta, first turn\n");
    checkpoint(names_.beta_worktree, "Beta turn");
    for (int n = 240; n < 260; ++n) append_file(names_.beta_worktree / nth_file(n), "beta, not checkpointed\n");

    // The user's folder moves on after both forked, and is snapshotted onto `main`.
    for (int n = 260; n < 300; ++n) append_file(names_.folder / nth_file(n), "the user's own edit\n");
    call_ok(app, "snapshot_folder_to_main", {{"path", names_.folder.string()}});
}

void Fixture::build_photos(RunningApp& app) {
    names_.window = app.window;
    const json gamma = call_ok(app, "create_session", {{"name", "Gamma"}});
    const json delta = call_ok(app, "create_session", {{"name", "Delta"}});
    names_.gamma_id = text_of(gamma, "id");
    names_.gamma_worktree = text_of(gamma, "worktree_path");
    names_.delta_id = text_of(delta, "id");
    names_.delta_worktree = text_of(delta, "worktree_path");
    names_.worktrees = names_.gamma_worktree.parent_path();
    names_.gitdir = names_.worktrees.parent_path() / "git";
    const auto checkpoint = [&](const fs::path& worktree, const char* message) {
        call_ok(app, "create_checkpoint",
                {{"path", worktree.string()}, {"modifiedFiles", json::array()}, {"message", message}});
    };

    // Gamma changes the notes' line that the user changes too; Delta adds a file of its own.
    write_file(names_.gamma_worktree / "notes.md", notes_with("the session's note 10"));
    checkpoint(names_.gamma_worktree, "Gamma turn");
    write_file(names_.delta_worktree / "notes.txt", "the session's own notes\n");
    checkpoint(names_.delta_worktree, "Delta turn");

    // The user replaces every photo and changes the notes; the snapshot puts it onto `main`.
    for (int n = 0; n < PHOTO_COUNT; ++n) write_file(names_.folder / names_.photos[n], photo_bytes(n, 1));
    write_file(names_.folder / "notes.md", notes_with("the user's note 10"));
    call_ok(app, "snapshot_folder_to_main", {{"path", names_.folder.string()}});

    // Gamma's Pull answers the text conflict in the notes, which the resolution trials resolve.
    const json pulled = call_ok(app, "pull_main_into_session", {{"sessionId", names_.gamma_id}});
    const json& conflict = pulled.contains("conflict") ? pulled["conflict"] : json();
    if (!conflict.is_array() || conflict.size() != 1)
        throw std::runtime_error("Gamma's Pull answered no single conflict: " + pulled.dump().substr(0, 400));
    names_.conflict_path = text_of(conflict[0], "path");
    names_.conflict_target = text_of(conflict[0], "target");
    names_.resolved_text = notes_with("the resolved note 10, the user's and the session's");
}

Fixture::~Fixture() {
    std::error_code ec;
    fs::remove_all(saved_, ec);
}

void Fixture::reset() const {
    put_back(saved_ / "home", home_.root());
    if (mount_) put_back(saved_ / "folder", names_.folder);
    // The copies have new change times, which make git hash every file of a session again (the
    // photos take longer than a short git time limit then): git's record of each file's status is
    // brought up to date, as any git status on the user's machine would.
    for (const auto& worktree : fs::directory_iterator(names_.worktrees)) {
        process::Options options{.argv = {"git", "-C", worktree.path().string(), "update-index", "-q", "--refresh"},
                                 .env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}}};
        (void)process::run(std::move(options), std::chrono::seconds(120));
    }
}

RunningApp Fixture::start(const std::map<std::string, std::string>& env) const {
    RunningApp app;
    std::map<std::string, std::string> environment{{"GIT_CONFIG_NOSYSTEM", "1"}};
    environment.insert(env.begin(), env.end());
    app.process = std::make_unique<testing_support::AppProcess>(home_, std::move(environment),
                                                                std::chrono::seconds(20), std::vector<std::string>{},
                                                                program_);
    auto client = app.process->client("main");
    auto label = client.call("create_window", {{"folder", names_.folder.string()}}, std::chrono::seconds(60));
    if (!label || !label->ok || !label->value.is_string())
        throw std::runtime_error("create_window: " + (label ? label->value.dump() : label.error()));
    app.window = label->value.get<std::string>();
    return app;
}

}  // namespace crash_trials
