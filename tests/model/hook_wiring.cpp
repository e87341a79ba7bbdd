#include "model/hook_wiring.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "checkpoint/discard.h"
#include "checkpoint/restore.h"
#include "checkpoint/snapshot.h"
#include "platform/write_beside.h"
#include "sessions/folder_write.h"
#include "sessions/leave.h"
#include "sessions/resolution.h"
#include "sessions/save.h"

namespace model_trials {
namespace fs = std::filesystem;

namespace {

// The driver's end of the socket, shared by every thread that reaches a hook.
struct Line {
    int fd = -1;
    std::mutex lock;
    std::string buffer;
};
Line line_to_driver;
std::function<void(const std::string&)> start_request;

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_reply(Line& line, std::string& reply) {
    for (;;) {
        const std::size_t end = line.buffer.find('\n');
        if (end != std::string::npos) {
            reply = line.buffer.substr(0, end);
            line.buffer.erase(0, end + 1);
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::read(line.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        line.buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Tells the driver a hook was reached and waits until it says go on.
void reached(std::string_view hook, std::string_view path) {
    std::lock_guard<std::mutex> lock(line_to_driver.lock);
    const std::string text =
        "hook " + nlohmann::json::array({std::string(hook), std::string(path)}).dump() + "\n";
    std::string reply;
    if (!write_all(line_to_driver.fd, text)) ::_exit(3);
    for (;;) {
        if (!read_reply(line_to_driver, reply)) ::_exit(3);
        if (reply == "go") return;
        if (!reply.starts_with("start ") || !start_request) ::_exit(3);
        start_request(reply.substr(6));
    }
}

// The absolute path of `name` in the folder `dir` is open on (the hooks that name an entry by its
// folder's descriptor).
std::string path_in(const platform::Fd& dir, const std::string& name) {
    std::error_code ec;
    const fs::path folder = fs::read_symlink("/proc/self/fd/" + std::to_string(dir.get()), ec);
    return ec ? name : (folder / name).string();
}

}  // namespace

bool tell_driver(const std::string& text) {
    std::lock_guard<std::mutex> lock(line_to_driver.lock);
    return write_all(line_to_driver.fd, text + "\n");
}

bool hear_driver(std::string& text) { return read_reply(line_to_driver, text); }

void on_start_request(std::function<void(const std::string&)> start) { start_request = std::move(start); }

void wire_hooks(int fd) {
    line_to_driver.fd = fd;
    sessions::place_written_entry.set([](std::string_view path, const std::function<tolvane::Status()>& place) {
        reached("place_written_entry", path);
        return place();
    });
    sessions::remove_deleted_path.set([](const fs::path&, std::string_view path, const sessions::Removal& remove) {
        reached("remove_deleted_path", path);
        return remove();
    });
    platform::named_beside.set(
        [](const platform::Fd& dir, const std::string& name) { reached("named_beside", path_in(dir, name)); });
    platform::past_last_check.set(
        [](const platform::Fd& dir, const std::string& name) { reached("past_last_check", path_in(dir, name)); });
    platform::taken_out_of_place.set(
        [](const platform::Fd& dir, const std::string& name) { reached("taken_out_of_place", path_in(dir, name)); });
    sessions::after_save_snapshot.set([](const sessions::integrity::SessionTarget&) { reached("after_save_snapshot", ""); });
    sessions::after_whole_write.set([](const sessions::integrity::SessionTarget&) { reached("after_whole_write", ""); });
    sessions::on_resolution_step.set([](std::string_view step, const fs::path&) { reached("on_resolution_step", step); });
    checkpoint::on_walk_path.set([](std::string_view path) { reached("on_walk_path", path); });
    checkpoint::on_compare_path.set([](std::string_view path) { reached("on_compare_path", path); });
    checkpoint::on_restore_write.set([](std::string_view path) { reached("on_restore_write", path); });
    checkpoint::on_discard_write.set([](const std::string& path) { reached("on_discard_write", path); });
    checkpoint::on_discard_look.set([](const std::string& path) { reached("on_discard_look", path); });
    sessions::detail::after_discard_git_steps.set([](const std::string&) { reached("after_discard_git_steps", ""); });
}

std::vector<HookDraw> hooks_called(OpKind kind, FolderKind folder_kind, bool in_folder) {
    // A folder that takes no unnamed file and exchanges no names gets its copies named beside their
    // entries; the temporary folder's own (and every session's worktree) takes them from the spare
    // folder, and `named_beside` is never called there.
    const int beside = folder_kind == FolderKind::plain ? 0 : 3;
    switch (kind) {
        case OpKind::edit:
        case OpKind::two_windows:
        case OpKind::large_fixture:
            return {};
        case OpKind::turn:
        case OpKind::snapshot:
        case OpKind::create:
            return {{"on_compare_path", 3}, {"on_walk_path", 2}};
        // Every write that replaces or removes an entry calls `past_last_check` right after its last
        // check (the moment an editor's save is lost unless the replacing step proves the entry),
        // and the roads that prove it `taken_out_of_place` where the entry then stands.
        case OpKind::save:
        case OpKind::save_close:
            return {{"place_written_entry", 6}, {"past_last_check", 4},  {"taken_out_of_place", 2},
                    {"named_beside", beside},   {"remove_deleted_path", 3}, {"after_save_snapshot", 2},
                    {"after_whole_write", 2},   {"on_walk_path", 2},     {"on_compare_path", 2}};
        case OpKind::pull:
            return {{"place_written_entry", 5}, {"past_last_check", 3}, {"taken_out_of_place", 1},
                    {"remove_deleted_path", 2}, {"on_compare_path", 1}, {"on_walk_path", 1}};
        case OpKind::resolve:
            return {{"on_resolution_step", 3}, {"place_written_entry", 3}, {"past_last_check", 2},
                    {"taken_out_of_place", 1}, {"remove_deleted_path", 1}, {"on_compare_path", 1},
                    {"on_walk_path", 1}};
        case OpKind::discard_file:
            return {{"on_discard_write", 4}, {"past_last_check", 3}, {"taken_out_of_place", 1},
                    {"named_beside", in_folder ? beside : 0}, {"on_compare_path", 2}, {"on_walk_path", 2}};
        case OpKind::restore:
            return {{"on_restore_write", 5}, {"past_last_check", 3}, {"taken_out_of_place", 1},
                    {"named_beside", in_folder ? beside : 0}, {"on_compare_path", 2}, {"on_walk_path", 1}};
        case OpKind::discard_session:
            return {{"after_discard_git_steps", 3}, {"on_compare_path", 1}};
    }
    return {};
}

}  // namespace model_trials
