// SMTP: the gateway's mail listener. A CVornTCPServer named "SMTP" whose
// connection workers each run one receiving session (ProcessJob, see
// gateway/smtp_session.h) and whose helper threads are the outgoing delivery
// workers (RunHelper, see gateway/delivery_worker.cpp). It carries the spool
// queues, the spool directory and the wake event that tells the delivery
// workers new mail is queued, and writes the pipeline's activity records
// (CPipelineRecords).
//
// The steps of a delivery pass are joined here: each delivery worker has its
// own relay object (CRelayDelivery, made by NewRelay: the server's records,
// own host name and stop flag, and Bounce as its last step); the server owns
// the bounce step (CBounceStep) and the notice step (CDeliveryNotices), which
// Bounce and SendNotices forward to. Generated mail goes out from
// GetGatewayAddress.
//
// Settings of the system object: "SMTPIncoming" and "SMTPOutgoing" (worker
// counts, 5 when missing; Start makes values below 1 into 5) and "SMTPPort"
// (Start makes 0, negative or above 65535 into 25).
//
// Stopping: Stop first raises the server's own stop flag, which every
// session read and every relay read watches (in slices of one second), so a
// client in a session gets a 421 reply and the session ends; it interrupts
// every relay object in use (a connect or send to a slow next hop ends at
// once) and wakes the delivery workers; it waits for the sessions at most
// kSessionDrainSeconds, then stops the framework, which cuts whatever is
// left. An idle or slow client or next hop never holds shutdown up for long.
//
// Listening: Start tries the port once. Start-up calls StartRetrying, which
// does not give up: when the port cannot be listened on, error event 579
// names the port and the reason in words (ListenFailureReason, e.g. "port
// 2525 is already in use by another program"), and a thread of the server
// tries Start again every retry interval (kRetrySeconds), with the port the
// settings hold at each try, until the server listens (information event
// 925, naming the port; the session and delivery workers run from then on)
// or Stop begins. 579 is logged once for each cause (its text), not at every
// try; the framework's own events (136, 153) come with the first failure
// only; each try is a debug-log line. A settings save (Reconfigure) on a
// server that does not listen tries Start as well. One Start runs at a time,
// none begins once Stop has, and Stop waits for the retry thread to leave
// the object before it goes on (it sees the stop at its wait, or after the
// one short try under way), so the object may be deleted after Stop. HoldBack (start-up, when the scanner plug-in
// did not load) refuses every Start for good: mail is never taken in
// unscanned. GetListenState tells the administration pages whether mail is
// taken and, when not, the port and why. For tests only, the program reads
// the retry interval in milliseconds from the environment variable
// ZELORM_SMTP_RETRY_MS at start-up (SetRetryMilliseconds).
//
// Threads: Start, StartRetrying, HoldBack, Stop, Reconfigure and changePort
// from the service's control threads or the web administration's workers
// (not from a thread of this server); WakeWorkers, the accessors and the
// pass operations (each on a message its caller holds) from any thread.
// Locks: m_StartLock (one Start or Reconfigure at a time) comes before the
// counts lock, m_SessionsLock and m_StateLock; Stop takes it alone. The take
// from "slowq" runs under the counts lock (then the queue's locks), and a
// queue only tries message locks, so a worker may call WakeWorkers while it
// holds its message; m_RelaysLock, m_SessionsLock and m_StateLock are taken
// alone otherwise. Not copyable.
#pragma once

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/message_catalog.h"
#include "core/rw_lock.h"
#include "core/vorn_event.h"
#include "core/vorn_string.h"
#include "gateway/inflow_gate.h"
#include "gateway/pipeline_records.h"
#include "net/tcp_server.h"

class CBounceStep;
class CDeliveryNotices;
class CMailbox;
class CMessageQueue;
class CQuarantineForwarder;
class CQueuedMessage;
class CRelayDelivery;
class CScannerManager;
class IScanResult;
class CVornListMembership;
class CVornMailMessage;
struct QueuedRecipient;

