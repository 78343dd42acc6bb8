// The thread bookkeeping shared by the TCP and UDP server frameworks. Each
// keeps, in a state shared with its threads (a ServerThreadState), a count of
// started threads per kind, the wanted counts and a running thread number,
// all under its server lock, and hands every thread a record {server, shared
// state, kind, number} that the thread owns and deletes when it ends.
//
//   ServerThreadState      the counts, flags and lock; base of each framework's Shared
//   ServerThreadRecord     the record a server thread is handed
//   ServerThreadEvents     a framework's thread function and event numbers
//   StartServerThreads     start threads of a kind until n of them count
//   RunServerThread        the frame of every server thread function
//   WaitForServerThreads   Stop's bounded wait for the threads to end
//
// Bad input: a thread started without its record reports m_NoRecord and ends.
// A thread that cannot start is reported (m_StartFailed); one whose body
// throws is reported (m_Exception) and restarted, and one that cannot be
// restarted is reported (m_RestartFailed). Nothing here lets an exception
// out of a thread function.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/threads.h"
#include "core/vorn_lock.h"
#include "core/vorn_string.h"

// What the functions below keep up to date. Each framework's Shared derives
// from it; the threads keep it alive, so a thread that outlives a Stop that
// gave up can still end cleanly. Not copyable.
struct ServerThreadState {
    explicit ServerThreadState(const char* name) : m_Name(name) {}
    virtual ~ServerThreadState() = default;
    ServerThreadState(const ServerThreadState&) = delete;
    ServerThreadState& operator=(const ServerThreadState&) = delete;

    // Called after a thread of the server has ended and its record is gone,
    // without the server lock. Default: nothing.
    virtual void ThreadEnded() {}

    // REQUIRES: m_Lock.
    int LiveThreads() const { return m_Count[0] + m_Count[1] + m_Count[2]; }
    // Running, or with threads that have not ended yet (of this run or of an
    // earlier one that Stop gave up on). Takes the server lock.
    bool IsActive() {
        CVornLockGuard guard(m_Lock);
        return m_Running || LiveThreads() > 0;
    }

    CVornLock m_Lock{true};    // the server lock
    const CVornString m_Name;  // copied for threads that outlive the server
    // Written under m_Lock; read with or without it.
    std::atomic<bool> m_Stopping{false};
    bool m_Running = false;
    int m_NextThreadNumber = 0;
    int m_Wanted[3] = {0, 0, 0};
    int m_Count[3] = {0, 0, 0};  // started and not yet ended, per kind
};

// The argument of a server thread, owned by the thread. Each framework
// derives its own record type from it.
template <class Server, class Shared>
struct ServerThreadRecord {
    Server* m_Server;
    std::shared_ptr<Shared> m_Shared;
    int m_Kind;
    int m_Number;
    // Under the server lock: the thread has already left the running count
    // (a surplus thread), so its end must not count it out again.
    bool m_CountedOut = false;
};

// What a framework's threads are started with, and the reports of its
// thread events: each framework logs them under its own event numbers.
struct ServerThreadEvents {
    VornThreadFunction m_ThreadMain;  // runs RunServerThread on its record
    void (*m_NoRecord)();             // a thread started without its record
    void (*m_StartFailed)(int reached, int last);
    // A thread ended by an exception; one that could not be restarted.
    void (*m_Exception)(const CVornString& name, int number, int kind);
    void (*m_RestartFailed)(const CVornString& name, int number, int kind);
};

namespace server_threads_detail {

// The thread of the record has ended: it no longer counts (unless it counted
// itself out), its record goes, and the state hears of it (ThreadEnded).
template <class Record>
void EndThread(Record* record) {
    auto shared = record->m_Shared;
    {
        CVornLockGuard guard(shared->m_Lock);
        if (!record->m_CountedOut)
            --shared->m_Count[record->m_Kind];
    }
    delete record;
    shared->ThreadEnded();
}

// The body of a thread ended by an exception: report it and start a new
// thread on the same record (same kind and number, same count), unless the
// server is stopping (the thread would end at once, and the server may
// already be gone) or the thread had counted itself out.
template <class Record>
void RestartThread(Record* record, const ServerThreadEvents& events) {
    auto shared = record->m_Shared;
    try {
        events.m_Exception(shared->m_Name, record->m_Number, record->m_Kind);
    } catch (...) {
    }
    {
        CVornLockGuard guard(shared->m_Lock);
        if (!shared->m_Stopping && !record->m_CountedOut) {
            if (StartThread(events.m_ThreadMain, record, 0) == 0)
                return;  // the new thread owns the record and keeps the count
            try {
                events.m_RestartFailed(shared->m_Name, record->m_Number, record->m_Kind);
            } catch (...) {
            }
        }
    }
    EndThread(record);
}

}  // namespace server_threads_detail

// Starts threads of the kind until n of them count, each on a new Record
// running events.m_ThreadMain. False when a thread cannot start: the record
// goes and m_StartFailed reports the count reached and n - 1.
// REQUIRES: the server lock (shared->m_Lock) held.
template <class Record, class Server, class Shared>
bool StartServerThreads(Server* server, const std::shared_ptr<Shared>& shared, int kind, int n,
                        const ServerThreadEvents& events) {
    while (shared->m_Count[kind] < n) {
        auto* record = new Record{{server, shared, kind, shared->m_NextThreadNumber}};
        ++shared->m_NextThreadNumber;
        if (StartThread(events.m_ThreadMain, record, 0) != 0) {
            delete record;
            events.m_StartFailed(shared->m_Count[kind], n - 1);
            return false;
        }
        ++shared->m_Count[kind];
    }
    return true;
}

// The frame of a thread function: body(record) runs unless the server is
// stopping (a thread that starts into a stopping server ends before it
// touches the server, which may be gone when Stop gave up waiting). Then the
// thread ends, or, when body threw, it is reported and restarted. Returns 0,
// or 1 after an exception or without a record.
template <class Record, class Body>
unsigned RunServerThread(void* argument, const ServerThreadEvents& events, Body body) {
    auto* record = static_cast<Record*>(argument);
    if (record == nullptr) {
        // An exception cannot leave a thread function without ending the
        // process: the error is reported and the thread ends.
        events.m_NoRecord();
        return 1;
    }
    auto shared = record->m_Shared;
    try {
        if (!shared->m_Stopping)
            body(record);
    } catch (...) {
        server_threads_detail::RestartThread(record, events);
        return 1;
    }
    server_threads_detail::EndThread(record);
    return 0;
}

// Stop's wait for the threads of state to end. Until none is live, looks at
// the count, and unless timeUp() calls pause() (which wakes the threads and
// waits a little). When time is up first, logs "Error: <framework> server
// <name>: <n> threads still running after the stop wait." and returns false.
bool WaitForServerThreads(ServerThreadState& state, const char* framework,
                          const std::function<bool()>& timeUp, const std::function<void()>& pause);
