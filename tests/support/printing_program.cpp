#include "support/printing_program.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/build_paths.h"

namespace testing_support {
namespace {

constexpr std::string_view MARKER = "TOLVANE-PRINTED-TEXT:";

}  // namespace

std::string printing_program(std::string_view text) {
    if (text.size() > 200) throw std::runtime_error("printing_program: the text is too long");
    std::ifstream in(printing_program_binary(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto at = bytes.find(MARKER);
    if (bytes.empty() || at == std::string::npos)
        throw std::runtime_error("printing_program: no helper at " + printing_program_binary().string());
    const std::size_t start = at + MARKER.size();
    std::memset(bytes.data() + start, 0, 200 + 1);
    std::memcpy(bytes.data() + start, text.data(), text.size());
    return bytes;
}

std::string for_another_machine(std::string program) {
    Elf64_Half machine = 0;
    if (program.size() < sizeof(Elf64_Ehdr)) throw std::runtime_error("for_another_machine: not an ELF program");
    std::memcpy(&machine, program.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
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
        if (segment.p_filesz <= MISSING.size() || segment.p_offset + segment.p_filesz > program.size()) break;
        std::memset(program.data() + segment.p_offset, 0, segment.p_filesz);
        std::memcpy(program.data() + segment.p_offset, MISSING.data(), MISSING.size());
        return program;
    }
    throw std::runtime_error("with_a_missing_loader: the program names no loader");
}

}  // namespace testing_support
