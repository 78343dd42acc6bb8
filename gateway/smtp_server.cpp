// The SMTP server object: settings, start, stop and reconfiguration of the
// gateway's mail listener, and the joining of a delivery pass's steps. The
// receiving session itself is in gateway/smtp_session.cpp, the delivery
// workers in gateway/delivery_worker.cpp.
//
//   SMTP::Start         reads the settings, listens on 0.0.0.0:port and
//                       starts the delivery workers
//   SMTP::StartRetrying Start, then tries again every few seconds while the
//                       port cannot be listened on
//   SMTP::HoldBack      no Start from now on (start-up without a scanner)
//   SMTP::GetListenState  whether mail is taken; the port and why not
//   SMTP::Stop          ends sessions (421), interrupts relay passes, wakes
//                       workers, stops threads
//   SMTP::Reconfigure   applies changed settings to a running server
//   SMTP::changePort    moves the listener to a changed "SMTPPort"
//   SMTP::WakeWorkers   sets the wake event once
//   SMTP::WaitForInFlow a session's wait while the workers are behind
//   SMTP::ProcessJob    runs one receiving session
//   SMTP::NewRelay      a relay object joined to this server
//   SMTP::Bounce, SMTP::SendNotices   forward to the owned steps
//
// Bad input: worker counts below 1 become 5 at Start; a port outside 1 to
// 65535 becomes 25 at Start, and is refused by changePort (2000013), which
// writes the current port back into the setting. A port that cannot be
// listened on is error event 579 (once for each cause) and a try again every
// retry interval, when start-up asked for it (StartRetrying).
#include "gateway/smtp_server.h"

#include <chrono>
#include <string>

#include "core/debug_log.h"
#include "core/event_log.h"
#include "core/host_address.h"
#include "core/system_info.h"
#include "core/threads.h"
#include "core/vorn_exception.h"
#include "gateway/bounce_step.h"
#include "gateway/delivery_notices.h"
#include "gateway/relay_delivery.h"
#include "gateway/server_settings.h"
#include "gateway/smtp_session.h"
#include "gateway/spool_queue.h"
#include "net/tcp_socket.h"

namespace {

enum : int { kEventError = 1, kEventInformation = 4 };

enum : int {
    kMsgNotListening = 579,   // %s the reason in words, %d the port
    kMsgNotYetStarted = 937,  // the reason before start-up reached the server
    kMsgListensAgain = 925,   // %d the port
    kMsgThreadsNotStarted = 938,  // the reason when the framework's threads did not start
};

}  // namespace

SMTP::SMTP(CVornListMembership* lists, CMessageQueue* fastq, CMessageQueue* slowq,
           const char* spoolDirectory)
    : CVornTCPServer("SMTP"), m_ListMembership(lists), m_FastQueue(fastq), m_SlowQueue(slowq) {
    CVornString fqdn;
    SysInfoGetFqdn(fqdn);
    m_OwnHostName = fqdn.CStr();
    m_SpoolDirectory = spoolDirectory != nullptr && spoolDirectory[0] != '\0'
                           ? spoolDirectory
                           : kDefaultSpoolDirectory;
    // Built once here rather than on first use, so that no two threads
    // ever build it at once.
    m_GatewayAddress = std::string(kGatewayUser) + "@" + m_OwnHostName;
    if (m_FastQueue != nullptr) {
        m_Notices = std::make_unique<CDeliveryNotices>(
            *this, *m_FastQueue, m_SpoolDirectory.c_str(), m_GatewayAddress.c_str(),
            m_OwnHostName.c_str(), [this] { WakeWorkers(); });
        m_BounceStep = std::make_unique<CBounceStep>(
            m_SpoolDirectory.c_str(), *m_FastQueue, *this, m_WakeEvent, m_GatewayAddress.c_str(),
            m_OwnHostName.c_str(),
            [this](CQueuedMessage* message) { return SendNotices(message); });
    }
}

SMTP::~SMTP() {
    Stop();
}

bool SMTP::Start() {
    std::lock_guard<std::mutex> start(m_StartLock);
    return startLocked();
}

