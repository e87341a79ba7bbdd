#include "observability/observability.h"

#include <uuid/uuid.h>

namespace observability {

const std::string& session_id() {
    static const std::string id = [] {
        uuid_t bytes;
        uuid_generate_random(bytes);
        char text[37];
        uuid_unparse_lower(bytes, text);
        return std::string(text);
    }();
    return id;
}

}  // namespace observability
