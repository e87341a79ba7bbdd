// Where an install's stamp lies (see stamp.h).
#include "machine/stamp.h"

namespace machine {

std::filesystem::path stamp_beside(const std::filesystem::path& install_folder) {
    std::filesystem::path path = install_folder;
    path += ".json";
    return path;
}

}  // namespace machine
