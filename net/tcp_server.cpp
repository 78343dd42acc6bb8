// The TCP server framework: accepted connections are queued, by a worker
// that waits for one (and then takes one itself) or by the acceptor thread
// while the workers are held; connection workers hand them to the derived
// server's ProcessJob, helper threads run its RunHelper.
//
//   CVornTCPServer::Start                listen, start acceptor, workers, helpers
//   CVornTCPServer::Stop                 stop every thread (bounded wait), close
//                                        the connections
//   CVornTCPServer::Listen               move the listener while running
//   CVornTCPServer::SetListenReports / GetListenError   a listen that failed:
//                                        reported here, or why for the caller
//   CVornTCPServer::SetConnectionWorkers / SetHelperThreads   wanted counts
//   CVornTCPServer::TooManyHelpers       should the calling helper end
//   CVornTCPServer::GetHelperThreadCount / GetThreadCount / IsStopping / GetName
//   CVornTCPServer::GetLocalHost         the server's host as others see it
//   CVornTCPServer::SetQueueLimit / SetStopWaitSeconds / SetAddressCap / GetAddressCap
//   CVornTCPServer::IsUnderStress / SetStressIdleSeconds / IdleTimeout
//                                        the stress state and its idle time-out
//   CVornTCPServer::SetConnectionIdle / ConnectionMustEnd / GetMadeRoomCount
//                                        idle connections that make room
//   CVornTCPServer::RunHelper            default helper body (polls the flags)
//   CVornTCPServer::ProcessJob           default connection body (line echo)
//   ThreadStartTCPServer                 the thread function of every server thread
//
// Bad input: bad Start arguments (148), a second Start or one after Stop
// (150), no address that listens (153) or a thread that cannot start (155)
// give false; bad wanted counts give false and change nothing. A connection
// that finds the queue full, or its address's share of it full, is closed at
// once; under stress an idle connection may be ended to make room for a
// waiting one (see the header); an accept that fails is
// reported by the listener and the acceptor goes on. A thread that ends by an
// exception is reported (154) and restarted; one that cannot be restarted is
// reported (156). A thread started without its record reports 149 and ends.
#include "net/tcp_server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "core/event_log.h"
#include "core/system_info.h"
#include "core/threads.h"
#include "core/vorn_event.h"
#include "core/vorn_lock.h"
#include "net/server_threads.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace {

enum : int {
    kMsgBadStart = 148,
    kMsgBadStartOneWorker = 902,  // the same text for a single worker
    kMsgNoThreadRecord = 149,
    kMsgAlreadyRunning = 150,
    kMsgNothingListens = 153,
    kMsgThreadException = 154,
    kMsgThreadStartFailed = 155,
    kMsgThreadRestartFailed = 156,
};

enum : int { kEventError = 1 };

// An accept that fails for another reason than the wait (no descriptor left,
// a closed listener) fails again at once: the acceptor pauses this long
// before it tries again rather than spinning.
constexpr int kAcceptRetrySeconds = 1;
// The default helper body looks at the flags this often.
constexpr int kHelperPollSeconds = 5;
// While workers wait for connections they accept for themselves, and the
// acceptor only looks this often whether they are all held (see
// WorkersHeld).
constexpr int kAcceptorLookMs = 50;
// A worker serving one connection this long is held: the acceptor then
// accepts and queues again, so that the turn order, the per-address caps and
// the stress defences see the connections that wait.
constexpr int kHeldMs = 100;

// The thread events under this framework's numbers.
const ServerThreadEvents kThreadEvents = {
    ThreadStartTCPServer,
    [] { LogEvent(kMsgNoThreadRecord, kEventError); },
    [](int reached, int last) {
        LogEventIntInt(kMsgThreadStartFailed, kEventError, reached, last);
    },
    [](const CVornString& name, int number, int kind) {
        LogEventStringIntInt(kMsgThreadException, kEventError, name, number, kind);
    },
    [](const CVornString& name, int number, int kind) {
        LogEventStringIntInt(kMsgThreadRestartFailed, kEventError, name, number, kind);
    },
};

}  // namespace

namespace {

// The workers' wake-up: an auto-reset event like CVornEvent, made for a
// hand-over per connection. Set notifies after letting go of the mutex (the
// woken worker then finds it free instead of blocking on it at once) and
// only when a worker waits; at thousands of connections a second the
// hand-over through a general event cost a third of the server's time in
// lock contention. Whoever calls Set keeps the server's shared state alive,
// so notifying after the unlock is safe.
class WorkerWake {
public:
    void Set() {
        bool waiting;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Signalled = true;
            waiting = m_Waiting > 0;
        }
        if (waiting)
            m_Changed.notify_one();
    }
    // Set, but only when a worker waits: nothing is kept for a later wait.
    void SetIfWaiting() {
        bool waiting;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            waiting = m_Waiting > 0;
            m_Signalled = m_Signalled || waiting;
        }
        if (waiting)
            m_Changed.notify_one();
    }
    // Waits at most seconds (steady clock) for a Set; resets the event.
    void WaitSeconds(int seconds) { WaitMilliseconds(seconds * 1000); }
    void WaitMilliseconds(int milliseconds) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        ++m_Waiting;
        m_Changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [this] { return m_Signalled; });
        --m_Waiting;
        m_Signalled = false;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Signalled = false;  // guarded by m_Mutex
    int m_Waiting = 0;         // guarded by m_Mutex
};

}  // namespace

