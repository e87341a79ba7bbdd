// The embedded web UI's store and the app origin's serving rule.
#include "assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "assets/generated.h"
#include "config/config.h"
#include "ground/utf8.h"
#include "http/url_encoding.h"
#include "logging/logging.h"

namespace assets {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::assets";
// Both the most compressed input taken in per round and the size of the output buffer on the stack
// in decompress, so changing it changes the two together.
constexpr std::size_t BUFFER_BYTES = 4096;
constexpr std::string_view APP_SCHEME = "tolvane";
// Compared with the host after lower_ascii, so this text must itself stay in lower case.
constexpr std::string_view APP_HOST = "localhost";

// Binary search, so `sorted` must already be in byte order by key, which the Store constructor
// sees to. lower_bound yields the first key not less than the wanted one, hence the equality test.
// The pointer leads into the vector and lasts only while that is unchanged.
template <class T>
const T* find_by_key(const std::vector<T>& sorted, std::string_view key) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                               [](const T& item, std::string_view k) { return item.key < k; });
    return it != sorted.end() && it->key == key ? &*it : nullptr;
}

template <class T>
void sort_unique_by_key(std::vector<T>& items) {
    // The sort must be stable: equal keys stay in table order, so std::unique below keeps the one
    // listed first.
    std::stable_sort(items.begin(), items.end(),
                     [](const T& a, const T& b) { return a.key < b.key; });
    items.erase(std::unique(items.begin(), items.end(),
                            [](const T& a, const T& b) { return a.key == b.key; }),
                items.end());
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is. Bytes that do not
// form UTF-8 are replaced, so a key is always text.
std::string percent_decode(std::string_view path) { return utf8::lossy(http::percent_decode(path)); }

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Matches the end of the lowercased key, so "/Logo.PNG" gives "image/png". No listed extension is
// the end of another (".mjs" does not end in ".js"), so the table's order does not matter.
std::string content_type(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        {".html", "text/html"},       {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},        {".webp", "image/webp"},       {".ico", "image/x-icon"},
        {".woff", "font/woff"},       {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
        {".otf", "font/otf"},         {".m4a", "audio/mp4"},         {".mp3", "audio/mpeg"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},       {".map", "application/json"},
    };
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    for (const auto& [extension, type] : TYPES)
        if (ends_with(lower, extension)) return std::string(type);
    return "application/octet-stream";
}

// The words are views into `text`, which must outlive them. Runs of blanks yield no empty words,
// and blank text yields an empty list.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
        if (end > i) words.push_back(text.substr(i, end - i));
        i = end;
    }
    return words;
}

std::string join(const std::vector<std::string_view>& words, std::string_view separator) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += separator;
        out += w;
    }
    return out;
}

platform::SchemeResponse not_found(std::string_view path) {
    platform::SchemeResponse response;
    response.status = 404;
    response.headers["Content-Type"] = "text/plain; charset=utf-8";
    const std::string text = "asset not found: " + std::string(path);
    response.body.assign(text.begin(), text.end());
    return response;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Serves a `tolvane://localhost/<path>[?query][#fragment]` request.
void serve_request(const Store& store, const std::string& policy,
                   const platform::SchemeRequest& request, const platform::SchemeResponder& responder) {
    std::string_view url = request.url;
    const std::size_t scheme_end = url.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view host = rest.substr(0, authority_end);
    if (lower_ascii(host) != APP_HOST) {
        responder.respond(not_found(request.url));
        return;
    }
    std::string_view path = rest.substr(authority_end);
    // The query is cut off before serve decodes the path, so an encoded "%3F" stays part of the
    // file name instead of starting a query.
    path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
    responder.respond(serve(store, path, policy));
}

}  // namespace

// ---- Decoding ----

