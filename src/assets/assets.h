// The embedded web UI: a read-only store of brotli-compressed files with the hash sources the
// content security policy needs, and the rule by which the app's own origin
// (`tolvane://localhost`) serves it to the web views.
//
// Nothing of the UI is read from disk at run time and nothing is cached: every `get` decodes
// its entry again, which keeps the executable small at the price of a decompression per request.
//
// Thread-safety: a Store is immutable once built; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "platform/calls.h"

namespace assets {

using Bytes = std::vector<std::uint8_t>;

// One file: its key ("/" and its path below the UI folder) and its bytes as one brotli stream.
struct Entry {
    std::string_view key;
    std::span<const std::uint8_t> compressed;
};

// An HTML page's inline-script hash sources, in document order.
struct Page {
    std::string_view key;
    std::vector<std::string_view> hashes;
};

// What a store is built over. It refers to its texts and bytes without owning them: the
// generated tables are static; a test's table must outlive its store.
struct Table {
    std::vector<Entry> entries;
    // One "'sha256-<base64>'" per ".js" and ".mjs" file.
    std::vector<std::string_view> script_hashes;
    std::vector<Page> pages;
};

class Store {
public:
    // Keys are compared byte by byte; a key that occurs twice keeps its first entry.
    explicit Store(Table table);

    // The file's bytes, decompressed; nothing when no entry has the key or its data does not
    // decompress (logged at error level: the build is broken).
    std::optional<Bytes> get(std::string_view key) const;
    // Every script hash, then the inline-script hashes of the page (none for a key that is not
    // a page).
    std::vector<std::string_view> script_hashes(std::string_view page_key) const;
    // Every entry's key and compressed data, in table order (by key).
    void iterate(const std::function<void(std::string_view key,
                                          std::span<const std::uint8_t> compressed)>& visit) const;
    std::size_t size() const { return table_.entries.size(); }

private:
    Table table_;
};

// The store over the tables generated from `ui/` at build time.
Store embedded();

// Decodes one whole brotli stream with a streaming decoder and 4,096-byte buffers. Fails on
// corrupt data, a truncated stream, or bytes after the stream's end.
tolvane::Result<Bytes> decompress(std::span<const std::uint8_t> compressed);

// Answers a request under the app's origin for URL path `path` (percent-encoded, with its
// leading "/"; no query). The path, then the path with ".html", then with "/index.html", then
// "index.html" are tried, each fallback logged at debug level; HTML pages carry a
// "Content-Security-Policy" made from `policy` with the page's script hashes added to
// `script-src`. 404 when not even "/index.html" is there.
platform::SchemeResponse serve(const Store& store, std::string_view path, std::string_view policy);

// The policy of a served page: `policy` with `'self'` (when missing) and then `hashes` appended
// to `script-src`; unchanged when `hashes` is empty.
std::string page_policy(std::string_view policy, const std::vector<std::string_view>& hashes);

// Registers `store` as the handler of the app's own scheme, `tolvane` on host `localhost`
// (any other host answers 404).
void register_app_scheme(std::shared_ptr<const Store> store, std::string policy);
// The embedded store under the configured content security policy.
void register_app_scheme();

}  // namespace assets