// The thread counts, the stop flag and the server lock are in the base. The
// stop flag is never cleared once set; it is read without a lock, also under
// the queue's lock (which must not take the server lock).
struct CVornTCPServer::Shared : ServerThreadState {
    explicit Shared(const char* name) : ServerThreadState(name) {}

    void ThreadEnded() override { m_Ended.Set(); }

    bool m_Listening = false;  // the listener holds a listening handle
    std::atomic<bool> m_ListenReports{true};  // SetListenReports
    std::atomic<int> m_ListenError{0};        // GetListenError
    CVornTCPSocket m_Listener;
    // Threads other than the acceptor waiting for the listener's lock. The
    // thread that accepts holds that lock for a second at a time and takes it
    // again at once; the lock is not fair, so it steps aside while this is
    // above 0.
    std::atomic<int> m_ListenerCallers{0};
    // Held by the one thread that waits on the listener: an idle worker,
    // for the others (which wait for m_Wake; every waiting thread would be
    // woken by every connection), or the acceptor. Listen and the
    // destructor take it before they close a listening handle.
    std::mutex m_WaitLead;
    // Workers waiting for a connection (leading the wait or not): while one
    // waits, the acceptor leaves the listener to them.
    std::atomic<int> m_WorkersWaiting{0};

    // Accepted connections waiting for a worker (owned by the queue). The
    // list's lock also guards the fields below.
    CVornList<CVornTCPSocket*> m_Queue;
    // A connection taken by a worker and not yet deleted: its address, and
    // whether (and since when) it waits for its client (SetConnectionIdle).
    struct Served {
        CVornTCPSocket* m_Connection;
        uint32_t m_Address;
        int m_Idle;          // CVornTCPServer::kBusy, kIdleAsk or kIdleCut
        time_t m_IdleSince;  // platform clock
        bool m_MustEnd;      // asked to make room (ConnectionMustEnd)
        // When a worker took it (steady clock; WorkersHeld).
        std::chrono::steady_clock::time_point m_TakenAt;
    };
    std::vector<Served> m_Serving;
    int m_QueueLimit = kDefaultQueueLimit;
    int m_Closed = 0;  // connections closed because the queue was full
    // The per-address cap: the peer address of every queued or served
    // connection, and per address the connections queued and served.
    std::unordered_map<const CVornTCPSocket*, uint32_t> m_AddressOf;
    std::unordered_map<uint32_t, int> m_WaitingFrom;
    std::unordered_map<uint32_t, int> m_ServedFrom;
    int m_AddressCap = 0;  // 0: the default share of the workers
    int m_OverShare = 0;   // connections closed because their address's share was full
    int m_MadeRoom = 0;    // idle connections ended to make room (MakeRoom)

    // The wanted connection workers, mirrored from m_Wanted for the queue's
    // side, which must not take the server lock.
    std::atomic<int> m_WantedWorkers{0};

    std::atomic<int> m_StopWaitSeconds{kDefaultStopWaitSeconds};
    std::atomic<int> m_StressIdleSeconds{kDefaultStressIdleSeconds};
    WorkerWake m_Wake;          // auto-reset: once per queued connection, and at stop
    WorkerWake m_AcceptorWake;  // the acceptor's pause between looks; set at stop
    CVornEvent m_Ended;         // set whenever a thread of the server ends
};

// A surplus worker or helper counts itself out (m_CountedOut).
struct TCPServerThread : ServerThreadRecord<CVornTCPServer, CVornTCPServer::Shared> {};

