// The library's side of the MIME comparison that scripts/bench mime runs
// against a GMime program doing the same work (net/bench/gmime_walk.c):
// parse each message from memory, walk every leaf part and decode it into
// memory. The messages are the set net/bench/make_mime_set.py writes.
//
//   mime_walk run <rounds> <file>... reads the files, then parses and decodes
//                                    all of them rounds times
//
// Each message goes in through the API a caller uses by default: a memory
// message, one Write of the whole text, no capacity hint.
// "run" prints one line: "seconds S cpu C decoded D maxrss K" (wall and CPU
// time of all rounds, decoded bytes of one round, peak resident size in
// KiB).
// Bad arguments: a usage line on standard error and exit status 2; a file
// that cannot be read: exit status 1.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/code_page.h"
#include "net/mail_message.h"
#include "net/network_library.h"

namespace {

// User and system time of the process so far.
double CpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Parses one message from memory and decodes every leaf into a memory
// message; returns the decoded bytes.
long ParseAndDecode(const std::string& text) {
    CVornMailMessage message;
    message.Open();
    message.Write(text.data(), static_cast<int>(text.size()));
    long total = 0;
    int parts = message.GetPartCount();
    for (int part = parts == 0 ? 0 : 1; part <= parts; ++part) {
        CVornMailMessage target;
        target.Open();
        message.DecodePart(part, target, true);
        total += target.GetSize();
    }
    return total;
}

int Run(int rounds, char** files, int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        std::ifstream in(files[i], std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        if (!in)
            return 1;
        texts.push_back(all.str());
    }
    long decoded = 0;
    double cpuStart = CpuSeconds();
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        long total = 0;
        for (const std::string& text : texts) total += ParseAndDecode(text);
        decoded = total;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = CpuSeconds() - cpuStart;
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    printf("seconds %.6f cpu %.6f decoded %ld maxrss %ld\n", seconds, cpu, decoded,
           usage.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "run" && atoi(argv[2]) > 0) {
        LibraryStartup();
        g_CodePage.SetType(0);
        return Run(atoi(argv[2]), argv + 3, argc - 3);
    }
    fprintf(stderr, "usage: %s run <rounds> <file>...\n", argv[0]);
    return 2;
}
