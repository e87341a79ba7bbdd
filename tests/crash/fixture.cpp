#include "crash/fixture.h"

#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <vector>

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

void run_ok(const std::vector<std::string>& argv) {
    auto run = process::run(process::Options{.argv = argv}, std::chrono::seconds(120));
    if (!run || !run->status.success())
        throw std::runtime_error(argv.front() + " failed: " + (run ? run->err : run.error()));
}

std::string text_of(const json& value, const char* key) {
    if (!value.is_object() || !value.contains(key) || !value[key].is_string())
        throw std::runtime_error(std::string("no text \"") + key + "\" in " + value.dump());
    return value[key].get<std::string>();
}

}  // namespace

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

Fixture::Fixture(fs::path program) : program_(std::move(program)), saved_(home_.root().string() + ".saved") {
    testing_support::record_current_account(home_, "crash");
    names_.folder = home_.root() / "project";
    for (int n = 0; n < FILE_COUNT; ++n) write_file(names_.folder / nth_file(n), content_of(n));

    RunningApp app = start();
    names_.window = app.window;
    const auto made = [&](const char* name) { return call_ok(app, "create_session", {{"name", name}}); };
    const json alpha = made("Alpha");
    const json beta = made("Beta");
    names_.alpha_id = text_of(alpha, "id");
    names_.alpha_worktree = text_of(alpha, "worktree_path");
    names_.beta_id = text_of(beta, "id");
    names_.beta_worktree = text_of(beta, "worktree_path");
    names_.gitdir = names_.alpha_worktree.parent_path().parent_path() / "git";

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

    // Beta: a checkpoint, then edits not checkpointed, on files the folder does not change.
    for (int n = 200; n < 240; ++n) append_file(names_.beta_worktree / nth_file(n), "beta, first turn\n");
    checkpoint(names_.beta_worktree, "Beta turn");
    for (int n = 240; n < 260; ++n) append_file(names_.beta_worktree / nth_file(n), "beta, not checkpointed\n");

    // The user's folder moves on after both forked, and is snapshotted onto `main`.
    for (int n = 260; n < 300; ++n) append_file(names_.folder / nth_file(n), "the user's own edit\n");
    call_ok(app, "snapshot_folder_to_main", {{"path", names_.folder.string()}});
    (void)app.process->terminate();

    run_ok({"cp", "-a", home_.root().string(), saved_.string()});
}

Fixture::~Fixture() {
    std::error_code ec;
    fs::remove_all(saved_, ec);
}

void Fixture::reset() const {
    for (const auto& entry : fs::directory_iterator(home_.root())) fs::remove_all(entry.path());
    run_ok({"cp", "-a", (saved_ / ".").string(), home_.root().string()});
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
