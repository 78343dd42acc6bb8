// Copy counting: how many times the bytes of a message are copied on their
// way from the SMTP client to the next hop, so the SMTP benchmark can print
// bytes copied per byte received for each stage of the road.
//
//   CopyStageScope   while it lives, the calling thread's copies count for
//                    a stage (receive and spool, scan, relay)
//   CountCopy        bytes copied by our code (kUser) or by a system call
//                    (kKernel: read, recv, write, send); message bytes
//                    received (kReceived)
//   CopyTotals       the sums of every thread, per stage and kind
//
// Cheap enough to stay on in every build: a copy site outside a stage costs
// one thread-local load and a branch; inside one, a thread-local add.
// Counters belong to their thread (written by it alone, as relaxed atomics)
// and are summed only when asked; they are never freed, as threads are
// detached and never joined. Nothing here fails or throws except
// std::bad_alloc at a thread's first counted copy.
#pragma once

#include <stdint.h>

namespace copycount {

enum Stage : int { kNoStage = 0, kReceive = 1, kScan = 2, kRelay = 3, kStages = 4 };
enum Kind : int { kUser = 0, kKernel = 1, kReceived = 2, kKinds = 3 };

// The calling thread's stage (kNoStage outside every scope).
int CurrentStage();
void AddToStage(int stage, int kind, long long bytes);

// Counts bytes of kind for the calling thread's stage, if it is in one.
inline void CountCopy(int kind, long long bytes) {
    int stage = CurrentStage();
    if (stage != kNoStage && bytes > 0)
        AddToStage(stage, kind, bytes);
}

// Sets the calling thread's stage for its lifetime; the previous stage
// comes back at its end. Scopes nest.
class CopyStageScope {
public:
    explicit CopyStageScope(int stage);
    ~CopyStageScope();
    CopyStageScope(const CopyStageScope&) = delete;
    CopyStageScope& operator=(const CopyStageScope&) = delete;

private:
    int m_Previous;
};

// out[stage][kind]: the sums over every thread that counted so far.
void CopyTotals(uint64_t out[kStages][kKinds]);

}  // namespace copycount
