// CRelayDelivery: the relay pass of a delivery worker. It sends the pending
// remote recipients of one spooled message to their next hop over SMTP:
// groups them by destination (the first hop of the routing form), finds the
// hosts of a destination (relay route, smart host "RelayHost"/"RelayHostPort",
// or the domain's mail exchangers through the library's resolver), connects,
// runs one SMTP transaction per destination with at most 100 recipients, and
// records the outcome of every recipient in the envelope.
//
// The SMTP server object owns one per delivery worker and calls:
//   DeliverRemote     the whole relay pass; ends in the bounce step
//   findRoute         the hosts to try for a destination
//   connectRoute      the first host that accepts a connection
//   startTransaction  greeting, HELO, MAIL and the first RCPT
//   sendRecipient     one further RCPT
//   sendData          DATA, the body, the end mark, QUIT; settles the batch
//   readReply         one complete (possibly multi-line) reply
//   failRecipient     status failed, notify 1, a reason and an optional text
//
// Bounds and shutdown: a reply may hold at most kMaxReplyLength bytes and
// kMaxReplyLines lines (more is a failed read: a temporary failure); each
// reply line must arrive within the reply time-out (300 s) however its bytes
// trickle in, read in calls of at most a second so that a set stop flag or
// Interrupt ends the wait within about a second. Every address is connected
// to on its own, with the stop flag looked at between addresses; Interrupt
// also shuts down a connection being made.
//
// Next hops: "localhost" and the names under it (any case, with or
// without the root dot), given as "RelayHost" or as a route's host, are the
// loopback address 127.0.0.1, used without a query. A name with its root
// dot is the same name (the resolver takes it as absolute).
//
// Every deferral record says why the recipient waits (field 110): the next
// hop's reply, or a catalogue text naming the failed lookup, the setting
// that cannot be used, the connection that failed, the missing answer.
//
// Lines relayed onward always end with CR LF (a bare LF gets its CR, a last
// line without an end gets one); a line that begins with "." gets one more.
// The body goes out in sends of 64 KiB, not one per line.
//
// Threads: an object serves one delivery worker; only Interrupt may be called
// from another thread. Records go to the CPipelineRecords given, which must
// outlive the object.
#pragma once

#include <time.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/host_address.h"
#include "core/message_catalog.h"
#include "core/vorn_list.h"
#include "core/vorn_string.h"
#include "gateway/queued_message.h"
#include "net/tcp_socket.h"

class CPipelineRecords;

// Recipient reason set when the remote server refused the recipient itself.
constexpr int kReasonRemoteRecipientRefused = 2;

// Results of findRoute.
enum : int {
    kRouteFound = 0,
    kRoutePermanent = 1,  // the destination does not resolve
    kRouteTemporary = 2,  // the lookup failed, or mail exchangers exist but none resolves
    kRouteCnameLoop = 3,  // permanent as well
};

class CRelayDelivery {
public:
    static constexpr int kBatchCapacity = 100;
    static constexpr time_t kRetryInterval = 300;
    static constexpr int kDefaultReplyTimeout = 300;
    static constexpr int kMaxReplyLength = 16 * 1024;
    static constexpr int kMaxReplyLines = 100;
    // Catalogue texts of deferral records: why the recipient waits (or, for
    // kMsgNoSuchDestination, why it failed). Those with a "%s" take the name
    // that was looked up.
    static constexpr int kMsgConnectFailed = 380;              // no host accepted a connection
    static constexpr int kMsgExchangersNotAnswered = 926;      // MX: no usable reply
    static constexpr int kMsgAddressNotAnswered = 927;         // A: no usable reply
    static constexpr int kMsgExchangersWithoutAddress = 928;   // MX records, none resolves
    static constexpr int kMsgNoSuchDestination = 929;          // neither MX nor A records
    static constexpr int kMsgAliasLoop = 930;                  // a CNAME chain too long
    static constexpr int kMsgNoAnswer = 931;                   // no reply, or connection lost
    static constexpr int kMsgNextHopWithoutAddress = 2000045;  // the smart host has no A
    static constexpr int kMsgStopping = 2000046;               // the service stops
    static constexpr int kMsgBodyNotRead = 2000047;            // the spooled body failed