bool SMTP::startBarred() {
    if (m_HeldBackText != 0)
        return true;
    std::lock_guard<std::mutex> guard(m_SessionsLock);
    return m_Stopped;
}

bool SMTP::startLocked() {
    // A listener opened after Stop began would outlive the workers that
    // serve it; a held-back server must not take mail it cannot scan.
    if (startBarred())
        return false;
    if (m_Running.load())
        return true;
    int incoming = ReadServerCount("SMTPIncoming", kDefaultWorkers);
    int outgoing = ReadServerCount("SMTPOutgoing", kDefaultWorkers);
    if (incoming < 1)
        incoming = kDefaultWorkers;
    if (outgoing < 1)
        outgoing = kDefaultWorkers;
    const int port = ReadServerPort("SMTPPort", GetPort(), kDefaultPort);
    m_Port = port;

    m_CountsLock.WriteLock();
    m_IncomingWorkers = incoming;
    m_OutgoingWorkers = outgoing;
    m_CountsLock.WriteUnlock();
    m_InFlow.SetLimit(outgoing * kInFlowBacklogPerWorker);

    // After a failure that was reported, the tries again say nothing of
    // their own: a cause is reported once (noteListenFailure), not at every
    // try.
    const bool failedBefore = !m_ReportedReason.empty();
    SetListenReports(!failedBefore);
    CVornHostAddress address(static_cast<uint32_t>(0), static_cast<unsigned short>(port));
    bool started = false;
    int systemError = 0;
    try {
        // The `outgoing` helper threads are the delivery workers (RunHelper).
        started = CVornTCPServer::Start(incoming, outgoing, address);
        systemError = GetListenError();
    } catch (const CVornException& e) {
        systemError = e.m_Extra;  // no socket from the system: reported by the library
    } catch (...) {
    }
    SetListenReports(true);
    if (!started) {
        // Without a listen error the framework could not start its threads
        // (and said so, 155).
        const char* noThreads = m_Catalog.GetText(kMsgThreadsNotStarted);
        noteListenFailure(port, systemError != 0 ? ListenFailureReason(systemError, port)
                                : noThreads != nullptr ? noThreads
                                                       : "");
        return false;
    }
    m_Running = true;
    {
        std::lock_guard<std::mutex> state(m_StateLock);
        m_ListenReason.clear();
    }
    if (failedBefore)
        LogEventInt(kMsgListensAgain, kEventInformation, port);
    m_ReportedReason.clear();
    return true;
}

void SMTP::noteListenFailure(int port, const std::string& reason) {
    {
        std::lock_guard<std::mutex> state(m_StateLock);
        m_ListenReason = reason;
    }
    if (!g_LogSilent) {
        CVornString line(CVornString::kUnlocked);
        line.Format("SMTP cannot listen on port %d: %s", port, reason.c_str());
        LogText(kLogDebug, line.CStr());
    }
    if (reason == m_ReportedReason)
        return;
    LogEventStringInt(kMsgNotListening, kEventError, CVornString(reason.c_str()), port);
    m_ReportedReason = reason;
}

bool SMTP::StartRetrying() {
    std::lock_guard<std::mutex> start(m_StartLock);
    if (startLocked())
        return true;
    if (startBarred())
        return false;
    {
        std::lock_guard<std::mutex> guard(m_SessionsLock);
        if (m_RetryRunning)
            return false;
        m_RetryRunning = true;
    }
    if (StartThread(retryThread, this, 0) != 0) {
        // Without the thread a settings save is the only way left to start.
        if (!g_LogSilent)
            LogText(kLogError, "SMTP: the thread that tries the port again could not start");
        std::lock_guard<std::mutex> guard(m_SessionsLock);
        m_RetryRunning = false;
        m_RetryLeft.notify_all();
    }
    return false;
}

unsigned SMTP::retryThread(void* server) {
    static_cast<SMTP*>(server)->retryLoop();
    return 0;
}

