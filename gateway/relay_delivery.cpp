// Relay delivery: the SMTP client side of the gateway.
//
//   CRelayDelivery::DeliverRemote     one relay pass per destination until no
//                                     eligible remote recipient is left
//   CRelayDelivery::findRoute         relay route, smart host or mail exchangers
//   CRelayDelivery::connectRoute      first host and address that connects
//   CRelayDelivery::startTransaction  greeting, HELO, MAIL, first RCPT
//   CRelayDelivery::sendRecipient     a further RCPT
//   CRelayDelivery::sendData          DATA, body, ".", QUIT; settles the batch
//   CRelayDelivery::readReply         one bounded reply
//   CRelayDelivery::failRecipient     marks a recipient failed
//
// Inside findRoute: ChooseNextHop (route, smart host or the domain),
// NextHopUsable (the settings checks), IsLoopbackName, lookupExchangers.
//
// Bad input: an unparsable recipient address fails with reason 3; a reply
// that is missing, late, over its bounds or not classed "2"/"3"/"5" is a
// temporary failure; a body that cannot be read defers the batch; a stored
// next hop or port that no connection could use defers the destination,
// with a warning event naming the setting. Every deferral record carries
// its reason. Nothing here throws: library exceptions while connecting
// count as a failed host.
#include "gateway/relay_delivery.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "config/setting_checks.h"
#include "core/clock.h"
#include "core/copy_count.h"
#include "core/vorn_exception.h"
#include "gateway/pipeline_records.h"
#include "gateway/relay_routes.h"
#include "net/dns_lookup.h"
#include "net/mail_address.h"
#include "net/mail_message.h"

