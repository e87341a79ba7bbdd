// The executable's entry point: all logic lives in the core library.
#include "lib/run.h"

int main(int argc, char** argv) { return tolvane::run(argc, argv); }