void SMTP::retryLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_SessionsLock);
            m_StopBegan.wait_for(lock, std::chrono::milliseconds(m_RetryMilliseconds.load()),
                                 [this] { return m_Stopped; });
            if (m_Stopped)
                break;
        }
        bool done;
        {
            // A settings save may have started the server meanwhile: then
            // startLocked finds it running and the thread is done.
            std::lock_guard<std::mutex> start(m_StartLock);
            done = startLocked() || startBarred();
        }
        if (m_RetryHook)
            m_RetryHook();
        if (done)
            break;
    }
    // The last touch of the object: Stop may delete it once this is seen.
    std::lock_guard<std::mutex> guard(m_SessionsLock);
    m_RetryRunning = false;
    m_RetryLeft.notify_all();
}

void SMTP::HoldBack(int reasonText) {
    std::lock_guard<std::mutex> start(m_StartLock);
    m_HeldBackText = reasonText;
    const char* text = m_Catalog.GetText(reasonText);
    m_Port = ReadServerPort("SMTPPort", GetPort(), kDefaultPort);
    std::lock_guard<std::mutex> state(m_StateLock);
    m_ListenReason = text != nullptr ? text : "";
}

void SMTP::SetRetryMilliseconds(int milliseconds) {
    if (milliseconds > 0)
        m_RetryMilliseconds.store(milliseconds);
}

void SMTP::Stop() {
    {
        std::unique_lock<std::mutex> lock(m_SessionsLock);
        if (m_Stopped)
            return;
        m_Stopped = true;
        m_SessionsEnd.store(true);
        m_StopBegan.notify_all();
        // The retry thread sees the flag at its wait or after its try (a
        // bind, or a start that Stop below ends again); the object may be
        // deleted after Stop, so it must have left first. A try is short
        // (it waits for nothing outside), so this wait is too.
        m_RetryLeft.wait(lock, [this] { return !m_RetryRunning; });
    }
    {
        // A Start of a settings save still under way ends before the
        // framework stops; any later one sees the flag and starts nothing.
        std::lock_guard<std::mutex> start(m_StartLock);
    }
    m_InFlow.Release();
    // Relay passes see the flag within a second of reading; a connect or a
    // send to a next hop that does not take data ends only by Interrupt.
    {
        std::lock_guard<std::mutex> guard(m_RelaysLock);
        for (CRelayDelivery* relay : m_Relays) relay->Interrupt();
    }
    m_CountsLock.ReadLock();
    int outgoing = m_OutgoingWorkers;
    m_CountsLock.ReadUnlock();
    for (int i = 0; i < outgoing; ++i) m_WakeEvent.Set();
    {
        // Sessions notice the flag within a second of reading; give them a
        // moment to say 421 before the framework cuts the connections.
        std::unique_lock<std::mutex> lock(m_SessionsLock);
        m_SessionsDone.wait_for(lock, std::chrono::seconds(kSessionDrainSeconds),
                                [this] { return m_ActiveSessions == 0; });
    }
    CVornTCPServer::Stop();
}

int SMTP::Reconfigure() {
    // Under the start lock throughout: the retry thread must not start the
    // server between the look at the running flag and the work.
    std::lock_guard<std::mutex> start(m_StartLock);
    {
        // A stopping service's server stays stopped: a listener opened now
        // would outlive the workers that serve it.
        std::lock_guard<std::mutex> guard(m_SessionsLock);
        if (m_Stopped)
            return kSmtpConfigPortNotBound;
    }
    if (!m_Running.load())
        return startLocked() ? kSmtpConfigDone : kSmtpConfigNotStarted;
    int incoming = ReadServerCount("SMTPIncoming", kDefaultWorkers);
    int outgoing = ReadServerCount("SMTPOutgoing", kDefaultWorkers);
    m_CountsLock.WriteLock();
    // The framework refuses counts below 1 and keeps what it has.
    (void)SetConnectionWorkers(incoming);
    (void)SetHelperThreads(outgoing);
    m_IncomingWorkers = incoming;
    m_OutgoingWorkers = outgoing;
    if (outgoing >= 1)
        m_InFlow.SetLimit(outgoing * kInFlowBacklogPerWorker);
    int result = changePort();
    m_CountsLock.WriteUnlock();
    return result;
}