namespace {

using Shared = CVornTCPServer::Shared;

// Held by a thread other than the acceptor while it uses the listener (see
// Shared::m_ListenerCallers).
class ListenerCall {
public:
    explicit ListenerCall(Shared& shared) : m_Shared(shared) { ++m_Shared.m_ListenerCallers; }
    ~ListenerCall() { --m_Shared.m_ListenerCallers; }
    ListenerCall(const ListenerCall&) = delete;
    ListenerCall& operator=(const ListenerCall&) = delete;

private:
    Shared& m_Shared;
};

// The record of the server thread running on this thread, if any: lets
// TooManyHelpers tell which helper asks.
thread_local TCPServerThread* t_CurrentThread = nullptr;

using QueueNode = CVornList<CVornTCPSocket*>::Node;

// Removes node (which follows previous, null for the head) from the queue
// and returns its connection. REQUIRES: the queue's lock.
CVornTCPSocket* Unlink(CVornList<CVornTCPSocket*>& queue, QueueNode* previous, QueueNode* node) {
    // The list offers removal at the tail only: the node is dropped by hand.
    CVornTCPSocket* connection = node->m_Element;
    if (previous == nullptr)
        queue.m_Head = node->m_Next;
    else
        previous->m_Next = node->m_Next;
    if (queue.m_Tail == node)
        queue.m_Tail = previous;
    queue.m_Cursor = nullptr;
    queue.m_Previous = nullptr;
    --queue.m_Count;
    delete node;
    return connection;
}

// Counts an address down in a per-address table, forgetting it at 0.
void CountDown(std::unordered_map<uint32_t, int>& table, uint32_t address) {
    auto found = table.find(address);
    if (found != table.end() && --found->second <= 0)
        table.erase(found);
}

int CountOf(const std::unordered_map<uint32_t, int>& table, uint32_t address) {
    auto found = table.find(address);
    return found == table.end() ? 0 : found->second;
}

// The workers one address may hold at once. REQUIRES: the queue's lock.
int AddressCap(const Shared& shared) {
    if (shared.m_AddressCap > 0)
        return shared.m_AddressCap;
    int share = shared.m_WantedWorkers / CVornTCPServer::kDefaultAddressShare;
    return share < 1 ? 1 : share;
}

// The queued connections one address may have waiting: a quarter of the
// queue, or its cap when that is more. REQUIRES: the queue's lock.
int WaitingShare(const Shared& shared) {
    int share = shared.m_QueueLimit / CVornTCPServer::kDefaultAddressShare;
    int cap = AddressCap(shared);
    return share > cap ? share : cap;
}

// Under stress: every wanted worker serves a connection while a queued
// connection, whose address is below its cap, waits for one. REQUIRES: the
// queue's lock.
bool UnderStress(Shared& shared) {
    if (static_cast<int>(shared.m_Serving.size()) < shared.m_WantedWorkers)
        return false;
    const int cap = AddressCap(shared);
    for (QueueNode* node = shared.m_Queue.m_Head; node != nullptr; node = node->m_Next) {
        if (CountOf(shared.m_ServedFrom, shared.m_AddressOf[node->m_Element]) < cap)
            return true;
    }
    return false;
}

// Whose turn is it: the address holding fewer workers, then the one with
// fewer connections waiting. A newcomer thus goes before the addresses that
// keep many connections open, whatever the order of arrival.
// REQUIRES: the queue's lock.
std::pair<int, int> TurnKey(const Shared& shared, uint32_t address) {
    return {CountOf(shared.m_ServedFrom, address), CountOf(shared.m_WaitingFrom, address)};
}

// Counts a connection taken by a worker as served from its address, busy
// since now. REQUIRES: the queue's lock.
void RecordServed(Shared& shared, CVornTCPSocket* connection, uint32_t address) {
    ++shared.m_ServedFrom[address];
    shared.m_Serving.push_back(
        {connection, address, CVornTCPServer::kBusy, 0, false, std::chrono::steady_clock::now()});
}

// Takes the queued connection whose address's turn it is (TurnKey; the
// oldest among equals) and holds fewer workers than its cap, and records it
// as being served, in one hold of the queue's lock, so that Stop's shutdown
// of the served connections cannot miss it. Null when no queued connection
// may be served now or the server stops. *more: another queued connection
// may be served now.
CVornTCPSocket* TakeConnection(Shared& shared, bool* more) {
    *more = false;
    CVornLockGuard guard(shared.m_Queue.m_Lock);
    if (shared.m_Stopping)
        return nullptr;
    const int cap = AddressCap(shared);
    QueueNode* best = nullptr;
    QueueNode* bestPrevious = nullptr;
    std::pair<int, int> bestKey;
    int servable = 0;
    QueueNode* previous = nullptr;
    for (QueueNode* node = shared.m_Queue.m_Head; node != nullptr;
         previous = node, node = node->m_Next) {
        uint32_t address = shared.m_AddressOf[node->m_Element];
        if (CountOf(shared.m_ServedFrom, address) >= cap)
            continue;
        ++servable;
        std::pair<int, int> key = TurnKey(shared, address);
        if (best == nullptr || key < bestKey) {
            best = node;
            bestPrevious = previous;
            bestKey = key;
        }
    }
    if (best == nullptr)
        return nullptr;
    *more = servable > 1;
    CVornTCPSocket* connection = Unlink(shared.m_Queue, bestPrevious, best);
    uint32_t address = shared.m_AddressOf[connection];
    CountDown(shared.m_WaitingFrom, address);
    RecordServed(shared, connection, address);
    return connection;
}

// Under stress, ends one connection that waits for its client to make room
// for a queued connection whose address holds fewer workers and has fewer
// connections than the waiting one's: a kIdleCut connection is shut down at
// once, a kIdleAsk one is asked to end (ConnectionMustEnd). A kIdleCut
// connection is chosen only once idle for kEvictIdleSeconds; victims come
// from the address holding the most workers, the longest idle first; none
// while an earlier one has not yet ended. REQUIRES: the queue's lock.
void MakeRoom(Shared& shared) {
    if (!UnderStress(shared))
        return;
    for (const auto& served : shared.m_Serving) {
        if (served.m_MustEnd)
            return;
    }
    const int cap = AddressCap(shared);
    bool found = false;
    std::pair<int, int> waiting;
    for (QueueNode* node = shared.m_Queue.m_Head; node != nullptr; node = node->m_Next) {
        uint32_t address = shared.m_AddressOf[node->m_Element];
        if (CountOf(shared.m_ServedFrom, address) >= cap)
            continue;
        std::pair<int, int> key = TurnKey(shared, address);
        if (!found || key < waiting)
            waiting = key;
        found = true;
    }
    if (!found)
        return;
    const time_t now = platform::CurrentTime();
    Shared::Served* victim = nullptr;
    int victimServed = 0;
    for (auto& served : shared.m_Serving) {
        if (served.m_Idle == CVornTCPServer::kBusy ||
            (served.m_Idle == CVornTCPServer::kIdleCut &&
             now - served.m_IdleSince < CVornTCPServer::kEvictIdleSeconds))
            continue;
        int held = CountOf(shared.m_ServedFrom, served.m_Address);
        int connections = held + CountOf(shared.m_WaitingFrom, served.m_Address);
        // Strictly more on both counts: addresses alike never take workers
        // from one another in turn.
        if (held <= waiting.first || connections <= waiting.first + waiting.second)
            continue;
        if (victim == nullptr || held > victimServed ||
            (held == victimServed && served.m_IdleSince < victim->m_IdleSince)) {
            victim = &served;
            victimServed = held;
        }
    }
    if (victim == nullptr)
        return;
    victim->m_MustEnd = true;
    ++shared.m_MadeRoom;
    if (victim->m_Idle == CVornTCPServer::kIdleCut)
        victim->m_Connection->ShutdownNow();
}

// The worker is done with the connection: it is no longer served, and is
// deleted (which closes it). A connection of the same address that waited
// for this worker's share can now be taken. Never throws: also runs while an
// exception of ProcessJob passes.
void ReleaseConnection(Shared& shared, CVornTCPSocket* connection) {
    bool waiting = false;
    {
        CVornLockGuard guard(shared.m_Queue.m_Lock);
        for (size_t i = 0; i < shared.m_Serving.size(); ++i) {
            if (shared.m_Serving[i].m_Connection == connection) {
                shared.m_Serving[i] = shared.m_Serving.back();
                shared.m_Serving.pop_back();
                break;
            }
        }
        auto found = shared.m_AddressOf.find(connection);
        if (found != shared.m_AddressOf.end()) {
            CountDown(shared.m_ServedFrom, found->second);
            waiting = CountOf(shared.m_WaitingFrom, found->second) > 0;
            shared.m_AddressOf.erase(found);
        }
    }
    delete connection;
    if (waiting)
        shared.m_Wake.Set();
}

// Logs a connection closed on arrival. A flood would fill the log as well:
// the first connection closed for a reason and every thousandth are logged.
void LogClosed(Shared& shared, CVornTCPSocket* connection, const char* reason, int closed) {
    if (g_LogSilent || !(closed == 1 || closed % 1000 == 0))
        return;
    CVornHostAddress peer;
    CVornString line("tcpserver ");
    line.Append(shared.m_Name);
    line.Append(reason);
    line.Append(", the connection from ");
    line.Append(connection->GetPeerAddress(peer) ? peer.Format(0) : "?");
    line.Append(" is closed; closed so far: ");
    line.AppendInt(closed);
    LogText(kLogWarning, line.CStr());
}

// The connection's peer address. A peer that cannot be told (the connection
// is already gone) counts as address 0.
uint32_t PeerAddress(CVornTCPSocket* connection) {
    // Known from the accept: no system call, no address list.
    uint32_t accepted = connection->GetAcceptedPeer();
    if (accepted != 0)
        return accepted;
    CVornHostAddress peer;
    CVornHostAddressList addresses;
    // The count first: a host without addresses would be looked up.
    if (!connection->GetPeerAddress(peer) || peer.GetAddressCount() == 0 ||
        !peer.GetAddresses(addresses))
        return 0;
    CVornLockGuard guard(addresses.m_Lock);
    return addresses.m_Head != nullptr ? addresses.m_Head->m_Element.GetAddress() : 0;
}

// Appends the connection to the queue and, with wake, wakes a worker. The
// connection is closed instead when the server stops, when its address
// already has its share of the queue waiting, or when the queue is full:
// false then.
bool QueueConnection(Shared& shared, CVornTCPSocket* connection, bool wake) {
    uint32_t address = PeerAddress(connection);
    int overShare = 0;
    int overQueue = 0;
    {
        CVornLockGuard guard(shared.m_Queue.m_Lock);
        if (shared.m_Stopping) {
        } else if (CountOf(shared.m_WaitingFrom, address) >= WaitingShare(shared)) {
            overShare = ++shared.m_OverShare;
        } else if (shared.m_Queue.m_Count >= shared.m_QueueLimit) {
            overQueue = ++shared.m_Closed;
        } else {
            shared.m_Queue.AddTail(connection);
            shared.m_AddressOf[connection] = address;
            ++shared.m_WaitingFrom[address];
            connection = nullptr;
            MakeRoom(shared);
        }
    }
    if (connection == nullptr) {
        if (wake)
            shared.m_Wake.Set();
        return true;
    }
    if (overShare > 0)
        LogClosed(shared, connection, ": its address has its share of connections waiting",
                  overShare);
    if (overQueue > 0)
        LogClosed(shared, connection, ": too many connections wait for a worker", overQueue);
    delete connection;
    return false;
}

// True when no worker waits for a connection and one has served its
// connection for kHeldMs or more: workers that keep coming back accept the
// waiting connections soon enough themselves, but held ones leave them
// unseen in the system's backlog, so the acceptor queues them again.
// REQUIRES: the queue's lock.
bool WorkersHeld(const Shared& shared) {
    if (shared.m_WorkersWaiting > 0)
        return false;
    const auto since = std::chrono::steady_clock::now() - std::chrono::milliseconds(kHeldMs);
    for (const auto& served : shared.m_Serving) {
        if (served.m_TakenAt <= since)
            return true;
    }
    return false;
}

// Records a connection as served by the calling worker without queueing it,
// when nothing is queued and its address holds fewer workers than its cap:
// the queue would hand it straight back (TakeConnection). False otherwise.
bool ServeAtOnce(Shared& shared, CVornTCPSocket* connection) {
    uint32_t address = PeerAddress(connection);
    CVornLockGuard guard(shared.m_Queue.m_Lock);
    if (shared.m_Stopping || shared.m_Queue.m_Count != 0 ||
        CountOf(shared.m_ServedFrom, address) >= AddressCap(shared))
        return false;
    shared.m_AddressOf[connection] = address;
    RecordServed(shared, connection, address);
    return true;
}

// Accepts a connection that waits already. With serve, a worker that found
// nothing queued keeps it to serve (*serve) when the queue is still empty
// and its address may take a worker; otherwise, and for the acceptor, it is
// queued (waking a worker with wake). False when none waited, or when the
// accept failed: that fails again at once (no descriptor left), so the
// caller then pauses. accepted is the caller's empty socket object, used up
// when a connection came.
//
// No lock of the server's is held across the accept: the listener's own
// lock covers the system call alone, so a worker never sleeps while another
// queues. Connections accepted at the same moment by two threads may thus be
// queued in either order; the system's backlog hands them out in order.
bool AcceptWaiting(Shared& shared, std::unique_ptr<CVornTCPSocket>& accepted, bool wake,
                   CVornTCPSocket** serve = nullptr) {
    if (!accepted)
        accepted.reset(new CVornTCPSocket);
    if (!shared.m_Listener.AcceptWithin(*accepted, 0)) {
        if (shared.m_Listener.GetError() != kTcpTimedOut)
            SleepSeconds(kAcceptRetrySeconds);
        return false;
    }
    if (serve != nullptr && ServeAtOnce(shared, accepted.get())) {
        *serve = accepted.release();
        return true;
    }
    QueueConnection(shared, accepted.release(), wake);
    return true;
}

// A worker that found nothing to take and no connection waiting waits for
// one, at most a second (so that it sees the stop flag and the wanted
// count). The first such worker leads and waits on the listener; the others
// wait for the wake-up, and a leader that sees a connection wakes one of them
// to lead next while it goes to accept it.
void WaitForConnection(Shared& shared) {
    struct Waiting {
        explicit Waiting(Shared& shared) : m_Shared(shared) { ++m_Shared.m_WorkersWaiting; }
        ~Waiting() { --m_Shared.m_WorkersWaiting; }
        Shared& m_Shared;
    } waiting(shared);
    if (shared.m_ListenerCallers > 0) {
        platform::SleepMilliseconds(1);  // another thread wants the listener
        return;
    }
    std::unique_lock<std::mutex> lead(shared.m_WaitLead, std::defer_lock);
    if (!lead.try_lock()) {
        // Bounded, so that a lost wake-up costs at most a second.
        shared.m_Wake.WaitSeconds(1);
        return;
    }
    bool ready = shared.m_Listener.WaitForConnection(1000);
    lead.unlock();
    if (ready)
        shared.m_Wake.SetIfWaiting();
}

// Ends every connection being served, so that workers blocked in a read or
// a write return promptly. The sockets' own locks are not taken (their
// workers hold them while they wait).
void ShutDownServedConnections(Shared& shared) {
    CVornLockGuard guard(shared.m_Queue.m_Lock);
    for (const auto& served : shared.m_Serving) served.m_Connection->ShutdownNow();
}

// Deletes (closes) every queued connection.
void DropQueue(Shared& shared) {
    for (;;) {
        CVornTCPSocket* connection = nullptr;
        {
            CVornLockGuard guard(shared.m_Queue.m_Lock);
            if (shared.m_Queue.m_Head != nullptr) {
                connection = Unlink(shared.m_Queue, nullptr, shared.m_Queue.m_Head);
                auto found = shared.m_AddressOf.find(connection);
                if (found != shared.m_AddressOf.end()) {
                    CountDown(shared.m_WaitingFrom, found->second);
                    shared.m_AddressOf.erase(found);
                }
            }
        }
        if (connection == nullptr)
            return;
        delete connection;
    }
}

}  // namespace

