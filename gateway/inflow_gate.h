// CInFlowGate: keeps the intake of new mail in step with the delivery
// workers, so that a sustained flood fills the spool no faster than the
// workers empty it.
//
// Receiving sessions count every message they queue on "fastq" (Queued);
// delivery workers count every message they take from it (Taken), and a
// worker that finds nothing to take there says so (Drained), which clears
// the count. Before a session opens a transaction it calls Wait: while more
// than the limit of counted messages wait for a worker, the session waits
// until a worker takes one, or at most the delay, and then goes on anyway.
// So no client waits long (at most the delay per message, one second by
// default), and receiving never stops outright: the gate slows a flood, it
// refuses nothing. The mail queued meanwhile is safe either way; what grew
// without the gate was the backlog of unscanned mail, and with it the share
// of the CPUs the sessions took from the workers that scan and relay it.
//
// The count is a hint, not a ledger: a message another process queued, or
// one deleted from the queue by hand, is not counted or never taken, and a
// message taken twice (released unscanned, then taken again) lowers it once
// too often. It never goes below zero, and Drained clears whatever has
// drifted whenever a worker runs dry.
//
//   Queued / Taken / Drained   the count, from sessions and workers
//   Wait                       a session's wait before its transaction
//   SetLimit / SetDelay        the bound (0: no gate) and the longest wait
//   Release                    ends every wait now and from now on (stop)
//   Backlog / Waiting / Waits  what the gate sees (diagnostics and tests)
//   SetWaitHook                called as each session begins to wait (tests)
//
// Threads: every operation from any thread. Not copyable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class CInFlowGate {
public:
    static constexpr std::chrono::milliseconds kDefaultDelay{1000};

    CInFlowGate() = default;
    CInFlowGate(const CInFlowGate&) = delete;
    CInFlowGate& operator=(const CInFlowGate&) = delete;

    void Queued();
    void Taken();
    void Drained();

    // Waits while the count is above the limit and the gate is not
    // released, until a worker takes or drains, or the delay has passed.
    // True when it waited at all.
    bool Wait();
    // Whether Wait would wait now (a look without the lock).
    bool Over() const;

    // The most messages that may wait for a worker before sessions wait;
    // 0 (or less) lets every session through.
    void SetLimit(int limit) { m_Limit.store(limit); }
    void SetDelay(std::chrono::milliseconds delay);
    // From now on no session waits, and those waiting go on at once.
    void Release();

    // Called under the gate's lock once a session counts as waiting, before
    // it sleeps (a take after the call reaches it); it must not call the
    // gate. Set it before sessions wait.
    void SetWaitHook(std::function<void()> hook);

    int Backlog() const { return m_Backlog.load(); }
    int Waiting() const { return m_Waiting.load(); }
    long long Waits() const { return m_Waits.load(); }

private:
    std::atomic<int> m_Backlog{0};
    std::atomic<int> m_Limit{0};
    std::atomic<int> m_Waiting{0};
    std::atomic<long long> m_Waits{0};
    std::atomic<bool> m_Released{false};
    std::mutex m_Lock;
    std::condition_variable m_Moved;
    std::chrono::milliseconds m_Delay{kDefaultDelay};  // under m_Lock
    std::function<void()> m_WaitHook;  // under m_Lock
    // Takes not yet used by a waiting session (under m_Lock; never more
    // than sessions wait).
    int m_Passes = 0;
};
