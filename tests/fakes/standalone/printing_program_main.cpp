// A program that prints a text written into its own file: the tests copy it, put the text after
// the marker (`testing_support::printing_program`), and get a program of this machine that says
// which build it is, as an app's bin/tolvane would. A text that begins with ">" names a file
// instead, into which the program writes its arguments (a line, joined by spaces), so a test can
// see that it ran and how.
//
// `--version` (alone) is answered as the app answers it, with the line written after the second
// marker ("Tolvane Desktop <version>\n"), whatever the text: the update install runs the program
// that way before it puts it in place, and that run prints or records nothing else. With no line
// written there, the program never answers: it waits until it is killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Writable and external, so the compiler keeps the bytes in the file and reads them at run time.
extern "C" {
char tolvane_printed_text[256] = "TOLVANE-PRINTED-TEXT:";
char tolvane_version_line[128] = "TOLVANE-VERSION-LINE:";
}

namespace {

std::string written_after(const char* field, std::size_t size) {
    const char* text = field + std::strcspn(field, ":") + 1;
    return std::string(text, ::strnlen(text, size - std::size_t(text - field)));
}

int answer_version() {
    const std::string line = written_after(tolvane_version_line, sizeof tolvane_version_line);
    if (line.empty()) {
        for (;;) ::pause();
    }
    return ::write(1, line.data(), line.size()) == ssize_t(line.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0))
        return answer_version();
    const std::string written = written_after(tolvane_printed_text, sizeof tolvane_printed_text);
    if (!written.starts_with(">")) return ::write(1, written.data(), written.size()) == ssize_t(written.size()) ? 0 : 1;
    std::string line;
    for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
    line += "\n";
    const int fd = ::open(written.c_str() + 1, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    return ::close(fd) == 0 && ok ? 0 : 1;
}
