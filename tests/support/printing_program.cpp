/*
 * Makes ELF programs for tests by patching bytes in memory: a built helper is read whole, its text
 * and version slots are filled, and the result goes back as a string. The functions that spoil
 * such a program take it by value, overwrite bytes in place and return it, so no offset in the ELF
 * file moves and each replacement must fit where the old bytes stood. The dynamic-linking ones
 * first look up a section and its string table through the section headers. A program without the
 * expected part ends in std::runtime_error.
 */
#include "support/printing_program.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/build_paths.h"

namespace testing_support {
namespace {

// Each marker must stand in the helper directly before its slot, and the slot must hold the room
// below plus one byte, because `write_after` clears room + 1 bytes.
constexpr std::string_view TEXT_MARKER = "TOLVANE-PRINTED-TEXT:";
constexpr std::size_t TEXT_ROOM = 200;
constexpr std::string_view VERSION_MARKER = "TOLVANE-VERSION-LINE:";
constexpr std::size_t VERSION_ROOM = 100;

// A file that cannot be opened gives an empty string, which the callers turn into their own error.
std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `text` (NUL-padded to `room` bytes) after `marker` in `bytes`.
void write_after(std::string& bytes, std::string_view marker, std::size_t room, std::string_view text) {
    // The first occurrence is the one patched, so the marker must not appear earlier in the
    // helper.
    const auto at = bytes.find(marker);
    if (at == std::string::npos) throw std::runtime_error("printing_program: the helper has no " + std::string(marker));
    const std::size_t start = at + marker.size();
    // Clearing one byte more than the room keeps a NUL behind a text that fills it: 200 bytes of
    // text leave byte 200 zero. It also wipes a longer earlier text. The length of `text` is not
    // checked here; callers keep it within `room`.
    std::memset(bytes.data() + start, 0, room + 1);
    std::memcpy(bytes.data() + start, text.data(), text.size());
}

// Copies the bytes out instead of casting a pointer, since an offset in the string need not be
// aligned for T.
template <class T>
T read_at(const std::string& bytes, std::size_t at) {
    T value{};
    if (at + sizeof value > bytes.size()) throw std::runtime_error("the ELF file ends early");
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Has no bounds check of its own: use it at an offset where `read_at` of the same type has already
// succeeded.
template <class T>
void write_at(std::string& bytes, std::size_t at, const T& value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The 64-bit ELF file's first section of `type`, and the string table it links to.
struct Sections {
    Elf64_Shdr section{};
    Elf64_Shdr strings{};
};
Sections find_section(const std::string& program, Elf64_Word type, const char* who) {
    const auto header = read_at<Elf64_Ehdr>(program, 0);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const auto section = read_at<Elf64_Shdr>(program, header.e_shoff + i * header.e_shentsize);
        if (section.sh_type != type) continue;
        // For the section types used here, sh_link is the index of the string table that the
        // section's name offsets count from.
        return {section, read_at<Elf64_Shdr>(program, header.e_shoff + section.sh_link * header.e_shentsize)};
    }
    throw std::runtime_error(std::string(who) + ": the program has no such section");
}

// Puts `text` in the string at `at` of the table, over a string at least as long.
void rename_string(std::string& program, const Elf64_Shdr& strings, std::size_t at, std::string_view text,
                   const char* who) {
    char* name = program.data() + strings.sh_offset + at;
    // The search for the NUL stops at the table's end, so an unterminated last name cannot run
    // past it.
    const std::size_t length = ::strnlen(name, strings.sh_size - at);
    if (length < text.size()) throw std::runtime_error(std::string(who) + ": the name is too short to replace");
    // Clearing the whole old name first leaves NULs behind a shorter one: "libabsent.so" (12
    // bytes) over "libstdc++.so.6" (14) ends in two extra NULs, and the strings after it keep
    // their offsets.
    std::memset(name, 0, length);
    std::memcpy(name, text.data(), text.size());
}

// The ELF hash of a version name (the System V ABI's), which the loader compares before the name.
Elf64_Word elf_hash(std::string_view name) {
    Elf64_Word h = 0;
    for (const unsigned char c : name) {
        h = (h << 4) + c;
        // The top four bits are folded back into bits 4 to 7 and then cleared, so the hash stays
        // below 2^28. Short names never reach them: "GL" gives 0x47, then 0x470 + 0x4c = 0x4bc.
        if (const Elf64_Word g = h & 0xf0000000) h ^= g >> 24;
        h &= 0x0fffffff;
    }
    return h;
}

}  // namespace

std::string printing_program(std::string_view text, std::string_view version) {
    if (text.size() > TEXT_ROOM) throw std::runtime_error("printing_program: the text is too long");
    const std::string line = "Tolvane Desktop " + std::string(version) + "\n";
    // The fixed words and the newline take 17 bytes, which leaves 83 for the version.
    if (line.size() > VERSION_ROOM) throw std::runtime_error("printing_program: the version is too long");
    std::string bytes = read_whole(printing_program_binary());
    if (bytes.empty()) throw std::runtime_error("printing_program: no helper at " + printing_program_binary().string());
    write_after(bytes, TEXT_MARKER, TEXT_ROOM, text);
    write_after(bytes, VERSION_MARKER, VERSION_ROOM, line);
    return bytes;
}

std::string never_answering_its_version(std::string program) {
    // An empty version slot is what tells the helper not to answer; the text slot stays as it was.
    write_after(program, VERSION_MARKER, VERSION_ROOM, "");
    return program;
}

std::string for_another_machine(std::string program) {
    Elf64_Half machine = 0;
    if (program.size() < sizeof(Elf64_Ehdr)) throw std::runtime_error("for_another_machine: not an ELF program");
    std::memcpy(&machine, program.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
    // Any machine other than aarch64 is turned into aarch64, so the result always differs from the
    // input.
    const Elf64_Half other = machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    std::memcpy(program.data() + offsetof(Elf64_Ehdr, e_machine), &other, sizeof other);
    return program;
}

std::string with_a_missing_loader(std::string program) {
    constexpr std::string_view MISSING = "/no/such/loader.so";
    Elf64_Ehdr header{};
    if (program.size() < sizeof header) throw std::runtime_error("with_a_missing_loader: not an ELF program");
    std::memcpy(&header, program.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        const std::size_t at = header.e_phoff + i * header.e_phentsize;
        if (at + sizeof segment > program.size()) break;
        std::memcpy(&segment, program.data() + at, sizeof segment);
        if (segment.p_type != PT_INTERP) continue;
        // The new path is 18 bytes and needs a NUL after it, so the segment must hold at least 19.
        // Leaving the loop here ends in the throw below.
        if (segment.p_filesz <= MISSING.size() || segment.p_offset + segment.p_filesz > program.size()) break;
        // p_filesz stays as it is; the zeros fill the rest of the segment, so the loader's path
        // ends at the first NUL.
        std::memset(program.data() + segment.p_offset, 0, segment.p_filesz);
        std::memcpy(program.data() + segment.p_offset, MISSING.data(), MISSING.size());
        return program;
    }
    throw std::runtime_error("with_a_missing_loader: the program names no loader");
}

std::string needing_a_missing_library(std::string program) {
    constexpr const char* WHO = "needing_a_missing_library";
    const auto [dynamic, strings] = find_section(program, SHT_DYNAMIC, WHO);
    for (std::size_t at = dynamic.sh_offset; at + sizeof(Elf64_Dyn) <= dynamic.sh_offset + dynamic.sh_size;
         at += sizeof(Elf64_Dyn)) {
        const auto entry = read_at<Elf64_Dyn>(program, at);
        // DT_NULL ends the dynamic array, even where the section has room for more entries.
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag != DT_NEEDED) continue;
        // For DT_NEEDED, d_val is an offset into the linked string table, not an address.
        rename_string(program, strings, entry.d_un.d_val, "libabsent.so", WHO);
        return program;
    }
    throw std::runtime_error(std::string(WHO) + ": the program needs no library");
}

std::string needing_a_newer_c_library(std::string program) {
    constexpr const char* WHO = "needing_a_newer_c_library";
    constexpr std::string_view NEWER = "GLIBC_2.99";
    // The records form chains: sh_info counts the libraries, and vn_aux, vn_next and vna_next are
    // byte distances from the record that holds them, not from the section's start.
    const auto [needs, strings] = find_section(program, SHT_GNU_verneed, WHO);
    std::size_t at = needs.sh_offset;
    for (std::size_t i = 0; i < needs.sh_info; ++i) {
        const auto need = read_at<Elf64_Verneed>(program, at);
        const std::string file = program.c_str() + strings.sh_offset + need.vn_file;
        std::size_t aux_at = at + need.vn_aux;
        // The file test in the loop condition skips the versions needed from other libraries,
        // which may carry the same name.
        for (std::size_t j = 0; file == "libc.so.6" && j < need.vn_cnt; ++j) {
            auto aux = read_at<Elf64_Vernaux>(program, aux_at);
            const std::string name = program.c_str() + strings.sh_offset + aux.vna_name;
            if (name == "GLIBC_2.34") {
                // Old and new name are both 10 bytes long, so the name fits exactly.
                rename_string(program, strings, aux.vna_name, NEWER, WHO);
                aux.vna_hash = elf_hash(NEWER);
                write_at(program, aux_at, aux);
                return program;
            }
            aux_at += aux.vna_next;
        }
        if (need.vn_next == 0) break;
        at += need.vn_next;
    }
    throw std::runtime_error(std::string(WHO) + ": the program needs no GLIBC_2.34");
}

// The leading slash makes the whole file name match: "libc.so.6" does not find "/lib/mylibc.so.6".
// dl_iterate_phdr takes a plain function pointer, so the lambda captures nothing and reaches
// `search` through the void pointer.
std::string loaded_library(std::string_view file_name) {
    struct Search {
        std::string suffix;
        std::string found;
    } search{"/" + std::string(file_name), ""};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            auto& s = *static_cast<Search*>(out);
            const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
            if (!name.ends_with(s.suffix)) return 0;
            s.found = std::string(name);
            // A nonzero answer stops the walk, so the first match wins.
            return 1;
        },
        &search);
    if (search.found.empty())
        throw std::runtime_error("loaded_library: this process loaded no " + std::string(file_name));
    return search.found;
}

std::string loaded_c_library() { return loaded_library("libc.so.6"); }

std::string a_shared_library() {
    std::string bytes = read_whole(shared_library_binary());
    if (bytes.empty()) throw std::runtime_error("a_shared_library: no library at " + shared_library_binary().string());
    return bytes;
}

}  // namespace testing_support
