// A program holding a file open for writing (a dev server appending to its log), for the tests of
// what the app does with a file it must neither take away nor replace under such a program: its
// next lines go into the file it opened, wherever that file then is.
//
// Thread-safety: one object belongs to one thread.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// Whether the file system holding `file` tells a file held open for writing at all (a read lease
// it grants); where it can't, the app goes on as it did before it asked.
bool tells_held_for_writing(const std::filesystem::path& file);

class HeldWriter {
public:
    // Opens `file` for appending, as such a program does; a test failure where it can't.
    explicit HeldWriter(const std::filesystem::path& file);
    ~HeldWriter();
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;

    // Writes `line` through the descriptor opened, a test failure where it can't.
    void write(const std::string& line) const;

private:
    int fd_ = -1;
};

}  // namespace testing_support
