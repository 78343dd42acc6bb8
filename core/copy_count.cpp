// Copy counting (see core/copy_count.h): per-thread counters, summed when
// asked.
//
//   CurrentStage / AddToStage / CopyStageScope / CopyTotals
#include "core/copy_count.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace copycount {
namespace {

struct ThreadCounters {
    std::atomic<uint64_t> m_Bytes[kStages][kKinds] = {};
};

struct Registry {
    std::mutex m_Lock;
    std::vector<ThreadCounters*> m_Threads;
};

Registry& Threads() {
    // Never destroyed: detached threads count until the process ends.
    static auto* registry = new Registry;
    return *registry;
}

thread_local int t_Stage = kNoStage;
thread_local ThreadCounters* t_Counters = nullptr;

}  // namespace

int CurrentStage() {
    return t_Stage;
}

void AddToStage(int stage, int kind, long long bytes) {
    if (stage <= kNoStage || stage >= kStages || kind < 0 || kind >= kKinds)
        return;
    if (t_Counters == nullptr) {
        // Kept after the thread ends, so that the totals stay whole.
        auto* counters = new ThreadCounters;
        Registry& registry = Threads();
        std::lock_guard<std::mutex> hold(registry.m_Lock);
        registry.m_Threads.push_back(counters);
        t_Counters = counters;
    }
    // Only this thread writes its counters: no locked add is needed.
    std::atomic<uint64_t>& slot = t_Counters->m_Bytes[stage][kind];
    slot.store(slot.load(std::memory_order_relaxed) + static_cast<uint64_t>(bytes),
               std::memory_order_relaxed);
}

CopyStageScope::CopyStageScope(int stage) : m_Previous(t_Stage) {
    t_Stage = stage;
}

CopyStageScope::~CopyStageScope() {
    t_Stage = m_Previous;
}

void CopyTotals(uint64_t out[kStages][kKinds]) {
    for (int s = 0; s < kStages; ++s)
        for (int k = 0; k < kKinds; ++k) out[s][k] = 0;
    Registry& registry = Threads();
    std::lock_guard<std::mutex> hold(registry.m_Lock);
    for (ThreadCounters* counters : registry.m_Threads)
        for (int s = 0; s < kStages; ++s)
            for (int k = 0; k < kKinds; ++k)
                out[s][k] += counters->m_Bytes[s][k].load(std::memory_order_relaxed);
}

}  // namespace copycount
