// tolvane_assetgen: turns the web UI's folder into the embedded asset tables at build time.
//
//   tolvane_assetgen <ui folder> <icon png> <blob out> <source out>
//
// Every regular file below the UI folder becomes one brotli stream (window 2^22) in the blob;
// the source file holds the key table, the script hashes of every ".js" and ".mjs" file, the
// inline-script hashes of every ".html" page, the default window icon decoded to straight RGBA,
// and the assembler `.incbin` that links the blob (a bundle of many megabytes compiles far too
// slowly as C arrays). Any failure is reported on standard error with a non-zero exit, which
// stops the build.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "html_scripts.h"

namespace fs = std::filesystem;

namespace {

constexpr int BROTLI_WINDOW_BITS = 22;
constexpr std::uint32_t ICON_SIDE = 32;

struct File {
    std::string key;
    std::string bytes;
};

struct Entry {
    std::string key;
    std::size_t offset = 0;
    std::size_t size = 0;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Every regular file below `root`, keyed "/" + its path with "/" between folder names, in byte
// order of the keys.
std::vector<File> collect(const fs::path& root) {
    std::vector<File> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        files.push_back({"/" + item.path().lexically_relative(root).generic_string(),
                         read_file(item.path())});
    }
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.key < b.key; });
    return files;
}

