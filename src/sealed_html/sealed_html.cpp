// Sealed documents' default until they are built.
#include "sealed_html/sealed_html.h"

#include "platform/not_implemented.h"

namespace sealed_html {

void handle_request(platform::SchemeRequest, platform::SchemeResponder responder) {
    responder.respond(platform::not_implemented("sealed documents (tolvanesealed) are not built yet"));
}

}  // namespace sealed_html
