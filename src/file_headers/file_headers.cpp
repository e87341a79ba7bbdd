#include "file_headers/file_headers.h"

namespace file_headers {

void register_commands(tolvane::Commands&) {}

}  // namespace file_headers
