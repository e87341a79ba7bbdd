#pragma once

// Index entries flagged assume-valid (git's "assume unchanged") for as long as the holder lives:
// a comparison of the work tree neither hashes nor reports them, so a file that changed under every
// comparison's hash keeps the entry the index last recorded. The flag is one git writes into the
// index file and the index object is the caller's: it comes off again when the holder ends, before
// anything may write the index. An entry flagged so before is not held.
//
// Thread-safety: as the index it holds entries of (one thread at a time).

#include <string>
#include <vector>

struct git_index;

namespace checkpoint {

class HeldAsUnchanged {
public:
    explicit HeldAsUnchanged(git_index* index) : index_(index) {}
    ~HeldAsUnchanged();
    HeldAsUnchanged(const HeldAsUnchanged&) = delete;
    HeldAsUnchanged& operator=(const HeldAsUnchanged&) = delete;

    // Whether `path` is now held: a file or link the index holds at stage 0, not held before.
    bool hold(const std::string& path);

private:
    git_index* index_;
    std::vector<std::string> held_;
};

}  // namespace checkpoint