unsigned ThreadStartTCPServer(void* argument) {
    return RunServerThread<TCPServerThread>(argument, kThreadEvents, [](TCPServerThread* record) {
        // TooManyHelpers tells by it which helper asks.
        struct Current {
            explicit Current(TCPServerThread* record) { t_CurrentThread = record; }
            ~Current() { t_CurrentThread = nullptr; }
        } current(record);
        CVornTCPServer* server = record->m_Server;
        switch (record->m_Kind) {
            case CVornTCPServer::kAcceptor:
                server->runAcceptor(record->m_Shared, record->m_Number);
                break;
            case CVornTCPServer::kConnectionWorker:
                server->runWorker(record->m_Shared, record);
                break;
            default:
                server->RunHelper(record->m_Number);
                break;
        }
    });
}

CVornTCPServer::CVornTCPServer(const char* name) : m_Shared(std::make_shared<Shared>(name)) {}

CVornTCPServer::~CVornTCPServer() {
    if (m_Shared->IsActive())
        Stop();
    // The listener goes with the server, even when a thread that Stop gave
    // up on keeps the shared state alive.
    CVornLockGuard guard(m_Shared->m_Lock);
    if (m_Shared->m_Listening) {
        m_Shared->m_Listening = false;
        std::lock_guard<std::mutex> noWait(m_Shared->m_WaitLead);  // as in Listen
        m_Shared->m_Listener.Close();
    }
}