int SMTP::changePort() {
    int port = GetPort();
    const ServerPortChange change =
        ChangeServerPort("SMTPPort", kDefaultPort, port, [this](const CVornHostAddress& address) {
            try {
                return Listen(address);
            } catch (...) {
                return false;  // no socket from the system: reported by the library
            }
        });
    m_Port = port;
    switch (change) {
        case ServerPortChange::kDone:
            return kSmtpConfigDone;
        case ServerPortChange::kRefused:
            return kSmtpConfigNotStarted;
        case ServerPortChange::kNotBound:
            break;
    }
    return kSmtpConfigPortNotBound;
}

void SMTP::WaitForInFlow() {
    // The look at the framework's helper count (under its lock) is made
    // only when the gate would wait: without workers nobody would take.
    if (m_InFlow.Over() && GetHelperThreadCount() > 0)
        (void)m_InFlow.Wait();
}

SMTP::ListenState SMTP::GetListenState() const {
    ListenState state;
    state.m_Listening = m_Running.load();
    state.m_Port = GetPort();
    if (state.m_Listening)
        return state;
    {
        std::lock_guard<std::mutex> guard(m_StateLock);
        state.m_Reason = m_ListenReason;
    }
    {
        std::lock_guard<std::mutex> guard(m_SessionsLock);
        state.m_Retrying = m_RetryRunning;
    }
    if (state.m_Reason.empty()) {
        // Before start-up reached the server: the port its start will try.
        state.m_Port = ReadServerPort("SMTPPort", state.m_Port, kDefaultPort);
        CVornMessageCatalog catalog;
        const char* text = catalog.GetText(kMsgNotYetStarted);
        state.m_Reason = text != nullptr ? text : "";
    }
    return state;
}

void SMTP::WakeWorkers() {
    m_CountsLock.WriteLock();
    m_WakeEvent.Set();
    m_CountsLock.WriteUnlock();
}

std::unique_ptr<CRelayDelivery> SMTP::NewRelay() {
    auto relay = std::make_unique<CRelayDelivery>(*this, m_OwnHostName.c_str());
    relay->SetStopFlag(&m_SessionsEnd);
    relay->SetBounce([this](CQueuedMessage& message) { return Bounce(&message); });
    int seconds = m_RelayReplyTimeout.load();
    if (seconds > 0)
        relay->SetReplyTimeout(seconds);
    return relay;
}

void SMTP::SetRelayReplyTimeout(int seconds) {
    if (seconds > 0)
        m_RelayReplyTimeout.store(seconds);
}

void SMTP::registerRelay(CRelayDelivery* relay) {
    std::lock_guard<std::mutex> guard(m_RelaysLock);
    m_Relays.push_back(relay);
    // A worker that starts while Stop runs must not begin a pass that only
    // the next hop's time-outs would end.
    if (m_SessionsEnd.load())
        relay->Interrupt();
}

void SMTP::unregisterRelay(CRelayDelivery* relay) {
    std::lock_guard<std::mutex> guard(m_RelaysLock);
    std::erase(m_Relays, relay);
}

void SMTP::pauseUnlessStopping(int seconds) {
    std::unique_lock<std::mutex> lock(m_SessionsLock);
    m_StopBegan.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_Stopped; });
}

int SMTP::Bounce(CQueuedMessage* message) {
    // Without a fast queue no return can be queued: keep the message.
    return m_BounceStep ? m_BounceStep->Bounce(message) : 1;
}

int SMTP::SendNotices(CQueuedMessage* message) {
    return m_Notices ? m_Notices->SendNotices(message) : 1;
}

void SMTP::SetSessionTimeouts(int commandSeconds, int dataSeconds) {
    if (commandSeconds > 0)
        m_CommandTimeout.store(commandSeconds);
    if (dataSeconds > 0)
        m_DataTimeout.store(dataSeconds);
}

void SMTP::ProcessJob(CVornTCPSocket* connection, int /*threadNumber*/) {
    {
        std::lock_guard<std::mutex> lock(m_SessionsLock);
        if (m_Stopped)
            return;
        ++m_ActiveSessions;
    }
    struct Leave {
        SMTP* server;
        ~Leave() {
            std::lock_guard<std::mutex> lock(server->m_SessionsLock);
            if (--server->m_ActiveSessions == 0)
                server->m_SessionsDone.notify_all();
        }
    } leave{this};
    CSmtpSession session(*this, *connection);
    session.Run();
}