namespace {

constexpr const char* kDefaultPort = "25";
constexpr const char* kLoopbackAddress = "127.0.0.1";

// A reply line is read in calls of at most this long, so that a stop is seen
// within about a second even while a peer trickles.
constexpr int kReplySliceMs = 1000;

// The body goes out in sends of about this many bytes.
constexpr size_t kBodyPiece = 64 * 1024;

// Texts of the peer go into records and status texts without their line end.
std::string Trimmed(const CVornString& reply) {
    CVornString copy(reply, CVornString::kUnlocked);
    std::string text(copy.CStr(), static_cast<size_t>(copy.Length()));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

std::string ToStd(const CVornString& s) {
    CVornString copy(s, CVornString::kUnlocked);
    return std::string(copy.CStr(), static_cast<size_t>(copy.Length()));
}

// A name sent in HELO holds no blank or control byte, so it cannot end the
// command or start another.
std::string CleanHost(const char* host) {
    std::string out;
    for (const char* p = host ? host : ""; *p; ++p)
        if (static_cast<unsigned char>(*p) > ' ' && *p != 0x7f)
            out += *p;
    return out.empty() ? "localhost" : out;
}

}  // namespace

CRelayDelivery::CRelayDelivery(CPipelineRecords& records, const char* ownHost)
    : m_Records(records), m_OwnHost(CleanHost(ownHost).c_str()) {}

CRelayDelivery::~CRelayDelivery() = default;

void CRelayDelivery::SetReplyTimeout(int seconds) {
    if (seconds >= 1)
        m_ReplyTimeout = seconds;
}

void CRelayDelivery::Interrupt() {
    m_Interrupted = true;
    std::lock_guard<std::mutex> guard(m_CurrentLock);
    if (m_Current)
        m_Current->ShutdownNow();
}

bool CRelayDelivery::Stopping() const {
    return m_Interrupted.load() || (m_StopFlag && m_StopFlag->load());
}

void CRelayDelivery::setCurrent(CVornTCPSocket* connection) {
    std::lock_guard<std::mutex> guard(m_CurrentLock);
    m_Current = connection;
    // An Interrupt that came just before this connection existed still ends it.
    if (m_Current && m_Interrupted.load())
        m_Current->ShutdownNow();
}

void CRelayDelivery::failRecipient(QueuedRecipient* recipient, int reason, const char* text) {
    if (!recipient)
        return;
    recipient->m_Status = kRecipientFailed;
    recipient->m_Notify = 1;
    recipient->m_Reason = reason;
    if (text && *text)
        CQueuedMessage::SetStatusText(*recipient, text);
}

void CRelayDelivery::deferRecipient(CQueuedMessage& message, QueuedRecipient* recipient,
                                    const char* text, time_t when) {
    m_Records.recordDeferred(&message, recipient->m_Address.c_str(), text);
    recipient->m_Attempts++;
    recipient->m_LastAttempt = when;
}

// ---- Route lookup

namespace {

// Where the hosts of a destination come from: a relay route's host, else
// the smart host, else the destination itself (its mail exchangers).
struct NextHop {
    std::string m_Target;
    std::string m_Port = kDefaultPort;
    bool m_LookupMx = true;  // false: the smart host, resolved when connecting
    // The settings that named the host and the port (null: none), for the
    // report of a value that cannot be used.
    const char* m_HostSetting = nullptr;
    const char* m_PortSetting = nullptr;
};

NextHop ChooseNextHop(const std::string& destination) {
    NextHop hop;
    hop.m_Target = destination;
    CRelayRoutingTable table;
    CRelayRoute route;
    if (table.Lookup(destination.c_str(), route)) {
        CVornString host, routePort;
        route.GetHost(host);
        route.GetPort(routePort);
        if (!host.IsEmpty()) {
            hop.m_Target = ToStd(host);
            hop.m_HostSetting = "RelayRouting";
            if (!routePort.IsEmpty()) {
                hop.m_Port = ToStd(routePort);
                hop.m_PortSetting = "RelayRouting";
            }
        }
        return hop;
    }
    CVornString relayHost;
    if (CVornConfigStore::GetSetting(nullptr, nullptr, "RelayHost", relayHost) != 0 ||
        relayHost.IsEmpty())
        return hop;
    hop.m_Target = ToStd(relayHost);
    hop.m_HostSetting = "RelayHost";
    hop.m_LookupMx = false;
    CVornString relayPort;
    if (CVornConfigStore::GetSetting(nullptr, nullptr, "RelayHostPort", relayPort) == 0 &&
        !relayPort.IsEmpty()) {
        hop.m_Port = ToStd(relayPort);
        hop.m_PortSetting = "RelayHostPort";
    }
    return hop;
}

// A next hop that no connection could reach (a port of "25x", a host of
// "bad host!") is not tried: the mail waits, and the report says which
// setting to mend instead of a failed connection every pass. *why := the
// report's text when false.
bool NextHopUsable(const NextHop& hop, std::string* why) {
    if (hop.m_HostSetting != nullptr && !IsHostOrAddress(hop.m_Target, true)) {
        ReportUnusableSetting(hop.m_HostSetting, hop.m_Target, false, why);
        return false;
    }
    if (hop.m_PortSetting != nullptr && !IsSettingPort(hop.m_Port)) {
        ReportUnusableSetting(hop.m_PortSetting, hop.m_Port, true, why);
        return false;
    }
    return true;
}

std::string WithoutBrackets(const std::string& target) {
    if (target.empty() || target[0] != '[')
        return target;
    std::string bare;
    for (char c : target)
        if (c != '[' && c != ']')
            bare += c;
    return bare;
}

// "localhost" and the names under it are the loopback address (RFC 6761),
// in any case and with or without the root dot. The resolver asks only the
// name servers, which need not know them.
bool IsLoopbackName(std::string name) {
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    constexpr const char* kLoopbackName = "localhost";
    const size_t length = strlen(kLoopbackName);
    if (name.size() < length || strcasecmp(name.c_str() + name.size() - length, kLoopbackName) != 0)
        return false;
    return name.size() == length || name[name.size() - length - 1] == '.';
}

void AddHost(CVornList<CVornHostAddress>& hosts, CVornHostAddress host, const CVornString& port) {
    host.SetPort(port);
    hosts.AddTail(host);
}

}  // namespace

std::string CRelayDelivery::reasonText(const char* format, const std::string& name) {
    // Without its text (a catalogue older than the program) the reason
    // still names what it concerns.
    if (format == nullptr || *format == '\0')
        return name;
    CVornString text(CVornString::kUnlocked);
    text.Format(format, name.c_str());
    return text.CStr() != nullptr ? text.CStr() : name;
}

int CRelayDelivery::findRoute(CVornList<CVornHostAddress>& hosts, CVornString& destination) {
    m_RouteProblem.clear();
    hosts.RemoveAll();
    const NextHop hop = ChooseNextHop(ToStd(destination));
    if (!NextHopUsable(hop, &m_RouteProblem))
        return kRouteTemporary;
    const std::string target = WithoutBrackets(hop.m_Target);
    destination.Assign(target.c_str());
    const CVornString port(hop.m_Port.c_str(), CVornString::kUnlocked);

    // A name the administrator gave for the loopback host is used without
    // a query; a recipient's domain is looked up as it stands.
    const bool loopback = hop.m_HostSetting != nullptr && IsLoopbackName(target);
    const CVornString loopbackAddress(kLoopbackAddress, CVornString::kUnlocked);
    int address = 0;
    if (ParseDottedQuad(loopback ? loopbackAddress : destination, &address)) {
        AddHost(hosts, CVornHostAddress(static_cast<uint32_t>(address), 0), port);
        return kRouteFound;
    }
    if (!hop.m_LookupMx) {
        AddHost(hosts, CVornHostAddress(target.c_str(), 0), port);
        return kRouteFound;
    }
    return lookupExchangers(hosts, destination, port);
}

int CRelayDelivery::lookupExchangers(CVornList<CVornHostAddress>& hosts, const CVornString& domain,
                                     const CVornString& port) {
    // DnsLookupMX empties the list only when MX records exist; a marker left
    // in it tells "no MX records" (use the address records) from "MX records
    // but none of the exchangers resolves" (wait: the exchangers may resolve
    // later, and the domain's own address is not meant to take its mail).
    CVornList<CVornHostAddress> found;
    found.AddTail(CVornHostAddress("", 0));
    const int result = DnsLookupMX(domain, true, found);
    if (result == kDnsFound) {
        CVornLockGuard guard(found.m_Lock);
        for (auto* node = found.m_Head; node; node = node->m_Next)
            AddHost(hosts, node->m_Element, port);
        return kRouteFound;
    }
    const std::string name = ToStd(domain);
    if (result == kDnsFailed) {
        m_RouteProblem = reasonText(m_Catalog.GetText(kMsgExchangersNotAnswered), name);
        return kRouteTemporary;
    }
    bool mxRecordsExist;
    {
        CVornLockGuard guard(found.m_Lock);
        mxRecordsExist = found.m_Count == 0;
    }
    if (result == kDnsNotFound && mxRecordsExist) {
        m_RouteProblem = reasonText(m_Catalog.GetText(kMsgExchangersWithoutAddress), name);
        return kRouteTemporary;
    }
    CVornHostAddress host;
    const int aResult = DnsLookupA(domain, true, host);
    if (aResult == kDnsFound) {
        AddHost(hosts, host, port);
        return kRouteFound;
    }
    m_RouteProblem =
        reasonText(m_Catalog.GetText(aResult == kDnsFailed      ? kMsgAddressNotAnswered
                                     : aResult == kDnsCnameLoop ? kMsgAliasLoop
                                                                : kMsgNoSuchDestination),
                   name);
    return aResult;
}

// ---- Connecting

std::unique_ptr<CVornTCPSocket> CRelayDelivery::connectRoute(CVornList<CVornHostAddress>& hosts) {
    m_ConnectProblem.clear();
    // Each address on its own, so that a stop is seen between two of them.
    std::vector<CVornHostAddress> targets;
    std::string lookupProblem;
    {
        CVornLockGuard guard(hosts.m_Lock);
        for (auto* node = hosts.m_Head; node; node = node->m_Next) {
            CVornHostAddress entry = node->m_Element;
            unsigned short port = entry.GetPort();
            if (entry.GetAddressCount() == 0) {
                // A name (the smart host): the lookup the connection would
                // make, made here so that a failed lookup is told apart
                // from a refused connection.
                CVornString name;
                entry.GetName(name);
                int found = Stopping() ? kDnsFailed : DnsLookupA(name, false, entry);
                if (found != kDnsFound || entry.GetAddressCount() == 0) {
                    lookupProblem = reasonText(
                        m_Catalog.GetText(found == kDnsNotFound ? kMsgNextHopWithoutAddress
                                                                : kMsgAddressNotAnswered),
                        ToStd(name));
                    continue;
                }
            }
            CVornHostAddressList addresses;
            if (!entry.GetAddresses(addresses))
                continue;
            CVornLockGuard addressGuard(addresses.m_Lock);
            for (auto* a = addresses.m_Head; a; a = a->m_Next)
                targets.emplace_back(a->m_Element.GetAddress(), port);
        }
    }
    if (targets.empty())
        m_ConnectProblem = lookupProblem;
    for (CVornHostAddress& target : targets) {
        if (Stopping())
            return nullptr;
        std::unique_ptr<CVornTCPSocket> socket;
        try {
            socket = std::make_unique<CVornTCPSocket>(target);
            setCurrent(socket.get());
            bool connected = socket->Connect();
            setCurrent(nullptr);
            if (connected && !Stopping())
                return socket;
        } catch (const CVornException&) {
            setCurrent(nullptr);
        } catch (const std::bad_alloc&) {
            setCurrent(nullptr);
        }
    }
    return nullptr;
}

// ---- Replies and commands

int CRelayDelivery::readReply(CVornTCPSocket& connection, CVornString& reply) {
    reply.Clear();
    std::string gathered;
    for (int lines = 0; lines < kMaxReplyLines; ++lines) {
        std::string line;
        // A deadline, not a count of empty waits: a peer that trickles a
        // byte a second must not hold the worker past the time-out.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_ReplyTimeout);
        for (;;) {
            if (Stopping())
                return -1;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0)
                return 0;
            // Whole lines from the socket's buffer, each call limited to a
            // second (and to the deadline) even while bytes keep coming, so
            // that a stop is seen while a slow peer keeps us waiting. Cut at
            // LF and judged here: a CR LF split between two calls still
            // ends the line, a bare LF does not.
            CVornString piece(CVornString::kUnlocked);
            int limitMs = left < kReplySliceMs ? static_cast<int>(left) : kReplySliceMs;
            if (connection.ReadUntil(piece, "\n", 1, limitMs) < 0)
                return -1;
            line.append(piece.CStr(), static_cast<size_t>(piece.Length()));
            if (gathered.size() + line.size() > static_cast<size_t>(kMaxReplyLength))
                return -1;
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
                break;
            if (connection.IsEOF())
                return 0;
        }
        gathered += line;
        if (!(line.size() >= 4 && line[3] == '-')) {
            reply.Assign(gathered.data(), static_cast<int>(gathered.size()));
            return static_cast<int>(gathered.size());
        }
        while (!gathered.empty() && (gathered.back() == '\r' || gathered.back() == '\n'))
            gathered.pop_back();
        gathered += ' ';
    }
    return -1;
}

