// The headers of documents: the front matter of Markdown files and the leading comment of HTML
// files, read without reading whole files.
#pragma once

namespace tolvane {
class Commands;
}

namespace file_headers {

// read_file_headers
void register_commands(tolvane::Commands& commands);

}  // namespace file_headers