    // records receives the activity records; ownHost is the name sent with
    // HELO (null counts as "localhost").
    CRelayDelivery(CPipelineRecords& records, const char* ownHost);
    virtual ~CRelayDelivery();
    CRelayDelivery(const CRelayDelivery&) = delete;
    CRelayDelivery& operator=(const CRelayDelivery&) = delete;

    // The bounce step that ends DeliverRemote (the server's SMTP::Bounce).
    // Without one, DeliverRemote returns the number of recipients that are
    // pending or failed.
    void SetBounce(std::function<int(CQueuedMessage&)> bounce) { m_Bounce = std::move(bounce); }
    // A flag that the service sets at shutdown (null: none). It must outlive
    // the object.
    void SetStopFlag(const std::atomic<bool>* stop) { m_StopFlag = stop; }
    // Seconds to wait for each reply line (values < 1 are ignored).
    void SetReplyTimeout(int seconds);
    // Any thread: stops the work of this object at once: the connection in
    // use (or being made) is shut down, and every later read, connect and
    // pass fails as temporary. Recipients stay pending.
    void Interrupt();
    bool Stopping() const;

    // The relay pass over the message's pending remote recipients (see the
    // top). Returns the bounce step's result, or 1 when the address parser
    // ran out of memory. REQUIRES: the caller holds the message lock.
    int DeliverRemote(CQueuedMessage& message);

    // hosts is replaced by the hosts to try, each with its port; destination
    // (in: a domain, possibly "[a.b.c.d]"; out: the host actually used).
    // kRouteFound, kRouteTemporary, or kRoutePermanent / kRouteCnameLoop.
    // A route's or the smart host's host or port that cannot be used
    // ("RelayHost", "RelayHostPort", "RelayRouting") is kRouteTemporary,
    // reported once per value (config/setting_checks.h), no host tried.
    // A loopback name as route host or smart host gives 127.0.0.1 without a
    // lookup. Any result but kRouteFound leaves RouteProblem() saying why.
    int findRoute(CVornList<CVornHostAddress>& hosts, CVornString& destination);

    // The first entry (and, in it, the first address) that accepts a TCP
    // connection, or null. An entry holding only a name (the smart host) is
    // looked up here; when no entry had an address to try, ConnectProblem()
    // says why. The caller owns the result.
    std::unique_ptr<CVornTCPSocket> connectRoute(CVornList<CVornHostAddress>& hosts);

    // Reads the greeting and sends HELO, MAIL and the first RCPT for
    // recipient (address = its From form). 0 when MAIL and RCPT were
    // accepted; negative when the session failed (then SessionRefused() says
    // whether it was a refusal); positive when only the recipient failed.
    int startTransaction(CVornTCPSocket& connection, QueuedRecipient* recipient,
                         const char* address, CQueuedMessage& message, int reason);
    // One further RCPT: 0 accepted, 1 temporary failure, 2 refused or no reply.
    int sendRecipient(CVornTCPSocket& connection, QueuedRecipient* recipient, const char* address,
                      CQueuedMessage& message);
    // DATA, the body, the end mark and QUIT; settles each recipient of the
    // batch (up to capacity, until the first null slot).
    void sendData(CVornTCPSocket& connection, bool recipientAccepted, QueuedRecipient** batch,
                  int capacity, CQueuedMessage& message, const char* destination);
    // One complete reply into reply (continuation lines joined by a blank);
    // its length, or 0 or less when a read failed, timed out, was stopped or
    // passed the bounds.
    int readReply(CVornTCPSocket& connection, CVornString& reply);