// Copies the whole file source over the existing file destination (opened
// with truncation, synced before it is closed), in blocks of up to 65535
// bytes. False when either cannot be opened (a missing destination
// included), or a read or write fails.
bool CopyFileContents(const char* source, const char* destination);

// Result numbers of Reconfigure and changePort (texts of the web
// administration's product catalogue).
enum : int {
    kSmtpConfigDone = 2000033,
    kSmtpConfigNotStarted = 2000013,  // not started, or the port is not valid
    kSmtpConfigPortNotBound = 2000012,
};

class SMTP : public CVornTCPServer, public CPipelineRecords {
public:
    static constexpr int kDefaultWorkers = 5;
    static constexpr int kDefaultPort = 25;
    // Time-outs of a session, in seconds: one command line; each data line.
    static constexpr int kCommandTimeoutSeconds = 300;
    static constexpr int kDataTimeoutSeconds = 600;
    // A session ends with 421 at its next command after this many commands
    // that moved nothing on, or once it has gone on this long (seconds)
    // without a completed transaction (gateway/smtp_session.h).
    static constexpr int kJunkCommandLimit = 100;
    static constexpr int kSessionLimitSeconds = 1800;
    // How long Stop lets sessions say 421 and end before it cuts them.
    static constexpr int kSessionDrainSeconds = 3;
    // After start-up could not listen: how often the port is tried again.
    static constexpr int kRetrySeconds = 5;
    // Delivery workers: the longest idle wait for the wake event; the age
    // (seconds since creation) a message must pass to expire; the local
    // user name part of the gateway's own address.
    static constexpr int kIdleWaitSeconds = 60;
    static constexpr time_t kExpirySeconds = 432000;
    static constexpr const char* kGatewayUser = "Velmar_RazoVidez_Dozoruve";
    // Catalogue text a recipient gets when no mailbox takes its mail.
    static constexpr int kMsgNoMailbox = 451;
    // New mail that may wait for a delivery worker, per worker, before
    // sessions wait for the workers (see gateway/inflow_gate.h): each
    // worker finds its next message waiting and one more, so no worker
    // waits for a session that was let go to bring its message in, and a
    // short run ends with little left to relay.
    static constexpr int kInFlowBacklogPerWorker = 2;
    // What one turn of the delivery loop did (deliverNext).
    enum Turn : int { kTurnIdle = 0, kTurnFast = 1, kTurnSlow = 2 };

    // Reads the own host name. fastq and slowq are borrowed and must outlive
    // the server; spoolDirectory null or empty: kDefaultSpoolDirectory.
    SMTP(CVornListMembership* lists, CMessageQueue* fastq, CMessageQueue* slowq,
         const char* spoolDirectory);
    // Stops the server (sessions end first).
    ~SMTP() override;

    // Reads the settings, listens on 0.0.0.0 with the port and starts the
    // "SMTPIncoming" session workers and "SMTPOutgoing" delivery workers.
    // True when listening (at once when it listens already). False, with
    // nothing started, once Stop began or after HoldBack; false when the
    // port cannot be listened on: GetListenState then says why, and event
    // 579 does unless it said so already for the same cause.
    bool Start();
    // Start; when that fails for want of the port, the retry thread tries
    // Start again every retry interval until it succeeds or Stop begins.
    // Start's result. Called once, by start-up.
    bool StartRetrying();
    // Start-up holds the server back on purpose: from now on Start,
    // StartRetrying and Reconfigure start nothing, and GetListenState gives
    // the catalogue text reasonText as the reason. REQUIRES: not running.
    void HoldBack(int reasonText);
    // The retry interval in milliseconds for the tries from now on (tests
    // shorten it); values < 1 are ignored.
    void SetRetryMilliseconds(int milliseconds);
    // Tests: called on the retry thread after each of its tries (IsRunning
    // tells whether it listened). Set before StartRetrying.
    void SetRetryHook(std::function<void()> hook) { m_RetryHook = std::move(hook); }
    // Ends the sessions (421 to their clients), lets the retry thread leave,
    // interrupts the relay passes in progress, wakes the delivery workers
    // once each, then stops the framework and waits for its threads. Safe to
    // call more than once.
    void Stop();
    // After the settings changed: kSmtpConfigDone, kSmtpConfigNotStarted or
    // kSmtpConfigPortNotBound (see the algorithms in smtp_server.cpp); a
    // held-back server gives kSmtpConfigNotStarted.
    int Reconfigure();
    int changePort();

