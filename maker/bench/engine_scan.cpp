// The gateway's virus engine as one process, for the definitions benchmark
// (maker/bench/defs_compare.sh): loads a definitions set with ZELEngineInit
// (heuristic level 3, the gateway's default), scans the files named on the
// command line one by one with ZELScanFile, closes the engine and ends, as
// clamscan does with the same databases and files.
//
// Usage: zel_engine_scan SET-DIRECTORY [FILE...]
//
// Prints one line: "signatures N files F bytes B infected K load S scan S"
// (the engine's own load and scan seconds, for reading beside the outside
// measurement). Exit 0; 1 when the set does not load (the engine's reason
// on standard error); 2 when a scan fails.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "maker/api/zel_engine.h"

namespace {

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SET-DIRECTORY [FILE...]\n", argv[0]);
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    int32_t error = 0;
    ZELHANDLE engine = ZELEngineInit(argv[1], "", 0, 3, 0, &error);
    if (engine == nullptr) {
        char why[4096];
        int32_t size = sizeof why;
        if (ZELGetLastErrorText(why, &size) != 0)
            why[0] = '\0';
        std::fprintf(stderr, "the set does not load (%d): %s\n", static_cast<int>(error), why);
        return 1;
    }
    const double loadSeconds = Since(start);
    uint32_t signatures = 0;
    ZELGetVirusDefCount(engine, &signatures);

    start = std::chrono::steady_clock::now();
    unsigned long long bytes = 0;
    int infected = 0;
    for (int i = 2; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) == 0)
            bytes += static_cast<unsigned long long>(st.st_size);
        ZELVIRUS virus = nullptr;
        if (ZELScanFile(engine, argv[i], "", 0, &virus) != 0) {
            std::fprintf(stderr, "scan failed: %s\n", argv[i]);
            ZELEngineClose(engine);
            return 2;
        }
        if (virus != nullptr) {
            ++infected;
            ZELFreeVirusHandle(virus);
        }
    }
    const double scanSeconds = Since(start);
    ZELEngineClose(engine);
    std::printf("signatures %u files %d bytes %llu infected %d load %.3f scan %.3f\n",
                signatures, argc - 2, bytes, infected, loadSeconds, scanSeconds);
    return 0;
}