bool CRelayDelivery::sendCommand(CVornTCPSocket& connection, const char* command) {
    int length = static_cast<int>(strlen(command));
    return !Stopping() && connection.Write(command, length) == length;
}

char CRelayDelivery::exchange(CVornTCPSocket& connection, const char* command) {
    m_LastReply.Clear();
    if (command && !sendCommand(connection, command))
        return 0;
    CVornString reply(CVornString::kUnlocked);
    if (readReply(connection, reply) <= 0)
        return 0;
    m_LastReply.Assign(Trimmed(reply).c_str());
    return reply.CharAt(0);
}

std::string CRelayDelivery::textOf(int number) {
    const char* text = m_Catalog.GetText(number);
    return text != nullptr ? text : "";
}

std::string CRelayDelivery::noAnswerText() {
    return textOf(Stopping() ? kMsgStopping : kMsgNoAnswer);
}

std::string CRelayDelivery::replyOrReason(const std::string& reply) {
    return reply.empty() ? noAnswerText() : reply;
}

// ---- The transaction

int CRelayDelivery::startTransaction(CVornTCPSocket& connection, QueuedRecipient* recipient,
                                     const char* address, CQueuedMessage& message, int reason) {
    m_SessionRefused = false;
    const char* sender = message.GetSender() ? message.GetSender() : "";
    std::string hello = "HELO " + ToStd(m_OwnHost) + "\r\n";
    std::string mail = std::string("MAIL From:<") + sender + ">\r\n";
    std::string rcpt = std::string("RCPT To:<") + address + ">\r\n";
    const char* steps[] = {nullptr, hello.c_str(), mail.c_str(), rcpt.c_str()};
    int failedStep = -1;
    char cls = 0;
    for (int step = 0; step < 4; ++step) {
        cls = exchange(connection, steps[step]);
        if (cls != '2' && cls != '3') {
            failedStep = step;
            break;
        }
    }
    if (failedStep < 0)
        return 0;
    std::string reply = ToStd(m_LastReply);
    if (cls == '5') {
        if (failedStep < 3)
            failRecipient(recipient, reason, reply.c_str());
        else
            failRecipient(recipient, kReasonRemoteRecipientRefused, reply.c_str());
    }
    deferRecipient(message, recipient, replyOrReason(reply).c_str(), Now());
    if (failedStep < 3) {
        m_SessionRefused = cls == '5';
        return -1;
    }
    return 1;
}