    // Sets the wake event once, under the counts lock (write mode).
    void WakeWorkers();

    // ---- Delivery workers (gateway/delivery_worker.cpp)
    // Slot 1: one delivery worker's loop; returns when the server stops or
    // the framework wants fewer helpers.
    void RunHelper(int threadNumber) override;
    // One turn of the loop: takes the next due message from "fastq", else
    // (within SlowQueueLimit) from "slowq", runs one pass over it with relay
    // and removes it, releases it or moves it to "slowq". kTurnIdle when
    // nothing was taken. Any thread of a worker (tests call it directly).
    int deliverNext(CRelayDelivery& relay);
    // One delivery pass over a message the caller holds locked: expiry, the
    // local recipients, then the relay pass (which ends in Bounce). 0 when
    // nothing is left to do with the message; other values keep it spooled.
    int DeliverLocal(CQueuedMessage* message, CRelayDelivery& relay);
    // 1 when a message of size bytes would exceed the user's "MailQuota"
    // (in MiB; missing, 0 or negative: no quota), else 0.
    int OverQuota(long size, const char* user);
    // How many delivery workers may work on "slowq" at once with that many
    // wanted helpers: a quarter (truncated), at least 2.
    static int SlowQueueLimit(int helpers);
    // Status failed, notify flag 1, the reason; a non-empty text replaces the
    // status text. A null recipient is ignored.
    static void failRecipient(QueuedRecipient* recipient, int reason);
    static void failRecipient(QueuedRecipient* recipient, int reason, const char* text);

    // A relay object joined to this server (records, own host name, stop
    // flag, reply time-out, Bounce as its last step). The caller owns it;
    // it must not outlive the server.
    std::unique_ptr<CRelayDelivery> NewRelay();
    // Seconds a relay object waits for each reply line of a next hop, for
    // relay objects made from now on (tests shorten it); values < 1 are
    // ignored.
    void SetRelayReplyTimeout(int seconds);

    // ---- Scanning of queued messages (gateway/message_scan.cpp)
    // What ScanMessage tells the delivery worker.
    enum ScanOutcome : int {
        kScanDeliver = 0,  // scanned (or scanning is off): deliver now
        kScanDefer = 1,    // not scanned: keep it in "fastq" and scan it again later
    };
    // The scanner holder and the quarantine forwarder the scans use
    // (borrowed; either may be null). Set by start-up before Start.
    void SetScanner(CScannerManager* scanner, CQuarantineForwarder* forwarder);
    // Scans a new message the caller holds locked when "ZELORMRazoVidezScan"
    // is on: puts the repaired or cleaned body in place, writes one record
    // per finding and sends the virus notices. A message whose body the
    // scan removed as a whole has its pending recipients failed and its
    // body deleted, so the pass that follows returns it without the
    // original. kScanDefer when the scan could not run or its result could
    // not be put in place: the message must not be delivered unscanned.
    int ScanMessage(CQueuedMessage* message);
    // The action level of "ZELORMRazoVidezResponse1"/"...Response2": 0
    // report only, 1 repair, 3 repair else delete, 4 delete.
    int getScanAction();
    // What applyRepairs did with the scan's final file.
    enum RepairOutcome : int { kRepairInPlace = 0, kRepairFailed = 1, kRepairRemovedWhole = 2 };
    // Puts the scan's final file in place of the body (a new file in the
    // spool directory, synced and renamed over the body), then deletes the
    // final file; refreshes the body size. An empty final name: the body
    // was removed as a whole.
    int applyRepairs(CQueuedMessage* message, IScanResult* result);
    // One activity record per finding of the result.
    void recordInfections(CQueuedMessage* message, IScanResult* result);
    // The notices to the administrators and to the sender, as configured.
    void sendVirusNotices(CQueuedMessage* message, IScanResult* result);
    // Queues one notice of the findings with a virus name (none: nothing);
    // toSender picks the sender over the administrators. A notice that
    // cannot be written whole is dropped with its files (an error record).
    void sendVirusNotice(CQueuedMessage* message, IScanResult* result, bool toSender);

