// The seam through which the sessions component puts back its interrupted writes.
#include "checkpoint/unfinished_writes.h"

namespace checkpoint {

tolvane::Hook<void(const std::filesystem::path&, const std::string&)> put_back_unfinished_writes{
    [](const std::filesystem::path&, const std::string&) {}};

}  // namespace checkpoint