    // After a negative startTransaction: true when the server refused the
    // session (5xx), false when it failed for the moment; LastReply is the
    // reply (trimmed) that ended it.
    bool SessionRefused() const { return m_SessionRefused; }
    const CVornString& LastReply() const { return m_LastReply; }
    // After findRoute: why no host is to be tried (the stored setting that
    // could not be used, event 920 or 921, or the lookup that failed);
    // empty after kRouteFound.
    const std::string& RouteProblem() const { return m_RouteProblem; }
    // After a null connectRoute: why there was no address to try (the smart
    // host's lookup); empty when addresses were tried and refused.
    const std::string& ConnectProblem() const { return m_ConnectProblem; }

    // Status failed, notify flag 1, the reason; a non-empty text replaces
    // the status text. A null recipient is ignored.
    static void failRecipient(QueuedRecipient* recipient, int reason, const char* text = nullptr);

private:
    // Sends command; true when every byte went out.
    bool sendCommand(CVornTCPSocket& connection, const char* command);
    // Sends a command and reads its reply into m_LastReply (trimmed): the
    // reply's first character, or 0 when sending or reading failed.
    char exchange(CVornTCPSocket& connection, const char* command);
    // Sends the body: 0 sent, kMsgBodyNotRead when the spooled body could
    // not be read, kMsgNoAnswer when the connection failed.
    int sendBody(CVornTCPSocket& connection, CQueuedMessage& message);
    // The mail exchangers of domain (else its address) with port, for
    // findRoute; sets m_RouteProblem when it finds none.
    int lookupExchangers(CVornList<CVornHostAddress>& hosts, const CVornString& domain,
                         const CVornString& port);
    // format (a catalogue text with one "%s", may be null) filled with name.
    static std::string reasonText(const char* format, const std::string& name);
    // The catalogue's text number, empty when it has none.
    std::string textOf(int number);
    // Why a command got no reply: the connection failed, or the service stops.
    std::string noAnswerText();
    // reply, or when it is empty, why there was none.
    std::string replyOrReason(const std::string& reply);
    void deferRecipient(CQueuedMessage& message, QueuedRecipient* recipient, const char* text,
                        time_t when);
    void setCurrent(CVornTCPSocket* connection);

    // The steps of DeliverRemote, each on the state of one pass (defined in
    // the source).
    struct RelayPass;
    // Connect: for the first recipient of the pass's destination, writes
    // what earlier destinations settled, finds the route and connects. False
    // when there is no connection (first is then deferred, and failed too
    // when the destination has no route).
    bool connectPass(RelayPass& pass, CQueuedMessage& message, QueuedRecipient* first);
    // Envelope: MAIL and the first RCPT on the new connection (a session
    // that fails ends here for the whole destination); then each further
    // recipient of the destination, as the session's state decides.
    void startEnvelope(RelayPass& pass, CQueuedMessage& message, QueuedRecipient* first,
                       const char* address);
    void addToEnvelope(RelayPass& pass, CQueuedMessage& message, QueuedRecipient* recipient,
                       const char* address);
    // Data: sendData over a connection still open, then closeSession.
    void sendPassData(RelayPass& pass, CQueuedMessage& message);
    // Records the disconnection and closes the pass's connection.
    void closeSession(RelayPass& pass);
    // Settle: the bounce step's result, or without one the number of
    // recipients pending or failed.
    int settle(CQueuedMessage& message);

    CPipelineRecords& m_Records;
    CVornString m_OwnHost;
    std::function<int(CQueuedMessage&)> m_Bounce;
    const std::atomic<bool>* m_StopFlag = nullptr;
    std::atomic<bool> m_Interrupted{false};
    int m_ReplyTimeout = kDefaultReplyTimeout;
    bool m_SessionRefused = false;
    CVornString m_LastReply;
    // Base and product texts (the product's first).
    CProductMessageCatalog m_Catalog;
    // Why findRoute found no host, and why connectRoute had no address:
    // the text of the waiting recipients' deferral records.
    std::string m_RouteProblem;
    std::string m_ConnectProblem;
    // The connection in use, for Interrupt (under m_CurrentLock).
    std::mutex m_CurrentLock;
    CVornTCPSocket* m_Current = nullptr;
};