    // The bounce step and the notice step of a pass, for a message the
    // caller holds locked (gateway/bounce_step.h, gateway/delivery_notices.h).
    int Bounce(CQueuedMessage* message);
    int SendNotices(CQueuedMessage* message);
    // The sender address of generated mail: kGatewayUser "@" own host name.
    const char* GetGatewayAddress() const { return m_GatewayAddress.c_str(); }
    // Messages taken from "slowq" and not yet handed back (for tests).
    int GetRetriesInProgress();

    // Slot 2: one receiving session (gateway/smtp_session.h).
    void ProcessJob(CVornTCPSocket* connection, int threadNumber) override;

    // The session's view of the server.
    const char* GetOwnHostName() const { return m_OwnHostName.c_str(); }
    const char* GetSpoolDirectory() const { return m_SpoolDirectory.c_str(); }
    CVornListMembership* GetListMembership() const { return m_ListMembership; }
    CMessageQueue* GetFastQueue() const { return m_FastQueue; }
    CMessageQueue* GetSlowQueue() const { return m_SlowQueue; }
    CVornEvent& GetWakeEvent() { return m_WakeEvent; }
    int GetPort() const { return m_Port.load(); }
    bool IsRunning() const { return m_Running.load(); }
    // Whether the server takes mail now and, when it does not, the port it
    // tries and why in words: the reason of its last failed try (text 922
    // to 924, or the system's words), the held-back reason (HoldBack), or,
    // before start-up reached it, text 937 with the port the settings hold.
    // Any thread; a copy.
    struct ListenState {
        bool m_Listening = false;
        bool m_Retrying = false;  // the retry thread tries the port again
        int m_Port = 0;
        std::string m_Reason;  // empty while listening
    };
    ListenState GetListenState() const;
    // True once Stop began (or the framework stops): sessions end.
    bool SessionsMustEnd() { return m_SessionsEnd.load() || IsStopping(); }

    // Called by a session before it opens a transaction: while the delivery
    // workers are behind with new mail, waits until one takes a message (at
    // most the gate's delay). No wait when no worker runs.
    void WaitForInFlow();
    CInFlowGate& GetInFlowGate() { return m_InFlow; }

    // The session time-outs in seconds (tests shorten them); values < 1 are
    // ignored.
    void SetSessionTimeouts(int commandSeconds, int dataSeconds);
    int GetCommandTimeout() const { return m_CommandTimeout.load(); }
    int GetDataTimeout() const { return m_DataTimeout.load(); }