int CRelayDelivery::sendRecipient(CVornTCPSocket& connection, QueuedRecipient* recipient,
                                  const char* address, CQueuedMessage& message) {
    std::string rcpt = std::string("RCPT To:<") + address + ">\r\n";
    char cls = exchange(connection, rcpt.c_str());
    if (cls == '2' || cls == '3')
        return 0;
    std::string reply = ToStd(m_LastReply);
    if (cls == '5')
        failRecipient(recipient, kReasonRemoteRecipientRefused, reply.c_str());
    deferRecipient(message, recipient, replyOrReason(reply).c_str(), Now());
    return cls == '5' || cls == 0 ? 2 : 1;
}

int CRelayDelivery::sendBody(CVornTCPSocket& connection, CQueuedMessage& message) {
    copycount::CopyStageScope stage(copycount::kRelay);
    // Unbounded: the spooled body is the whole file; a body line that looks
    // like a mailbox separator must not end it early.
    std::unique_ptr<CVornMailMessage> body(
        message.OpenBodyForRead(CVornMailMessage::kUnbounded, CVornMailMessage::kModeRead));
    if (!body)
        return kMsgBodyNotRead;
    // The body is read in blocks of kBodyPiece bytes straight into one
    // buffer and copied once into the bytes sent, adding a dot where a line
    // starts with one and a CR where a line ends in LF alone; a send per
    // line would cost a system call per line. Only a byte that starts a line
    // may need a dot, and only an LF its CR (the CR may end the block
    // before).
    bool atLineStart = true;
    bool pendingCr = false;  // the byte before was a CR
    std::string out;
    out.reserve(kBodyPiece + kBodyPiece / 2);
    auto send = [&]() {
        size_t sent = 0;
        while (sent < out.size()) {
            int length = static_cast<int>(std::min(kBodyPiece, out.size() - sent));
            if (connection.Write(out.data() + sent, length) != length)
                return false;
            sent += static_cast<size_t>(length);
        }
        out.clear();
        return true;
    };
    // Appends bytes to out, line ends and dots made right.
    auto convert = [&](const char* bytes, size_t count) {
        const char* p = bytes;
        const char* end = bytes + count;
        while (p < end) {
            if (atLineStart && *p == '.')
                out += '.';
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
            if (lf == nullptr) {
                out.append(p, end - p);
                copycount::CountCopy(copycount::kUser, end - p);
                pendingCr = end[-1] == '\r';
                atLineStart = false;
                break;
            }
            out.append(p, lf - p);
            copycount::CountCopy(copycount::kUser, lf - p + 1);
            bool hasCr = lf > p ? lf[-1] == '\r' : pendingCr;
            if (!hasCr)
                out += '\r';
            out += '\n';
            atLineStart = true;
            pendingCr = false;
            p = lf + 1;
        }
    };
    // The first line through ReadLine, which leaves out a mailbox separator
    // at the start of the file; the rest in blocks.
    {
        CVornString first(CVornString::kUnlocked);
        int got = body->ReadLine(first);
        if (got < 0)
            return kMsgBodyNotRead;
        convert(first.CStr(), static_cast<size_t>(got));
    }
    std::unique_ptr<char[]> block(new char[kBodyPiece]);
    for (;;) {
        int got = body->Read(block.get(), static_cast<int>(kBodyPiece));
        if (got < 0)
            return kMsgBodyNotRead;
        if (got == 0)
            break;
        convert(block.get(), static_cast<size_t>(got));
        if (out.size() >= kBodyPiece && !send())
            return kMsgNoAnswer;
    }
    if (!atLineStart)
        out += pendingCr ? "\n" : "\r\n";
    if (!send())
        return kMsgNoAnswer;
    body->Close();
    return 0;
}

