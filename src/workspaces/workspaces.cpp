// The workspace store's default until it is built.
#include "workspaces/workspaces.h"

namespace workspaces {

tolvane::Hook<tolvane::Result<std::filesystem::path>(const std::filesystem::path&)> root_in{
    [](const std::filesystem::path&) -> tolvane::Result<std::filesystem::path> {
        return tolvane::fail("the workspace store is not built yet");
    }};

}  // namespace workspaces