tolvane::Result<Bytes> decompress(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return tolvane::fail("cannot create a brotli decoder");
    Bytes out;
    out.reserve(compressed.size());
    std::uint8_t output[BUFFER_BYTES];
    // Counts the input the decoder has really taken. With 10,000 compressed bytes the rounds offer
    // 4,096, 4,096 and 1,808. Empty input offers a chunk of 0, and the decoder's request for more
    // then ends as a truncated stream.
    std::size_t consumed = 0;
    for (;;) {
        // Feed at most one input buffer's worth at a time.
        const std::size_t chunk = std::min(BUFFER_BYTES, compressed.size() - consumed);
        std::size_t available_in = chunk;
        const std::uint8_t* next_in = compressed.data() + consumed;
        BrotliDecoderResult result;
        // One chunk can expand to far more than the output buffer holds, so the decoder is called
        // again with a fresh buffer until it stops asking for room. It moves next_out past what it
        // wrote, so only that part is appended.
        do {
            std::size_t available_out = sizeof output;
            std::uint8_t* next_out = output;
            result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                   &available_out, &next_out, nullptr);
            out.insert(out.end(), output, next_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        // available_in is what the decoder left unread. If the stream ends 3 bytes before the end
        // of a 100-byte chunk, this adds 97, and the size check on success then reports the extra
        // bytes.
        consumed += chunk - available_in;
        if (result == BROTLI_DECODER_RESULT_ERROR)
            return tolvane::fail(std::string("corrupt brotli stream: ") +
                                 BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            if (consumed != compressed.size()) return tolvane::fail("bytes after the end of the brotli stream");
            return out;
        }
        // Needs more input.
        if (consumed == compressed.size()) return tolvane::fail("truncated brotli stream");
    }
}

// ---- Store ----

Store::Store(Table table) : table_(std::move(table)) {
    // find_by_key relies on this order for both lists. The general script hashes are never
    // searched by key and stay as given.
    sort_unique_by_key(table_.entries);
    sort_unique_by_key(table_.pages);
}

std::optional<Bytes> Store::get(std::string_view key) const {
    const Entry* entry = find_by_key(table_.entries, key);
    if (!entry) return std::nullopt;
    auto bytes = decompress(entry->compressed);
    if (!bytes) {
        logging::error(TARGET, "asset " + utf8::lossy(key) + " does not decompress: " + bytes.error());
        return std::nullopt;
    }
    return std::move(bytes).value();
}

std::vector<std::string_view> Store::script_hashes(std::string_view page_key) const {
    // A fresh list on each call, but its views still refer to the table's texts, which must
    // outlive the result.
    std::vector<std::string_view> hashes = table_.script_hashes;
    if (const Page* page = find_by_key(table_.pages, page_key))
        hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
    return hashes;
}

void Store::iterate(
    const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const {
    for (const auto& e : table_.entries) visit(e.key, e.compressed);
}

Store embedded() {
    const auto blob = generated::blob();
    Table table;
    // Offsets and sizes are used unchecked, so the file table and the blob must come from the same
    // generation.
    for (const auto& f : generated::files())
        table.entries.push_back({f.key, blob.subspan(f.offset, f.size)});
    const auto hashes = generated::script_hashes();
    table.script_hashes.assign(hashes.begin(), hashes.end());
    for (const auto& p : generated::pages())
        table.pages.push_back({p.key, std::vector<std::string_view>(p.hashes.begin(), p.hashes.end())});
    return Store(std::move(table));
}

// ---- Serving ----

std::string page_policy(std::string_view policy, const std::vector<std::string_view>& hashes) {
    if (hashes.empty()) return std::string(policy);
    std::vector<std::string> directives;
    bool has_script_src = false;
    std::size_t start = 0;
    // `<=` lets the loop look at the empty piece after a final ";" or in an empty policy; it has
    // no words and is skipped. `start` then becomes size + 1, which ends the loop.
    while (start <= policy.size()) {
        std::size_t end = std::min(policy.find(';', start), policy.size());
        auto words = split_words(policy.substr(start, end - start));
        start = end + 1;
        if (words.empty()) continue;
        // The whole word is compared, so "script-src-elem" is left alone. With one hash H,
        // "default-src 'none'; script-src https:" becomes "default-src 'none'; script-src https:
        // 'self' H".
        if (words.front() == "script-src") {
            has_script_src = true;
            if (std::find(words.begin() + 1, words.end(), "'self'") == words.end())
                words.push_back("'self'");
            words.insert(words.end(), hashes.begin(), hashes.end());
        }
        directives.push_back(join(words, " "));
    }
    // Without script-src, browsers judge scripts by default-src. The directive added here replaces
    // that fallback, so sources listed only in default-src no longer apply to scripts.
    if (!has_script_src) {
        std::vector<std::string_view> words{"script-src", "'self'"};
        words.insert(words.end(), hashes.begin(), hashes.end());
        directives.push_back(join(words, " "));
    }
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

platform::SchemeResponse serve(const Store& store, std::string_view request_path,
                               std::string_view policy) {
    // Drops one slash, before decoding: "/docs/" is looked up as "docs", and "/" becomes empty and
    // so means the index page.
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    path = path.empty() ? std::string("index.html") : path.substr(1);

    // For "/settings" the keys tried are "/settings", "/settings.html", "/settings/index.html" and
    // "/index.html". The last one means an unknown path, even "/missing.js", is answered with the
    // index page when there is one.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    std::optional<Bytes> bytes;
    std::string key;
    for (std::size_t i = 0; i < std::size(candidates) && !bytes; ++i) {
        // The path is whatever the page asked for, decoded: shown as a safe value.
        if (i > 0)
            logging::debug(TARGET, "asset " + logging::outside_value(path) + " not found; trying " +
                                       logging::outside_value(candidates[i]));
        key = "/" + candidates[i];
        // An entry that fails to decompress counts as absent here, so the next candidate is tried.
        // After a hit, `key` names the file found.
        bytes = store.get(key);
    }
    if (!bytes) {
        logging::error(TARGET, "asset not found: " + logging::outside_value(path));
        return not_found(path);
    }

    platform::SchemeResponse response;
    // The type follows the key found, not the path asked for, so an index page served for
    // "/missing.js" is still "text/html".
    response.headers["Content-Type"] = content_type(key);
    if (ends_with(key, ".html")) {
        const std::string text = utf8::lossy(std::string_view(
            reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        response.body.assign(text.begin(), text.end());
        // Looked up by the found key too, so a fallback page carries the hashes of its own inline
        // scripts.
        response.headers["Content-Security-Policy"] = page_policy(policy, store.script_hashes(key));
    } else {
        response.body = std::move(*bytes);
    }
    return response;
}

void register_app_scheme(std::shared_ptr<const Store> store, std::string policy) {
    // The handler owns its copy of the policy and a share of the store, so both live as long as
    // the handler is kept. serve_request borrows them and responds exactly once on either path.
    platform::register_scheme(
        std::string(APP_SCHEME),
        [store = std::move(store), policy = std::move(policy)](platform::SchemeRequest request,
                                                               platform::SchemeResponder responder) {
            serve_request(*store, policy, request, responder);
        });
}

void register_app_scheme() {
    // Builds the store once, at registration; its views stay valid because the generated tables
    // are static.
    register_app_scheme(std::make_shared<const Store>(embedded()),
                        std::string(config::CONTENT_SECURITY_POLICY));
}

}  // namespace assets