void CRelayDelivery::sendData(CVornTCPSocket& connection, bool recipientAccepted,
                              QueuedRecipient** batch, int capacity, CQueuedMessage& message,
                              const char* destination) {
    enum { kDelivered, kRefused, kError } outcome = kError;
    std::string reply;
    // Why the batch waits when it does: the last reply, or what failed.
    std::string why;
    if (recipientAccepted) {
        char cls = exchange(connection, "DATA\r\n");
        reply = ToStd(m_LastReply);
        why = replyOrReason(reply);
        if (cls == '5') {
            outcome = kRefused;
        } else if (cls == '2' || cls == '3') {
            const int failed = sendBody(connection, message);
            if (failed == kMsgBodyNotRead) {
                why = textOf(kMsgBodyNotRead);
            } else if (failed != 0) {
                why = noAnswerText();
            } else {
                cls = exchange(connection, ".\r\n");
                reply = ToStd(m_LastReply);
                why = replyOrReason(reply);
                outcome = cls == '2' ? kDelivered : cls == '5' ? kRefused : kError;
            }
        }
        if (outcome != kError)
            exchange(connection, "QUIT\r\n");
    }
    if (!recipientAccepted)
        exchange(connection, "QUIT\r\n");
    time_t now = Now();
    for (int i = 0; i < capacity && batch[i]; ++i) {
        QueuedRecipient* recipient = batch[i];
        if (outcome == kDelivered) {
            m_Records.recordRelayDelivery(&message, recipient->m_Address.c_str(), reply.c_str(),
                                          destination);
            recipient->m_Status = kRecipientDone;
            recipient->m_Notify = 0;
        } else if (outcome == kRefused) {
            if (recipient->m_StatusText.empty())
                failRecipient(recipient, kReasonNone, reply.c_str());
            else
                failRecipient(recipient, recipient->m_Reason);
        } else {
            deferRecipient(message, recipient, why.c_str(), now);
        }
    }
}

