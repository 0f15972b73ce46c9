// Whether the benchmark runs as CI's smoke run (--benchmark_min_time=0.01,
// with or without a unit), which only shows that every case works: a
// program then takes fewer samples or smaller inputs.
#ifndef VEXO_BENCH_SMOKE_RUN_H
#define VEXO_BENCH_SMOKE_RUN_H

#include <benchmark/benchmark.h>
#include <cstring>

inline bool smoke_run(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "--benchmark_min_time=0.01") == 0 ||
            std::strcmp(argv[i], "--benchmark_min_time=0.01s") == 0)
            return true;
    return false;
}

// What BENCHMARK_MAIN does, for a main that looks at smoke_run() first.
inline int run_benchmarks(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#endif
