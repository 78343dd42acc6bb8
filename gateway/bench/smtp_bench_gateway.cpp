// smtp_bench_gateway: the gateway program ("zelorm") as the SMTP benchmark
// runs it (gateway/bench/smtp_compare.sh, scripts/bench smtp). It is the
// same program in every respect but one: the SMTP server's per-address cap
// is raised to ZELORM_BENCH_ADDRESS_CAP as soon as the server object
// exists, because every benchmark session comes from 127.0.0.1 and the
// default cap (a quarter of the session workers) would hold the load to a
// quarter of the sessions. The benchmark says so beside its figures, as
// Postfix exempts its own networks from its client limits.
//
// With ZELORM_BENCH_COPIES set, the copy counters (core/copy_count.h) are
// written to that file ten times a second, one line per stage: its name,
// bytes received, bytes copied by our code, bytes copied by system calls
// (in one write at one length, over the last).
//
// Bad input: a cap that is not a positive number leaves the default cap.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/copy_count.h"
#include "gateway/main/service_control.h"
#include "gateway/main/service_startup.h"
#include "gateway/smtp_server.h"

int main(int argc, char** argv) {
    const char* text = std::getenv("ZELORM_BENCH_ADDRESS_CAP");
    int cap = text ? std::atoi(text) : 0;
    const char* copies = std::getenv("ZELORM_BENCH_COPIES");
    // The program takes SIGINT and SIGTERM on one thread of its own; these
    // helpers must not take them first, so they start with them blocked, as
    // every later thread does.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    if (cap > 0 || (copies && *copies))
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    if (copies && *copies) {
        std::string path(copies);
        std::thread([path] {
            static const char* const kNames[] = {"none", "receive", "scan", "relay"};
            // Rewritten in place at one length (numbers padded), never
            // replaced or cut: freeing a file's blocks costs a discard on a
            // disk mounted with it, which would weigh on the figures.
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                return;
            for (;;) {
                uint64_t totals[copycount::kStages][copycount::kKinds];
                copycount::CopyTotals(totals);
                std::string text;
                char line[128];
                for (int s = 1; s < copycount::kStages; ++s) {
                    std::snprintf(line, sizeof line, "%-8s %20llu %20llu %20llu\n", kNames[s],
                                  static_cast<unsigned long long>(totals[s][copycount::kReceived]),
                                  static_cast<unsigned long long>(totals[s][copycount::kUser]),
                                  static_cast<unsigned long long>(totals[s][copycount::kKernel]));
                    text += line;
                }
                (void)!pwrite(fd, text.data(), text.size(), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }).detach();
    }
    if (cap > 0) {
        std::thread([cap] {
            // Start-up makes the server object before it starts listening;
            // the cap may be set at any time, once.
            for (int i = 0; i < 6000; ++i) {
                SMTP* server = std::atomic_ref<SMTP*>(g_SMTPServer).load();
                if (server != nullptr) {
                    server->SetAddressCap(cap);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }).detach();
    }
    return ZelormMain(argc, argv);
}
