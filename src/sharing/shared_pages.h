// The folder of downloaded shared pages, `shared-pages` in the current account's data folder: one
// sub-folder per page id, one HTML file in it. The core writes these files and never reads them.
//
// Thread-safety: any thread; blocking file-system calls.
#pragma once

#include <filesystem>
#include <string_view>

#include "ground/result.h"

namespace sharing {

// <data>/shared-pages/<page id>/<name>.html, where <name> keeps only the slug's ASCII letters,
// digits, '-' and '_', at most 100 of them, or "page" when none is kept. Touches no file. The
// caller has checked that the page id is one plain segment.
std::filesystem::path shared_page_path(const std::filesystem::path& data_dir, std::string_view page_id,
                                       std::string_view slug);

// Removes the current account's `shared-pages` with everything in it; a missing folder is
// success. Errors: `accounts::data_dir`'s text unchanged, or the system's text.
tolvane::Status remove_downloaded_shared_pages();

}  // namespace sharing
