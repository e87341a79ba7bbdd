// A program that prints a text written into its own file: the tests copy it, put the text after
// the marker (`testing_support::printing_program`), and get a program of this machine that says
// which build it is, as an app's bin/tolvane would. A text that begins with ">" names a file
// instead, into which the program writes its arguments (a line, joined by spaces), so a test can
// see that it ran and how.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Writable and external, so the compiler keeps the bytes in the file and reads them at run time.
extern "C" {
char tolvane_printed_text[256] = "TOLVANE-PRINTED-TEXT:";
}

int main(int argc, char** argv) {
    const char* text = tolvane_printed_text + std::strlen("TOLVANE-PRINTED-TEXT:");
    const std::string written(text, ::strnlen(text, sizeof tolvane_printed_text - 22));
    if (!written.starts_with(">")) return ::write(1, written.data(), written.size()) == ssize_t(written.size()) ? 0 : 1;
    std::string line;
    for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
    line += "\n";
    const int fd = ::open(written.c_str() + 1, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    return ::close(fd) == 0 && ok ? 0 : 1;
}