std::string compress(const std::string& bytes) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) throw std::runtime_error("a file is too large to compress");
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_WINDOW_BITS, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The policy's hash source: "'sha256-" + standard base64 of the digest + "'".
std::string hash_source(const std::string& bytes) {
    const std::string digest = sha256(bytes);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(digest.data()),
                                  static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) +
           "'";
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Straight RGBA of a 32x32 PNG whose every pixel is opaque: the window icon's contract.
std::vector<std::uint8_t> decode_icon(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        throw std::runtime_error("cannot read the icon " + path.string() + ": " + image.message);
    if (image.width != ICON_SIDE || image.height != ICON_SIDE) {
        png_image_free(&image);
        throw std::runtime_error("the icon " + path.string() + " is not 32x32");
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        throw std::runtime_error("cannot decode the icon " + path.string() + ": " + image.message);
    for (std::size_t i = 3; i < pixels.size(); i += 4)
        if (pixels[i] != 0xFF) throw std::runtime_error("the icon " + path.string() + " has a see-through pixel");
    return pixels;
}

// A C++ string literal of any bytes; octal escapes never run into the next character.
std::string literal(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string view(const std::string& bytes) {
    return "std::string_view(" + literal(bytes) + ", " + std::to_string(bytes.size()) + ")";
}

// The assembler's quoted file name for `.incbin`.
std::string assembler_quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '\n') throw std::runtime_error("the blob's path holds a line feed");
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::string generate_source(const std::vector<Entry>& entries, const std::string& blob,
                            const fs::path& blob_path, const std::vector<std::string>& script_hashes,
                            const std::map<std::string, std::vector<std::string>>& pages,
                            const std::vector<std::uint8_t>& icon) {
    std::ostringstream s;
    s << "// Generated by tolvane_assetgen from ui/ and icons/32x32.png: do not edit.\n"
      << "#include \"assets/generated.h\"\n\n";
    // The digest sits in the assembler text so that a changed blob changes the compiled source
    // (compiler caches do not see an .incbin file).
    const std::string assembly =
        "\t.section .rodata.tolvane_assets,\"a\"\n"
        "\t.balign 16\n"
        "\t.globl tolvane_assets_blob\n"
        "\t.hidden tolvane_assets_blob\n"
        "\t.type tolvane_assets_blob, @object\n"
        "\t.size tolvane_assets_blob, " + std::to_string(blob.size()) + "\n"
        "tolvane_assets_blob:\n"
        "\t# blob sha256 " + hex(sha256(blob)) + "\n"
        "\t.incbin " + assembler_quoted(fs::absolute(blob_path).string()) + "\n"
        "\t.previous\n";
    s << "asm(" << literal(assembly) << ");\n\n"
      << "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t tolvane_assets_blob[];\n\n"
      << "namespace assets::generated {\nnamespace {\n\n"
      << "constexpr std::size_t BLOB_SIZE = " << blob.size() << ";\n\n";

    s << "constexpr FileEntry FILES[] = {\n";
    for (const auto& e : entries)
        s << "    {" << view(e.key) << ", " << e.offset << ", " << e.size << "},\n";
    if (entries.empty()) s << "    {std::string_view(), 0, 0},\n";
    s << "};\n\n";

    s << "constexpr std::string_view SCRIPT_HASHES[] = {\n";
    for (const auto& h : script_hashes) s << "    " << view(h) << ",\n";
    if (script_hashes.empty()) s << "    std::string_view(),\n";
    s << "};\n\n";

    std::size_t page_index = 0;
    for (const auto& [key, hashes] : pages) {
        s << "constexpr std::string_view PAGE_" << page_index++ << "[] = {\n";
        for (const auto& h : hashes) s << "    " << view(h) << ",\n";
        if (hashes.empty()) s << "    std::string_view(),\n";
        s << "};\n";
    }
    s << "\nconst PageEntry PAGES[] = {\n";
    page_index = 0;
    for (const auto& [key, hashes] : pages)
        s << "    {" << view(key) << ", std::span<const std::string_view>(PAGE_" << page_index++
          << ", " << hashes.size() << ")},\n";
    if (pages.empty()) s << "    {std::string_view(), {}},\n";
    s << "};\n\n";

    s << "constexpr IconPixels ICON = {";
    for (std::size_t i = 0; i < icon.size(); ++i)
        s << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(icon[i]) << ",";
    s << "\n};\n\n}  // namespace\n\n";

    s << "std::span<const FileEntry> files() { return {FILES, " << entries.size() << "}; }\n"
      << "std::span<const std::uint8_t> blob() { return {tolvane_assets_blob, BLOB_SIZE}; }\n"
      << "std::span<const std::string_view> script_hashes() { return {SCRIPT_HASHES, "
      << script_hashes.size() << "}; }\n"
      << "std::span<const PageEntry> pages() { return {PAGES, " << pages.size() << "}; }\n"
      << "const IconPixels& icon_rgba() { return ICON; }\n\n"
      << "}  // namespace assets::generated\n";
    return s.str();
}

int generate(const fs::path& ui, const fs::path& icon_path, const fs::path& blob_path,
             const fs::path& source_path) {
    const auto files = collect(ui);
    std::string blob;
    std::vector<Entry> entries;
    std::vector<std::string> script_hashes;
    std::map<std::string, std::vector<std::string>> pages;
    for (const auto& f : files) {
        const std::string compressed = compress(f.bytes);
        entries.push_back({f.key, blob.size(), compressed.size()});
        blob += compressed;
        if (ends_with(f.key, ".js") || ends_with(f.key, ".mjs"))
            script_hashes.push_back(hash_source(f.bytes));
        if (ends_with(f.key, ".html")) {
            auto& hashes = pages[f.key];
            for (const auto& script : assetgen::inline_scripts(f.bytes))
                hashes.push_back(hash_source(script));
        }
    }
    std::sort(script_hashes.begin(), script_hashes.end());
    const auto icon = decode_icon(icon_path);
    fs::create_directories(blob_path.parent_path());
    fs::create_directories(source_path.parent_path());
    write_file(blob_path, blob);
    write_file(source_path,
               generate_source(entries, blob, blob_path, script_hashes, pages, icon));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: tolvane_assetgen <ui folder> <icon png> <blob out> <source out>\n";
        return 2;
    }
    try {
        return generate(argv[1], argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
        std::cerr << "tolvane_assetgen: " << e.what() << "\n";
        return 1;
    }
}
