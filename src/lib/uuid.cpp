#include "lib/uuid.h"

#include <uuid/uuid.h>

namespace tolvane {

std::string uuid_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

}  // namespace tolvane