// ---- The relay pass

// What one pass knows of the destination it serves: the pass takes the
// first destination it meets and, of every later recipient, only those of
// the same destination; the rest wait for the next pass.
struct CRelayDelivery::RelayPass {
    time_t m_Time = Now();
    bool m_HaveDestination = false;  // an empty destination is a destination too
    std::string m_Destination;
    std::string m_UsedDestination;   // the host findRoute named, for the records
    QueuedRecipient* m_Batch[kBatchCapacity + 1] = {};
    int m_BatchCount = 0;
    bool m_Accepted = false;
    std::unique_ptr<CVornTCPSocket> m_Connection;
    bool m_Open = false;
    bool m_Temporary = false;
    bool m_Permanent = false;
    std::string m_FailText;   // the reply that ended the session, for the rest
    std::string m_DeferText;  // why the rest of the destination waits
};

bool CRelayDelivery::connectPass(RelayPass& pass, CQueuedMessage& message,
                                 QueuedRecipient* first) {
    // What earlier destinations settled is on disk before this one's
    // look-up and connection, which can take minutes: a crash meanwhile
    // must not deliver to them again.
    (void)message.FlushEnvelope();
    CVornList<CVornHostAddress> hosts;
    CVornString target(pass.m_Destination.c_str());
    int found = Stopping() ? kRouteTemporary : findRoute(hosts, target);
    bool empty;
    {
        CVornLockGuard guard(hosts.m_Lock);
        empty = hosts.m_Count == 0;
    }
    if (found == kRouteTemporary || (found == kRouteFound && empty))
        pass.m_Temporary = true;
    else if (found != kRouteFound)
        pass.m_Permanent = true;
    if (pass.m_Permanent)
        failRecipient(first, kReasonNoRoute);
    if (pass.m_Temporary || pass.m_Permanent) {
        // A list found empty has no lookup to blame; a stop has no route.
        pass.m_DeferText = Stopping() ? noAnswerText() : m_RouteProblem;
        if (pass.m_DeferText.empty())
            pass.m_DeferText = reasonText(m_Catalog.GetText(kMsgExchangersWithoutAddress),
                                          pass.m_Destination);
        deferRecipient(message, first, pass.m_DeferText.c_str(), pass.m_Time);
        return false;
    }
    std::string used = ToStd(target);
    pass.m_Connection = connectRoute(hosts);
    if (!pass.m_Connection) {
        pass.m_Temporary = true;
        m_Records.recordRelayConnectFailed(used.c_str());
        pass.m_DeferText = Stopping()                  ? noAnswerText()
                           : !m_ConnectProblem.empty() ? m_ConnectProblem
                                                       : textOf(kMsgConnectFailed);
        deferRecipient(message, first, pass.m_DeferText.c_str(), pass.m_Time);
        return false;
    }
    setCurrent(pass.m_Connection.get());
    pass.m_Open = true;
    pass.m_UsedDestination = used;
    m_Records.recordRelayConnect(used.c_str());
    return true;
}