bool CVornTCPServer::Start(int workers, int helpers, const CVornHostAddress& address) {
    CVornList<CVornHostAddress> addresses;
    addresses.AddTail(address);
    return Start(workers, helpers, addresses);
}

bool CVornTCPServer::Start(int workers, int helpers, const CVornList<CVornHostAddress>& addresses) {
    Shared& shared = *m_Shared;
    shared.m_ListenError = 0;
    int count;
    {
        CVornLockGuard guard(addresses.m_Lock);
        count = addresses.m_Count;
    }
    if (workers < 1 || helpers < 0 || count == 0) {
        const int text = workers == 1 ? kMsgBadStartOneWorker : kMsgBadStart;
        LogEventStringInt(text, kEventError, shared.m_Name, workers);
        return false;
    }

    CVornLockGuard guard(shared.m_Lock);
    // A stopped server keeps its stop flag: its threads would end at once, so
    // a Start after Stop is refused rather than reported as a success.
    if (shared.m_Running || shared.m_Stopping) {
        LogEventString(kMsgAlreadyRunning, kEventError, shared.m_Name);
        return false;
    }

    bool listening = false;
    CVornTCPSocket candidate;
    candidate.SetListenReports(shared.m_ListenReports);
    {
        CVornLockGuard listGuard(addresses.m_Lock);
        for (auto* node = addresses.m_Head; node && !listening; node = node->m_Next) {
            CVornHostAddress address(node->m_Element);
            listening = candidate.Listen(address);
        }
    }
    shared.m_ListenError = listening ? 0 : candidate.GetListenSystemError();
    if (!listening || !shared.m_Listener.TakeOver(candidate)) {
        if (shared.m_ListenReports)
            LogEventString(kMsgNothingListens, kEventError, shared.m_Name);
        return false;
    }
    shared.m_Listening = true;

    if (!startThreads(kAcceptor, 1) || !startThreads(kConnectionWorker, workers) ||
        !startThreads(kHelper, helpers))
        return false;
    shared.m_Running = true;
    return true;
}

