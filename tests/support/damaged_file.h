// What a careless sync tool or a hostile folder leaves where a state file belongs: a pipe whose
// writer waits to hand over a whole valid file (so a reader that opens it without O_NONBLOCK gets
// the text instead of hanging the test), a link to /dev/zero, a folder, a link to a folder, and a
// 2 GiB sparse file. A reader that refuses them sees none of it; one that does not either waits,
// reads the pipe's text or grows without end (run the test under `ulimit -v` to see it fail).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/fifo_writer.h"
#include "support/files.h"

namespace testing_support {

enum class Damage { fifo, dev_zero_link, folder, folder_link, sparse_2_gib };

inline const std::vector<Damage>& every_damage() {
    static const std::vector<Damage> all = {Damage::fifo, Damage::dev_zero_link, Damage::folder, Damage::folder_link,
                                            Damage::sparse_2_gib};
    return all;
}

inline const char* damage_name(Damage damage) {
    switch (damage) {
        case Damage::fifo: return "a pipe";
        case Damage::dev_zero_link: return "a link to /dev/zero";
        case Damage::folder: return "a folder";
        case Damage::folder_link: return "a link to a folder";
        case Damage::sparse_2_gib: return "a 2 GiB sparse file";
    }
    return "?";
}

// Puts `damage` at `file` (its folder made; whatever was there removed). A pipe's writer hands
// over `text` to the first reader; the returned writer must outlive the read. The folder a link
// points to is `file` with ".target" added.
inline std::unique_ptr<FifoWriter> put_damage(const std::filesystem::path& file, Damage damage,
                                              const std::string& text = "{}") {
    namespace fs = std::filesystem;
    fs::create_directories(file.parent_path());
    fs::remove_all(file);
    std::unique_ptr<FifoWriter> writer;
    switch (damage) {
        case Damage::fifo: writer = std::make_unique<FifoWriter>(file, text); break;
        case Damage::dev_zero_link: fs::create_symlink("/dev/zero", file); break;
        case Damage::folder: fs::create_directories(file / "inside"); break;
        case Damage::folder_link: {
            const fs::path target = file.string() + ".target";
            fs::create_directories(target);
            fs::create_directory_symlink(target, file);
            break;
        }
        case Damage::sparse_2_gib:
            write_file(file, "");
            fs::resize_file(file, std::uintmax_t{2} << 30);
            break;
    }
    return writer;
}

// Whether `file` is still what `put_damage` left there.
inline bool damage_still_there(const std::filesystem::path& file, Damage damage) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    switch (damage) {
        case Damage::fifo: return fs::is_fifo(status);
        case Damage::dev_zero_link: return fs::is_symlink(status) && fs::read_symlink(file, ec) == "/dev/zero";
        case Damage::folder: return fs::is_directory(status) && fs::exists(file / "inside");
        case Damage::folder_link: return fs::is_symlink(status);
        case Damage::sparse_2_gib: return fs::is_regular_file(status) && fs::file_size(file, ec) == (std::uintmax_t{2} << 30);
    }
    return false;
}

}  // namespace testing_support
