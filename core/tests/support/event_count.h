// EventCount: events other threads report (a hook fired, a thread done),
// counted, and a wait for the count to reach a number. Tests wait for what
// happened, not for time passing: the bound only makes a broken build fail
// with its own message, so it is long (minutes on a loaded machine, for
// events that take milliseconds) and yet below the 300 seconds after which
// ctest ends a test without saying what it waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class EventCount {
public:
    void Add() {
        std::lock_guard<std::mutex> guard(m_Lock);
        ++m_Count;
        m_Changed.notify_all();
    }
    // True once at least n events came; false only when bound passed first.
    bool WaitFor(int n, std::chrono::milliseconds bound = std::chrono::minutes(2)) {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, bound, [&] { return m_Count >= n; });
    }
    int Count() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Count;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    int m_Count = 0;
};

}  // namespace testsupport
