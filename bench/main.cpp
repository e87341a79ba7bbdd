// The one entry point of the benchmark program; each bench/*.cpp registers its own cases.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_util.h"
#include "tasks/tasks.h"

int main(int argc, char** argv) {
    bench::take_turns_option(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // As in the program: background work ends before the statics it may use are destroyed.
    tasks::close_for_exit(std::chrono::seconds(2));
    return 0;
}