bool CVornTCPServer::startThreads(int kind, int n) {
    Shared& shared = *m_Shared;
    shared.m_Wanted[kind] = n;
    if (kind == kConnectionWorker)
        shared.m_WantedWorkers = n;
    // Threads started into a stopping server would end at once.
    if (shared.m_Stopping)
        return true;
    return StartServerThreads<TCPServerThread>(this, m_Shared, kind, n, kThreadEvents);
}

bool CVornTCPServer::Stop() {
    Shared& shared = *m_Shared;
    {
        CVornLockGuard guard(shared.m_Lock);
        shared.m_Stopping = true;
    }
    shared.m_Wake.Set();
    shared.m_AcceptorWake.Set();
    // A worker that takes a connection after this sees the stop flag under the
    // queue's lock and leaves it, so no served connection escapes.
    ShutDownServedConnections(shared);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(shared.m_StopWaitSeconds.load());
    bool allEnded = WaitForServerThreads(
        shared, "TCP", [&] { return std::chrono::steady_clock::now() >= deadline; },
        [&] {
            shared.m_Wake.Set();
            // At most a second, and less as soon as a thread ends.
            shared.m_Ended.WaitSeconds(1);
        });

    DropQueue(shared);
    CVornLockGuard guard(shared.m_Lock);
    shared.m_Running = false;
    return allEnded;
}

bool CVornTCPServer::Listen(const CVornHostAddress& address) {
    Shared& shared = *m_Shared;
    CVornTCPSocket candidate(address);
    candidate.SetListenReports(shared.m_ListenReports);
    const bool listening = candidate.Listen();
    shared.m_ListenError = listening ? 0 : candidate.GetListenSystemError();
    if (!listening)
        return false;
    CVornLockGuard guard(shared.m_Lock);
    // TakeOver closes the old listening handle first; the next accept uses
    // the new one. A wait on the old handle would keep it listening until
    // the wait ends: no new wait begins once this call is counted, and the
    // one under way ends first (at most a second).
    ListenerCall call(shared);
    std::lock_guard<std::mutex> noWait(shared.m_WaitLead);
    if (!shared.m_Listener.TakeOver(candidate))
        return false;
    shared.m_Listening = true;
    return true;
}

void CVornTCPServer::SetListenReports(bool report) {
    m_Shared->m_ListenReports = report;
}

int CVornTCPServer::GetListenError() {
    return m_Shared->m_ListenError;
}

bool CVornTCPServer::SetConnectionWorkers(int n) {
    if (n < 1)
        return false;
    bool ok;
    {
        CVornLockGuard guard(m_Shared->m_Lock);
        ok = startThreads(kConnectionWorker, n);
    }
    // One waiting worker looks at the counts (and passes the wake-up on).
    m_Shared->m_Wake.Set();
    return ok;
}

bool CVornTCPServer::SetHelperThreads(int n) {
    if (n < 0)
        return false;
    CVornLockGuard guard(m_Shared->m_Lock);
    return startThreads(kHelper, n);
}

