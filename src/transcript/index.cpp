// The index file beside a data file: logs its failures and falls back to memory.
#include "transcript/index.h"

#include "logging/logging.h"

namespace transcript {

// Success and failure both return a usable object: with `file_` unset, `append` and `empty` do
// nothing and `read_all` answers no lines.
IndexFile IndexFile::open(const std::filesystem::path& path) {
    IndexFile index;
    index.path_ = path;
    auto file = JsonlFile::open_unlocked(path);
    if (!file) {
        logging::error(LOG_TARGET, "[transcript] " + display_path(path) +
                                       ": does not open; the index stays in memory: " + file.error().text());
        return index;
    }
    index.file_.emplace(std::move(file).value());
    return index;
}

// `line` comes without its line feed, which the file adds; one holding a line feed or over the
// record cap is refused, and that too closes the index.
void IndexFile::append(std::string_view line) {
    if (!file_) return;
    auto put = file_->append(line);
    if (!put) give_up("entry not written", put.error());
}

void IndexFile::give_up(std::string_view reason, const IoError& error) {
    logging::error(LOG_TARGET, "[transcript] " + display_path(path_) + ": " + std::string(reason) +
                                   "; the next open completes the index: " + error.text());
    file_.reset();
}

// The file stays open at length 0, so the next `append` starts at offset 0.
void IndexFile::empty() {
    if (!file_) return;
    auto cut = file_->cut_to(0);
    if (!cut) give_up("does not truncate", cut.error());
}

// An empty answer can also mean a failed read; `file()` is null then.
std::vector<RawLine> IndexFile::read_all() {
    if (!file_) return {};
    auto lines = file_->read_lines(0);
    if (!lines) {
        give_up("does not read", lines.error());
        return {};
    }
    return std::move(lines).value();
}

}  // namespace transcript