void CRelayDelivery::startEnvelope(RelayPass& pass, CQueuedMessage& message,
                                   QueuedRecipient* first, const char* address) {
    int started = startTransaction(*pass.m_Connection, first, address, message, kReasonNone);
    if (started == 0) {
        pass.m_Batch[pass.m_BatchCount++] = first;
        pass.m_Accepted = true;
    } else if (started < 0) {
        // The whole session failed: the rest of this destination's
        // recipients share its fate in this pass.
        pass.m_FailText = ToStd(m_LastReply);
        pass.m_DeferText = replyOrReason(pass.m_FailText);
        if (m_SessionRefused)
            pass.m_Permanent = true;
        else
            pass.m_Temporary = true;
        closeSession(pass);
    }
}

void CRelayDelivery::addToEnvelope(RelayPass& pass, CQueuedMessage& message,
                                   QueuedRecipient* recipient, const char* address) {
    if (pass.m_Permanent) {
        if (pass.m_FailText.empty())
            failRecipient(recipient, kReasonNoRoute);
        else
            failRecipient(recipient, kReasonNone, pass.m_FailText.c_str());
        if (!pass.m_FailText.empty())
            deferRecipient(message, recipient, pass.m_FailText.c_str(), pass.m_Time);
    } else if (!pass.m_Connection || pass.m_Temporary) {
        deferRecipient(message, recipient, pass.m_DeferText.c_str(), pass.m_Time);
    } else if (sendRecipient(*pass.m_Connection, recipient, address, message) == 0) {
        pass.m_Batch[pass.m_BatchCount++] = recipient;
        pass.m_Accepted = true;
    }
}

void CRelayDelivery::sendPassData(RelayPass& pass, CQueuedMessage& message) {
    if (!pass.m_Open || !pass.m_Connection)
        return;
    sendData(*pass.m_Connection, pass.m_Accepted, pass.m_Batch, kBatchCapacity, message,
             pass.m_UsedDestination.c_str());
    closeSession(pass);
}

void CRelayDelivery::closeSession(RelayPass& pass) {
    m_Records.recordRelayDisconnect(pass.m_UsedDestination.c_str());
    setCurrent(nullptr);
    pass.m_Connection->Close();
    pass.m_Connection.reset();
    pass.m_Open = false;
}

int CRelayDelivery::settle(CQueuedMessage& message) {
    if (m_Bounce)
        return m_Bounce(message);
    int left = 0;
    for (QueuedRecipient* r = message.GetRecipients(); r; r = r->m_Next)
        if (r->m_Status == kRecipientPending || r->m_Status == kRecipientFailed)
            ++left;
    return left;
}

int CRelayDelivery::DeliverRemote(CQueuedMessage& message) {
    bool again = true;
    while (again) {
        again = false;
        bool changed = false;
        RelayPass pass;
        for (QueuedRecipient* r = message.GetRecipients(); r; r = r->m_Next) {
            if (r->m_Status != kRecipientPending || pass.m_BatchCount >= kBatchCapacity ||
                pass.m_Time - r->m_LastAttempt < kRetryInterval)
                continue;
            changed = true;
            CVornMailAddress address;
            int parsed = address.Set(r->m_Address.c_str());
            if (parsed < 0) {
                // Out of memory: give up the pass. The connection is
                // forgotten before it goes, so an Interrupt from another
                // thread never reaches a closed socket.
                if (pass.m_Connection) {
                    setCurrent(nullptr);
                    pass.m_Connection->Close();
                }
                return 1;
            }
            if (parsed > 0) {
                failRecipient(r, kReasonBadAddress);
                continue;
            }
            const char* routeForm = address.Get(CVornMailAddress::kFormRoute);
            const char* fromForm = address.Get(CVornMailAddress::kFormCanonical);
            if (!routeForm || !fromForm || !strchr(routeForm, '!'))
                continue;
            std::string destination(routeForm, strchr(routeForm, '!') - routeForm);
            again = true;

            if (!pass.m_HaveDestination) {
                pass.m_HaveDestination = true;
                pass.m_Destination = destination;
                if (connectPass(pass, message, r))
                    startEnvelope(pass, message, r, fromForm);
            } else if (strcasecmp(pass.m_Destination.c_str(), destination.c_str()) == 0) {
                addToEnvelope(pass, message, r, fromForm);
            }
        }
        sendPassData(pass, message);
        if (changed)
            message.WriteEnvelope();
    }
    return settle(message);
}