bool CVornTCPServer::TooManyHelpers() {
    Shared& shared = *m_Shared;
    CVornLockGuard guard(shared.m_Lock);
    TCPServerThread* self = t_CurrentThread;
    bool ownHelper = self != nullptr && self->m_Kind == kHelper && self->m_Shared == m_Shared;
    if (ownHelper && self->m_CountedOut)
        return true;
    bool surplus = shared.m_Count[kHelper] > shared.m_Wanted[kHelper];
    if (surplus && ownHelper) {
        --shared.m_Count[kHelper];
        self->m_CountedOut = true;
    }
    return surplus;
}

int CVornTCPServer::GetHelperThreadCount() {
    CVornLockGuard guard(m_Shared->m_Lock);
    return m_Shared->m_Wanted[kHelper];
}

int CVornTCPServer::GetThreadCount(int kind) {
    if (kind < kAcceptor || kind > kHelper)
        return -1;
    CVornLockGuard guard(m_Shared->m_Lock);
    return m_Shared->m_Count[kind];
}

bool CVornTCPServer::IsStopping() {
    return m_Shared->m_Stopping;
}

void CVornTCPServer::GetName(CVornString& out) {
    CVornLockGuard guard(m_Shared->m_Lock);
    out.Assign(m_Shared->m_Name);
}

void CVornTCPServer::GetLocalHost(CVornHostAddress& out) {
    Shared& shared = *m_Shared;
    // The listener has a lock of its own, which the acceptor holds for up to
    // a second at a time; the server lock is not held meanwhile, so that the
    // workers' and helpers' checks do not wait on it.
    CVornString fqdn;
    SysInfoGetFqdn(fqdn);
    CVornString shortName(fqdn);
    int dot = fqdn.Find('.');
    if (dot >= 0) {
        shortName.KeepLeft(dot);
    } else if (!g_LogSilent) {
        LogText(kLogDebug, "tcpserver getlocalhost fqdn isn't.");
    }
    out.SetName(shortName.CStr());
    out.SetCanonicalName(fqdn.CStr());

    CVornHostAddress local;
    bool known;
    {
        ListenerCall call(shared);
        known = shared.m_Listener.GetLocalAddress(local);
    }
    if (!known) {
        if (!g_LogSilent)
            LogText(kLogDebug, "tcpserver getlocalhost getourend failed");
        return;
    }
    out.SetPort(local.GetPort());

    bool any = false;
    CVornHostAddressList addresses;
    if (!local.GetAddresses(addresses)) {
        if (!g_LogSilent)
            LogText(kLogDebug, "tcpserver getlocalhost getaddrs failed");
    } else {
        CVornLockGuard listGuard(addresses.m_Lock);
        for (auto* node = addresses.m_Head; node; node = node->m_Next) {
            if (node->m_Element.GetAddress() == 0)
                any = true;
            else
                out.AddAddress(node->m_Element);
        }
    }
    if (!any)
        return;
    // Bound to every interface: the machine's own addresses stand for it.
    CVornHostAddressList machine;
    if (!SysInfoGetLocalAddresses(machine)) {
        if (!g_LogSilent)
            LogText(kLogDebug, "tcpserver getlocalhost sysinfo::gla failed");
        return;
    }
    CVornLockGuard listGuard(machine.m_Lock);
    for (auto* node = machine.m_Head; node; node = node->m_Next) out.AddAddress(node->m_Element);
}

void CVornTCPServer::SetQueueLimit(int n) {
    CVornLockGuard guard(m_Shared->m_Queue.m_Lock);
    m_Shared->m_QueueLimit = n < 1 ? 1 : n;
}

void CVornTCPServer::SetAddressCap(int n) {
    CVornLockGuard guard(m_Shared->m_Queue.m_Lock);
    m_Shared->m_AddressCap = n < 1 ? 0 : n;
    // Connections that waited for a lower cap may be served now.
    m_Shared->m_Wake.Set();
}

int CVornTCPServer::GetAddressCap() {
    CVornLockGuard guard(m_Shared->m_Queue.m_Lock);
    return AddressCap(*m_Shared);
}

bool CVornTCPServer::IsUnderStress() {
    CVornLockGuard guard(m_Shared->m_Queue.m_Lock);
    return UnderStress(*m_Shared);
}

void CVornTCPServer::SetStressIdleSeconds(int n) {
    m_Shared->m_StressIdleSeconds = n < 1 ? 1 : n;
}

int CVornTCPServer::GetStressIdleSeconds() {
    return m_Shared->m_StressIdleSeconds;
}

int CVornTCPServer::IdleTimeout(int normalSeconds) {
    int stress = m_Shared->m_StressIdleSeconds;
    if (normalSeconds <= stress || !IsUnderStress())
        return normalSeconds;
    return stress;
}

void CVornTCPServer::SetConnectionIdle(CVornTCPSocket* connection, int kind) {
    Shared& shared = *m_Shared;
    if (kind != kIdleAsk && kind != kIdleCut)
        kind = kBusy;
    CVornLockGuard guard(shared.m_Queue.m_Lock);
    for (auto& served : shared.m_Serving) {
        if (served.m_Connection != connection)
            continue;
        if (served.m_Idle == kBusy && kind != kBusy)
            served.m_IdleSince = platform::CurrentTime();
        served.m_Idle = kind;
        // A connection already asked to end is shut down when it becomes
        // one that may be cut.
        if (served.m_MustEnd && kind == kIdleCut)
            connection->ShutdownNow();
        return;
    }
}

