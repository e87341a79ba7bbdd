// Folders on other file systems, mounted for a test.
#include "support/odd_folder.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/uuid.h"
#include "process/process.h"
#include "support/mount_table.h"
#include "support/not_reaping.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Only the end is cut. `mount` relies on this: `losetup --show` ends the device path with a line
// feed, which would otherwise become part of the argument given to later programs.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

// Runs a program to its end; its trimmed standard output, or why it failed. A program that leaves
// a daemon behind (the FUSE mount) gets no pipes, so nothing waits for the daemon's end.
bool run(const std::vector<std::string>& argv, std::string& out, bool capture = true) {
    process::Options options{.argv = argv};
    if (!capture) {
        options.stdout_mode = process::Stdio::null;
        options.stderr_mode = process::Stdio::null;
        options.kill_on_drop = false;
    }
    auto ran = process::run(std::move(options));
    // Two kinds of failure end in `out`: a run that gave no result at all, and below it a program
    // that ended unsuccessfully, reported with its whole command line.
    if (!ran.ok()) {
        out = ran.error();
        return false;
    }
    if (!ran->status.success()) {
        std::string line;
        for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
        out = line + ": " + ran->status.text() + (capture ? ": " + trimmed(ran->err) : std::string());
        return false;
    }
    out = trimmed(ran->out);
    return true;
}

bool on_path(const std::string& program) {
    std::string out;
    // `command -v` is built into the shell, hence `sh`. The name is joined in unquoted, so it must
    // be a single plain word.
    return run({"sh", "-c", "command -v " + program}, out) && !out.empty();
}

}  // namespace

std::string case_folding_unavailable() {
    if (::geteuid() != 0) return "making an exFAT folder needs root (a loop device and a FUSE mount)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "this machine has no /dev/fuse";
    for (const char* program : {"losetup", "mkfs.exfat", "mount.exfat-fuse"})
        if (!on_path(program))
            return std::string(program) + " is not installed (scripts/install-deps.sh installs exfat-fuse, exfatprogs)";
    return {};
}

// `parent` must be absolute and free of links, because `root_` is compared as text with the mount
// table. On success `why` is left empty.
std::unique_ptr<CaseFoldingFolder> CaseFoldingFolder::mount(const fs::path& parent, std::string& why,
                                                            unsigned megabytes) {
    why = case_folding_unavailable();
    if (!why.empty()) return nullptr;
    // From here each early return destroys `folder`, and the destructor undoes just the steps
    // whose fields are already set.
    std::unique_ptr<CaseFoldingFolder> folder(new CaseFoldingFolder());
    const std::string tag = tolvane::uuid_v4().substr(0, 8);
    folder->image_ = parent / ("exfat-" + tag + ".img");
    folder->root_ = parent / ("exfat-" + tag);
    std::error_code ec;
    fs::create_directories(folder->root_, ec);
    if (ec) {
        why = "couldn't make " + folder->root_.string() + ": " + ec.message();
        return nullptr;
    }
    {
        // `resize_file` needs an existing file, so an empty one is made first; if that fails, the
        // resize reports it.
        std::ofstream image(folder->image_, std::ios::binary);
        image.close();
    }
    // Megabytes to bytes: 256 << 20 is 268435456. Widening before the shift keeps 4096 and above
    // from overflowing a 32-bit unsigned.
    fs::resize_file(folder->image_, std::uintmax_t(megabytes) << 20, ec);
    if (ec) {
        why = "couldn't make the image: " + ec.message();
        return nullptr;
    }
    std::string out;
    if (!run({"mkfs.exfat", folder->image_.string()}, out)) {
        why = out;
        return nullptr;
    }
    if (!run({"losetup", "--find", "--show", folder->image_.string()}, out)) {
        why = out;
        return nullptr;
    }
    // Stored before the mount is tried, so that a failed mount still has its device detached.
    folder->loop_device_ = out;
    {
        // The daemon goes to init, not to a test process that reaps orphans.
        NotReaping not_reaping;
        if (!run({"mount.exfat-fuse", "-o", "uid=0,gid=0", folder->loop_device_, folder->root_.string()}, out,
                 false)) {
            why = out;
            return nullptr;
        }
    }
    // The daemon answers once the mount stands; give a busy machine time to show it.
    for (int i = 0; i < 200 && !is_mount_point(folder->root_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above also ends after 200 rounds of 50 ms, about ten seconds, so the table is asked
    // once more.
    if (!is_mount_point(folder->root_)) {
        why = "mount.exfat-fuse left " + folder->root_.string() + " unmounted";
        return nullptr;
    }
    return folder;
}

// The order matters: the mount uses the loop device and the device uses the image, so they go in
// that sequence. Errors are dropped, as a destructor has nobody to tell.
CaseFoldingFolder::~CaseFoldingFolder() {
    std::string out;
    if (!root_.empty() && is_mount_point(root_)) {
        if (!run({"umount", root_.string()}, out)) (void)run({"umount", "-l", root_.string()}, out);
        for (int i = 0; i < 100 && is_mount_point(root_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!loop_device_.empty()) (void)run({"losetup", "-d", loop_device_}, out);
    std::error_code ec;
    // Skipped while the mount still stands. `remove` takes only an empty folder, so it never
    // deletes contents.
    if (!root_.empty() && !is_mount_point(root_)) fs::remove(root_, ec);
    if (!image_.empty()) fs::remove(image_, ec);
}

}  // namespace testing_support
