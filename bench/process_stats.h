#pragma once
// The calling process's resident memory and CPU time, for the start-up benchmarks' children (header
// only: the bare window's program links Qt alone).

#include <time.h>
#include <unistd.h>

#include <fstream>

namespace tovalin::bench {

inline long rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time of all the process's threads so far.
inline double process_cpu_ms() {
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    return static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6;
}

}  // namespace tovalin::bench