    // Tests: called on a delivery worker's thread each time it is about to
    // wait for the wake event. Set before Start.
    void SetIdleWaitHook(std::function<void()> hook) { m_IdleWaitHook = std::move(hook); }

private:
    // The delivery worker's relay objects in use, for Stop's Interrupt.
    void registerRelay(CRelayDelivery* relay);
    void unregisterRelay(CRelayDelivery* relay);
    // A message whose body the scan removed as a whole: its pending
    // recipients fail (reason 0, catalogue text 869), the envelope is
    // written, then the body is deleted.
    void closeRemovedMessage(CQueuedMessage* message);
    // Stores message for the local recipient r in the user's mailbox box
    // (lent by OpenMailbox; the caller gives it back) and settles r by the
    // mailbox's state, the user's content filter and "OnForbidden", and the
    // outcome of the store. body: the message's body, or null when it could
    // not be opened (reason 6).
    void storeLocally(CQueuedMessage* message, QueuedRecipient* r, const char* user,
                      const char* mailbox, CMailbox& box, CVornMailMessage* body);
    // Waits up to seconds of real time, less when Stop begins.
    void pauseUnlessStopping(int seconds);
    // Start's work. REQUIRES: m_StartLock held.
    bool startLocked();
    // After a try that did not listen on port: the reason in words for
    // GetListenState, and event 579 when the cause is new. REQUIRES:
    // m_StartLock held.
    void noteListenFailure(int port, const std::string& reason);
    // True once Stop began or HoldBack was called: no Start may run.
    bool startBarred();
    // The retry thread's body: a try every retry interval until the server
    // listens or Stop begins; then it says it has left.
    static unsigned retryThread(void* server);
    void retryLoop();

    std::string m_OwnHostName;
    CVornListMembership* m_ListMembership;
    CMessageQueue* m_FastQueue;
    CMessageQueue* m_SlowQueue;
    int m_IncomingWorkers = kDefaultWorkers;
    int m_OutgoingWorkers = kDefaultWorkers;
    int m_RetriesInProgress = 0;
    std::string m_SpoolDirectory;
    CVornRWLock m_CountsLock;
    CVornMessageCatalog m_Catalog;
    CVornEvent m_WakeEvent;
    // Counts new mail in and out of "fastq" and holds sessions back while
    // the workers are behind.
    CInFlowGate m_InFlow;
    std::atomic<int> m_Port{kDefaultPort};
    std::atomic<bool> m_Running{false};

    // Listening (see the manual above). One Start at a time.
    std::mutex m_StartLock;
    // Guards m_ListenReason: why the last try did not listen, or why the
    // server is held back; empty before the first try and while listening.
    mutable std::mutex m_StateLock;
    std::string m_ListenReason;
    // Under m_StartLock: the cause last logged as 579 (empty once the
    // server listens) and the held-back reason's text number (0: none).
    std::string m_ReportedReason;
    int m_HeldBackText = 0;
    std::atomic<int> m_RetryMilliseconds{kRetrySeconds * 1000};
    std::function<void()> m_RetryHook;
    // Under m_SessionsLock: the retry thread runs; m_RetryLeft is notified
    // when it has left the object.
    bool m_RetryRunning = false;
    std::condition_variable m_RetryLeft;

    std::function<void()> m_IdleWaitHook;
    std::atomic<bool> m_SessionsEnd{false};
    std::atomic<int> m_CommandTimeout{kCommandTimeoutSeconds};
    std::atomic<int> m_DataTimeout{kDataTimeoutSeconds};
    // Sessions in progress, so that Stop can wait for their 421 (mutable:
    // GetListenState reads m_RetryRunning under it).
    mutable std::mutex m_SessionsLock;
    std::condition_variable m_SessionsDone;
    std::condition_variable m_StopBegan;  // with m_SessionsLock, for pauses
    int m_ActiveSessions = 0;
    bool m_Stopped = false;

    // Joined steps of a delivery pass (made at construction, with the fast
    // queue; null without one).
    std::string m_GatewayAddress;
    std::unique_ptr<CDeliveryNotices> m_Notices;
    std::unique_ptr<CBounceStep> m_BounceStep;
    std::atomic<int> m_RelayReplyTimeout{0};  // 0: the relay's own default
    // Relay objects of running workers (under m_RelaysLock).
    std::mutex m_RelaysLock;
    std::vector<CRelayDelivery*> m_Relays;

    // Scanning (borrowed; set before Start).
    CScannerManager* m_Scanner = nullptr;
    CQuarantineForwarder* m_Forwarder = nullptr;
};
