// File previews' default until they are built.
#include "html_preview/html_preview.h"

#include "platform/not_implemented.h"

namespace html_preview {

void handle_request(platform::SchemeRequest, platform::SchemeResponder responder) {
    responder.respond(platform::not_implemented("file previews (tolvanepreview) are not built yet"));
}

}  // namespace html_preview
