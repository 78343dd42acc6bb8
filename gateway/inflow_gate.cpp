// The intake gate of new mail (see gateway/inflow_gate.h).
//
// The count and the waiters' number are atomics so that the common case, a
// session under the limit and a worker with nobody waiting, takes no lock.
// A waiter adds itself to m_Waiting under the lock before it reads the
// count; a worker changes the count before it reads m_Waiting and, when
// someone waits, hands out a pass and notifies under the lock. Either the
// waiter sees the new count, or it is already waiting when the notice
// comes: no wake-up is lost.
#include "gateway/inflow_gate.h"

#include <utility>

void CInFlowGate::Queued() {
    m_Backlog.fetch_add(1);
}

void CInFlowGate::Taken() {
    int n = m_Backlog.load();
    while (n > 0 && !m_Backlog.compare_exchange_weak(n, n - 1)) {
    }
    if (m_Waiting.load() == 0)
        return;
    // One take lets one waiting session through, not all of them: the
    // others wait for takes of their own.
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_Passes < m_Waiting.load())
        ++m_Passes;
    m_Moved.notify_one();
}

void CInFlowGate::Drained() {
    m_Backlog.store(0);
    if (m_Waiting.load() == 0)
        return;
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Moved.notify_all();
}

bool CInFlowGate::Over() const {
    int limit = m_Limit.load();
    return limit > 0 && !m_Released.load() && m_Backlog.load() > limit;
}

bool CInFlowGate::Wait() {
    if (!Over())
        return false;
    std::unique_lock<std::mutex> lock(m_Lock);
    m_Waiting.fetch_add(1);
    m_Waits.fetch_add(1);
    if (m_WaitHook)
        m_WaitHook();
    m_Moved.wait_for(lock, m_Delay, [this] {
        if (m_Passes > 0) {
            --m_Passes;
            return true;
        }
        return !Over();
    });
    m_Waiting.fetch_sub(1);
    if (m_Waiting.load() == 0)
        m_Passes = 0;  // a pass nobody waits for lets no later session skip its wait
    return true;
}

void CInFlowGate::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Delay = delay;
}

void CInFlowGate::SetWaitHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_WaitHook = std::move(hook);
}

void CInFlowGate::Release() {
    m_Released.store(true);
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Moved.notify_all();
}
