// A shared library and nothing more: the update install's tests offer it as a build's bin/tolvane.
// It is an ELF file of this machine's kind, so only running it shows that it is no program.
extern "C" int tolvane_shared_library_answer() { return 42; }