bool CVornTCPServer::ConnectionMustEnd(CVornTCPSocket* connection) {
    Shared& shared = *m_Shared;
    CVornLockGuard guard(shared.m_Queue.m_Lock);
    for (const auto& served : shared.m_Serving) {
        if (served.m_Connection == connection)
            return served.m_MustEnd;
    }
    return false;
}

int CVornTCPServer::GetMadeRoomCount() {
    CVornLockGuard guard(m_Shared->m_Queue.m_Lock);
    return m_Shared->m_MadeRoom;
}

int CVornTCPServer::GetWaitingCount() {
    CVornLockGuard guard(m_Shared->m_Queue.m_Lock);
    return m_Shared->m_Queue.m_Count;
}

void CVornTCPServer::SetStopWaitSeconds(int n) {
    m_Shared->m_StopWaitSeconds = n < 1 ? 1 : n;
}

void CVornTCPServer::runAcceptor(const std::shared_ptr<Shared>& sharedPointer, int threadNumber) {
    (void)threadNumber;
    Shared& shared = *sharedPointer;
    // Accepted into the object that goes to the queue: no second object to
    // take it over from (a copy of the peer's host record per connection).
    std::unique_ptr<CVornTCPSocket> accepted;
    while (!shared.m_Stopping) {
        if (shared.m_ListenerCallers > 0) {
            platform::SleepMilliseconds(1);
            continue;
        }
        bool held;
        {
            // Connections that became idle since the last look may make room
            // for one that waits.
            CVornLockGuard guard(shared.m_Queue.m_Lock);
            MakeRoom(shared);
            held = WorkersHeld(shared);
        }
        // While workers accept for themselves, the acceptor only looks; it
        // looks again as often while it waits on the listener.
        std::unique_lock<std::mutex> lead(shared.m_WaitLead, std::defer_lock);
        if (!held || !lead.try_lock()) {
            shared.m_AcceptorWake.WaitMilliseconds(kAcceptorLookMs);
            continue;
        }
        bool ready = shared.m_Listener.WaitForConnection(kAcceptorLookMs);
        lead.unlock();
        if (ready)
            AcceptWaiting(shared, accepted, true);
    }
    shared.m_Wake.Set();  // a waiting worker sees the flag too
}

void CVornTCPServer::runWorker(const std::shared_ptr<Shared>& sharedPointer,
                               TCPServerThread* self) {
    Shared& shared = *sharedPointer;
    // The empty socket object this worker accepts into (AcceptWaiting).
    std::unique_ptr<CVornTCPSocket> accepted;
    for (;;) {
        if (shared.m_Stopping) {
            shared.m_Wake.Set();  // pass the wake-up on to the next thread
            return;
        }
        {
            CVornLockGuard guard(shared.m_Lock);
            // The test and the departure from the count in one hold of the
            // lock: workers woken one after another never both leave for the
            // same surplus.
            if (shared.m_Count[kConnectionWorker] > shared.m_Wanted[kConnectionWorker]) {
                --shared.m_Count[kConnectionWorker];
                self->m_CountedOut = true;
                shared.m_Wake.Set();  // the wake-up this surplus worker took
                shared.m_Wake.Set();
                return;
            }
        }
        bool more = false;
        CVornTCPSocket* connection = TakeConnection(shared, &more);
        if (connection == nullptr) {
            // Nothing queued: a connection that waits is accepted here,
            // without the acceptor's hand-over (a wake-up and two context
            // switches). With the queue still empty and its address under
            // its cap it is served at once; otherwise it is queued like any
            // other (caps, share, turn) and taken in turn: this one, an
            // older one, or none when its address holds its cap.
            if (shared.m_ListenerCallers == 0 &&
                AcceptWaiting(shared, accepted, false, &connection)) {
                if (connection == nullptr)
                    connection = TakeConnection(shared, &more);
            } else {
                WaitForConnection(shared);
            }
            if (connection == nullptr)
                continue;
        }
        // Wake-ups of connections queued together collapse into one: the
        // next waiting worker is woken for the rest.
        if (more)
            shared.m_Wake.Set();
        struct Release {
            Shared& shared;
            CVornTCPSocket* connection;
            ~Release() { ReleaseConnection(shared, connection); }
        } release{shared, connection};
        ProcessJob(connection, self->m_Number);
        // From here on only the shared state is touched: a stopping server
        // may be gone if Stop gave up waiting.
    }
}

void CVornTCPServer::RunHelper(int threadNumber) {
    (void)threadNumber;
    while (!IsStopping() && !TooManyHelpers()) SleepSeconds(kHelperPollSeconds);
}

void CVornTCPServer::ProcessJob(CVornTCPSocket* connection, int threadNumber) {
    CVornString line(CVornString::kUnlocked);
    CVornString reply(CVornString::kUnlocked);
    while (connection->ReadUntil(line, "\r\n", 0) > 0 && !IsStopping()) {
        reply.AssignInt(threadNumber);
        reply.Append(": ");
        reply.Append(line);
        // A peer that stops reading makes the write fail at the send
        // time-out; going on would cost that time-out again for every line.
        if (connection->Write(reply) != reply.Length())
            break;
    }
}
