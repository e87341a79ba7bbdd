// Whether a file is held open for writing, by this process or another: a program appending to a
// log keeps writing into the file it opened, so a file taken out of its place and removed (or
// replaced) while one holds it open loses every line that program writes next, whatever the file
// held when it was checked.
//
// Thread-safety: keeps no state; any thread.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Asked of `fd`, a descriptor open for reading only, through a read lease taken and given back at
// once (the system grants one only while no descriptor anywhere holds the file open for writing).
// None where that can't tell: a file system without leases, a file of another owner without the
// right to lease it, leases turned off. A writer that opens the file during the instant the lease
// is held waits that instant.
std::optional<bool> open_for_writing(int fd);

// Whether the regular file `name` of the folder `dir` is held open for writing, as above, opened
// without following a link and without waiting on a FIFO: false where it is gone, a link or not a
// regular file now, or where the file system can't tell. Asked of an entry taken out of its place
// (a name no program opens), it tells whether a program still writes into what it opened.
bool held_open_for_writing(int dir, const std::string& name);

}  // namespace platform
