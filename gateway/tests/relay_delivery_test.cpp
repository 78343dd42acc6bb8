#include "gateway/relay_delivery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/message_catalog.h"
#include "gateway/pipeline_records.h"
#include "gateway/queued_message.h"
#include "gateway/tests/support/activity_lines.h"
#include "gateway/tests/support/scripted_next_hop.h"
#include "gateway/tests/support/spool_fixture.h"
#include "gateway/tests/support/gateway_instance.h"
#include "net/tcp_socket.h"

namespace {

using relaytest::ScriptedNextHop;
using Step = ScriptedNextHop::Step;

// Works on a copy so CStr is never called on the const argument; the length comes from Length(),
// so the result is not cut short at a NUL byte.
std::string Str(const CVornString& s) {
    CVornString copy(s);
    return std::string(copy.CStr(), static_cast<size_t>(copy.Length()));
}

// Each test gets a fresh spool from SpoolTest and a relay that writes to m_Records and names
// itself "gw.test", the name expected after HELO.
class RelayDeliveryTest : public spooltest::SpoolTest {
protected:
    void SetUp() override {
        spooltest::SpoolTest::SetUp();
        // A short reply time-out keeps the failure cases quick; tests that time a wait or a stop
        // set their own value or build their own relay.
        m_Relay.SetReplyTimeout(2);
    }

    // With a smart host and no routes, every domain of the message goes to the scripted peer on
    // loopback.
    void UseSmartHost(int port) {
        WriteConfig({"RelayHost=127.0.0.1", "RelayHostPort=" + std::to_string(port)});
    }

    // A spooled message from s@a.org to the addresses (pending, never tried).
    std::unique_ptr<CQueuedMessage> NewMessage(const std::vector<std::string>& recipients,
                                               const std::string& body = "Subject: t\r\n\r\nhi\r\n",
                                               const char* sender = "s@a.org") {
        auto message = std::make_unique<CQueuedMessage>();
        EXPECT_EQ(0, message->Open(nullptr, m_Spool.c_str()));
        EXPECT_EQ(0, message->Lock());
        EXPECT_EQ(0, message->SetSender(sender));
        // Records are put at the head: add in reverse to keep the given order.
        for (auto it = recipients.rbegin(); it != recipients.rend(); ++it)
            EXPECT_EQ(0, message->AddRecipient(it->c_str(), kRecipientPending, 0, 0));
        // The body must be closed before WriteEnvelope, and the envelope must be written so that
        // reopening by name from the spool finds these recipients.
        EXPECT_EQ(0, message->OpenBodyForWrite(2, 0));
        EXPECT_EQ(0, message->AppendBody(body.data(), static_cast<int>(body.size())));
        EXPECT_EQ(0, message->CloseBody());
        EXPECT_EQ(0, message->WriteEnvelope());
        return message;
    }

    // address -> "status/reason/attempts/text"
    static std::map<std::string, std::string> Outcome(CQueuedMessage& message) {
        // Keyed by address, so a recipient can be looked up directly; a missing address reads as
        // an empty string through operator[].
        std::map<std::string, std::string> out;
        for (QueuedRecipient* r = message.GetRecipients(); r; r = r->m_Next)
            out[r->m_Address] = std::to_string(r->m_Status) + "/" + std::to_string(r->m_Reason) +
                                "/" + std::to_string(r->m_Attempts) + "/" + r->m_StatusText;
        return out;
    }

    static int RcptCount(const ScriptedNextHop::Session& s) {
        int n = 0;
        // rfind with position 0 is a prefix test, so only commands beginning "RCPT To:<" count,
        // e.g. 100 in a full transaction.
        for (const std::string& c : s.commands) n += c.rfind("RCPT To:<", 0) == 0;
        return n;
    }

    CPipelineRecords m_Records;
    CRelayDelivery m_Relay{m_Records, "gw.test"};
};

TEST_F(RelayDeliveryTest, SmartHostGetsTheExactCommandsAndCrLfBody) {
    ScriptedNextHop hop;
    UseSmartHost(hop.Port());
    // Bare LF lines, a leading dot and a last line without an end.
    const std::string head =
        "From: s@a.org\r\nDate: Wed, 03 Jan 2024 10:00:00 GMT\r\nMessage-Id: <1@a.org>\r\n"
        "Subject: t\r\n\r\n";
    // Expected on the wire: ".hidden" is dot-stuffed to "..hidden", "bare\n" gets CR LF, "..two"
    // becomes "...two", and the unterminated "last" gets a closing CR LF.
    auto message = NewMessage({"r1@x.org", "r2@x.org"}, head + ".hidden\r\nbare\n..two\r\nlast");
    EXPECT_EQ(0, m_Relay.DeliverRemote(*message));

    auto sessions = hop.Sessions();
    ASSERT_EQ(1u, sessions.size());
    std::vector<std::string> expected = {"HELO gw.test", "MAIL From:<s@a.org>",
                                         "RCPT To:<r1@x.org>", "RCPT To:<r2@x.org>", "DATA",
                                         "QUIT"};
    // HELO, not EHLO, starts the session, and QUIT follows the body in the same connection.
    EXPECT_EQ(expected, sessions[0].commands);
    EXPECT_EQ(head + "..hidden\r\nbare\r\n...two\r\nlast\r\n", sessions[0].data);
    EXPECT_EQ("3/0/0/", Outcome(*message)["r1@x.org"]);
    EXPECT_EQ("3/0/0/", Outcome(*message)["r2@x.org"]);

    // The envelope on disk says the same.
    CQueuedMessage reread;
    // Reopening the spooled message by its name shows the outcomes were written to the envelope,
    // not only kept in memory.
    ASSERT_EQ(0, reread.Open(message->GetName(), m_Spool.c_str()));
    EXPECT_EQ(Outcome(*message), Outcome(reread));

    // A body of several sends: the same rules across the sends' borders and
    // inside a line longer than one send.
    std::string big = head, sent = head;
    // Each repetition is 21 bytes, so 4000 give 84,000 bytes of stuffed and bare-LF lines,
    // followed by a 100,000-byte line, so the body is read and sent in many pieces.
    for (int i = 0; i < 4000; ++i) {
        big += ".hidden\r\nbare\n..two\r\n";
        sent += "..hidden\r\nbare\r\n...two\r\n";
    }
    // The last line starts with a dot and has no line end: it becomes "..last" with CR LF added
    // after the long line's bare LF is turned into CR LF.
    big += std::string(100000, 'y') + "\n.last";
    sent += std::string(100000, 'y') + "\r\n..last\r\n";
    auto large = NewMessage({"r1@x.org"}, big);
    EXPECT_EQ(0, m_Relay.DeliverRemote(*large));
    // The second delivery opens a second session on the same peer.
    ASSERT_EQ(2u, hop.Sessions().size());
    std::string data = hop.Sessions()[1].data;
    // Compared with == so that a mismatch prints only the two sizes, not two strings of about 190
    // KB.
    EXPECT_TRUE(data == sent) << data.size() << " bytes sent, " << sent.size() << " expected";
}

TEST_F(RelayDeliveryTest, GeneratedMailHasAnEmptySender) {
    ScriptedNextHop hop;
    UseSmartHost(hop.Port());
    // An empty sender is sent as the null reverse path; command 1 is MAIL, after HELO.
    auto message = NewMessage({"r@x.org"}, "x\r\n", "");
    m_Relay.DeliverRemote(*message);
    ASSERT_EQ(1u, hop.Sessions().size());
    EXPECT_EQ("MAIL From:<>", hop.Sessions()[0].commands.at(1));
}

TEST_F(RelayDeliveryTest, ManyRecipientsGoInTransactionsOfAHundred) {
    ScriptedNextHop hop;
    UseSmartHost(hop.Port());
    std::vector<std::string> recipients;
    // 250 recipients to one destination split into transactions of 100, 100 and 50, and each
    // transaction uses a connection of its own.
    for (int i = 0; i < 250; ++i) recipients.push_back("r" + std::to_string(i) + "@x.org");
    auto message = NewMessage(recipients);
    EXPECT_EQ(0, m_Relay.DeliverRemote(*message));
    auto sessions = hop.Sessions();
    ASSERT_EQ(3u, sessions.size());
    EXPECT_EQ(100, RcptCount(sessions[0]));
    EXPECT_EQ(100, RcptCount(sessions[1]));
    EXPECT_EQ(50, RcptCount(sessions[2]));
    EXPECT_EQ(3, hop.Connections());
}

TEST_F(RelayDeliveryTest, EachDomainGetsItsOwnTransactionByRelayRoute) {
    ScriptedNextHop first, second;
    // Routes in one RelayRouting value are separated by the 0x1C byte; the first names a plain
    // address with a port, the second a bracketed one.
    std::string routes = "x.org -> 127.0.0.1:" + std::to_string(first.Port()) + "\x1C" +
                         "y.org -> [127.0.0.1]:" + std::to_string(second.Port());
    WriteConfig({"RelayRouting=" + routes});
    // "X.ORG" matches the x.org route regardless of case, so the first peer gets two RCPT commands
    // in one transaction.
    auto message = NewMessage({"a@x.org", "b@y.org", "c@X.ORG"});
    EXPECT_EQ(0, m_Relay.DeliverRemote(*message));
    ASSERT_EQ(1u, first.Sessions().size());
    ASSERT_EQ(1u, second.Sessions().size());
    EXPECT_EQ(2, RcptCount(first.Sessions()[0]));
    // Command 2 is the first RCPT, after HELO and MAIL.
    EXPECT_EQ("RCPT To:<b@y.org>", second.Sessions()[0].commands.at(2));
}

TEST_F(RelayDeliveryTest, ARecipientIsRetriedOnlyAfterFiveMinutes) {
    ScriptedNextHop hop;
    UseSmartHost(hop.Port());
    auto message = NewMessage({"early@x.org", "due@x.org"});
    for (QueuedRecipient* r = message->GetRecipients(); r; r = r->m_Next)
        r->m_LastAttempt = m_Now - (r->m_Address == "early@x.org" ? 299 : 300);
    EXPECT_EQ(1, m_Relay.DeliverRemote(*message));
    ASSERT_EQ(1u, hop.Sessions().size());
    EXPECT_EQ(1, RcptCount(hop.Sessions()[0]));
    EXPECT_EQ("1/0/0/", Outcome(*message)["early@x.org"]);
    EXPECT_EQ("3/0/0/", Outcome(*message)["due@x.org"]);
}

// One failing step at a time; both recipients share a destination, so a
// failure of the session settles both, and a failure of the data step both.
TEST_F(RelayDeliveryTest, EachStepsRefusalsAndTemporaryFailuresSettleTheRecipients) {
    // Outcomes as expected here: a 5xx reply fails with status 2 and keeps its text, while a 4xx,
    // a drop, an unparsable or unexpected reply waits with status 1 and no text. Failures at DATA
    // or after the body leave attempts at 0, and a 550 to RCPT sets reason 2. A bad reply to QUIT
    // still leaves both delivered.
    struct Case {
        Step step;
        const char* reply;
        const char* first;   // outcome of r1@x.org
        const char* second;  // outcome of r2@x.org
    } cases[] = {
        {Step::kGreeting, "554 go away", "2/0/1/554 go away", "2/0/1/554 go away"},
        {Step::kGreeting, "421 busy", "1/0/1/", "1/0/1/"},
        {Step::kGreeting, ScriptedNextHop::kDrop, "1/0/1/", "1/0/1/"},
        {Step::kHelo, "501 bad helo", "2/0/1/501 bad helo", "2/0/1/501 bad helo"},
        {Step::kMail, "553 sender refused", "2/0/1/553 sender refused",
         "2/0/1/553 sender refused"},
        {Step::kMail, "451 later", "1/0/1/", "1/0/1/"},
        {Step::kMail, "x?? nonsense", "1/0/1/", "1/0/1/"},
        {Step::kRcpt, "550 no such user", "2/2/1/550 no such user", "2/2/1/550 no such user"},
        {Step::kRcpt, "450 try later", "1/0/1/", "1/0/1/"},
        {Step::kData, "554 no data", "2/0/0/554 no data", "2/0/0/554 no data"},
        {Step::kData, "451 no room", "1/0/1/", "1/0/1/"},
        {Step::kEnd, "552 too big", "2/0/0/552 too big", "2/0/0/552 too big"},
        {Step::kEnd, "452 full", "1/0/1/", "1/0/1/"},
        {Step::kEnd, "354 odd", "1/0/1/", "1/0/1/"},
        {Step::kEnd, ScriptedNextHop::kDrop, "1/0/1/", "1/0/1/"},
        {Step::kQuit, "500 whatever", "3/0/0/", "3/0/0/"},
    };
    // Every case gets a fresh peer, and exactly one connection is expected whatever step fails.
    for (const Case& c : cases) {
        ScriptedNextHop hop;
        UseSmartHost(hop.Port());
        hop.Reply(c.step, c.reply);
        auto message = NewMessage({"r1@x.org", "r2@x.org"});
        m_Relay.DeliverRemote(*message);
        auto outcome = Outcome(*message);
        EXPECT_EQ(c.first, outcome["r1@x.org"]) << c.step << " " << c.reply;
        EXPECT_EQ(c.second, outcome["r2@x.org"]) << c.step << " " << c.reply;
        EXPECT_EQ(1, hop.Connections()) << c.step << " " << c.reply;
    }
}

TEST_F(RelayDeliveryTest, OneRefusedRecipientLeavesTheOthersDelivered) {
    ScriptedNextHop hop;
    UseSmartHost(hop.Port());
    // Only this address is refused; the peer accepts the others.
    hop.ReplyTo("bad@x.org", "550 5.1.1 unknown");
    // "a@" has no domain: it fails with reason 3 and 0 attempts without being sent, which is why
    // the peer sees three RCPT commands, not four.
    auto message = NewMessage({"good@x.org", "bad@x.org", "fine@x.org", "a@"});
    m_Relay.DeliverRemote(*message);
    auto outcome = Outcome(*message);
    EXPECT_EQ("3/0/0/", outcome["good@x.org"]);
    EXPECT_EQ("2/2/1/550 5.1.1 unknown", outcome["bad@x.org"]);
    EXPECT_EQ("3/0/0/", outcome["fine@x.org"]);
    EXPECT_EQ("2/3/0/", outcome["a@"]);
    EXPECT_EQ(3, RcptCount(hop.Sessions().at(0)));
}

TEST_F(RelayDeliveryTest, MultiLineRepliesAreJoinedAndBounded) {
    // In one segment, and over several: lines and a CR LF split between
    // segments, one of them past a one-second read slice.
    const std::string pause = ScriptedNextHop::kPause, longPause = ScriptedNextHop::kLongPause;
    // The same three-line reply arrives once in one piece and once split mid-word, between CR and
    // LF and across a pause longer than one read slice; either way the lines are joined with
    // spaces and their CR LF dropped.
    for (const std::string& rcptReply : {std::string("550-first\r\n550-second\r\n550 last"),
                                         "550-fi" + pause + "rst\r" + longPause + "\n550-sec" +
                                             pause + "ond\r\n" + pause + "550 last"}) {
        ScriptedNextHop hop;
        UseSmartHost(hop.Port());
        hop.Reply(Step::kRcpt, rcptReply);
        auto message = NewMessage({"r@x.org"});
        m_Relay.DeliverRemote(*message);
        EXPECT_EQ("2/2/1/550-first 550-second 550 last", Outcome(*message)["r@x.org"]) << rcptReply;
    }

    // A greeting that never ends (more lines than a reply may hold) and one
    // longer than a reply may be: temporary failures, nothing stored whole.
    std::string manyLines, longLine = "554 " + std::string(CRelayDelivery::kMaxReplyLength, 'x');
    for (int i = 0; i < CRelayDelivery::kMaxReplyLines + 5; ++i) manyLines += "554-more\r\n";
    manyLines += "554 end";
    for (const std::string& greeting : {manyLines, longLine}) {
        ScriptedNextHop bad;
        UseSmartHost(bad.Port());
        bad.Reply(Step::kGreeting, greeting);
        auto other = NewMessage({"r@x.org"});
        m_Relay.DeliverRemote(*other);
        EXPECT_EQ("1/0/1/", Outcome(*other)["r@x.org"]);
    }
}

TEST_F(RelayDeliveryTest, NoHostAcceptingAConnectionDefersWithItsText) {
    // The peer is destroyed at the end of this block, so its port is left with no listener for the
    // smart host setting.
    int closedPort;
    {
        ScriptedNextHop gone;
        closedPort = gone.Port();
    }
    UseSmartHost(closedPort);
    auto message = NewMessage({"r1@x.org", "r2@x.org"});
    // Both recipients wait, so the return is 2, and each gets the test clock's m_Now as its last
    // attempt.
    EXPECT_EQ(2, m_Relay.DeliverRemote(*message));
    EXPECT_EQ("1/0/1/", Outcome(*message)["r1@x.org"]);
    EXPECT_EQ("1/0/1/", Outcome(*message)["r2@x.org"]);
    for (QueuedRecipient* r = message->GetRecipients(); r; r = r->m_Next)
        EXPECT_EQ(m_Now, r->m_LastAttempt);
}

TEST_F(RelayDeliveryTest, AStalledNextHopTimesOutAndAStopEndsTheWaitAtOnce) {
    ScriptedNextHop hop;
    UseSmartHost(hop.Port());
    // The peer never answers MAIL, so the one-second reply time-out alone ends the session.
    hop.Reply(Step::kMail, ScriptedNextHop::kStall);
    auto message = NewMessage({"r@x.org"});
    m_Relay.SetReplyTimeout(1);
    m_Relay.DeliverRemote(*message);
    EXPECT_EQ("1/0/1/", Outcome(*message)["r@x.org"]);

    // With the full reply time-out, the service's stop flag ends the wait,
    // also while the next hop trickles a reply line that never ends.
    for (const char* behaviour : {ScriptedNextHop::kStall, ScriptedNextHop::kTrickle}) {
        ScriptedNextHop slow;
        UseSmartHost(slow.Port());
        slow.Reply(Step::kMail, behaviour);
        std::atomic<bool> stop{false};
        // A separate relay keeps the stop flag off m_Relay and uses the default reply time-out,
        // said here to be 300 s.
        CRelayDelivery relay(m_Records, "gw.test");
        relay.SetStopFlag(&stop);
        auto second = NewMessage({"r@x.org"});
        // Stopped once the MAIL command waits for its reply.
        std::thread stopper([&] {
            // Two commands means HELO and MAIL have arrived, so the relay is now waiting for
            // MAIL's reply when stop is set.
            slow.WaitFor([](const auto& sessions) {
                return !sessions.empty() && sessions[0].commands.size() >= 2;
            });
            stop = true;
        });
        auto started = std::chrono::steady_clock::now();
        relay.DeliverRemote(*second);
        stopper.join();
        // Far below the reply time-out (300 s), which alone would end it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << behaviour;
        EXPECT_EQ("1/0/1/", Outcome(*second)["r@x.org"]) << behaviour;
    }
}

TEST_F(RelayDeliveryTest, ATricklingReplyEndsAtItsDeadline) {
    ScriptedNextHop hop;
    UseSmartHost(hop.Port());
    // A reply trickled byte by byte must still end at the one-second deadline: the deadline covers
    // the whole reply, so the pass ends well under 5 s.
    hop.Reply(Step::kHelo, ScriptedNextHop::kTrickle);
    auto message = NewMessage({"r@x.org"});
    m_Relay.SetReplyTimeout(1);
    auto started = std::chrono::steady_clock::now();
    m_Relay.DeliverRemote(*message);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ("1/0/1/", Outcome(*message)["r@x.org"]);
}

TEST_F(RelayDeliveryTest, ABodyLineLikeAMailboxSeparatorDoesNotEndTheBody) {
    ScriptedNextHop hop;
    UseSmartHost(hop.Port());
    // A body line starting "From " followed by a header-like line is sent unchanged, and the DATA
    // text equals the body byte for byte.
    const std::string body =
        "From: s@a.org\r\nDate: Wed, 03 Jan 2024 10:00:00 GMT\r\nMessage-Id: <1@a.org>\r\n\r\n"
        "quoted:\r\nFrom joe@example.org Wed Jan  3 10:00:00 2024\r\nSubject: not a header\r\n"
        "tail\r\n";
    auto message = NewMessage({"r@x.org"}, body);
    EXPECT_EQ(0, m_Relay.DeliverRemote(*message));
    ASSERT_EQ(1u, hop.Sessions().size());
    EXPECT_EQ(body, hop.Sessions()[0].data);
}

TEST_F(RelayDeliveryTest, InterruptEndsAConnectThatHangs) {
    // A listener whose queue is full and that never accepts: further
    // connection attempts get no answer.
    ScriptedNextHop hop;
    // The listener's port is chosen by bind, since the value-initialised address has port 0;
    // getsockname reads it back.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), length));
    // A backlog of 0 plus eight non-blocking connects fills the accept queue, so the relay's own
    // connect gets no answer and hangs until interrupted.
    ASSERT_EQ(0, listen(fd, 0));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr*>(&address), length);
        fillers.push_back(c);
    }
    UseSmartHost(ntohs(address.sin_port));
    auto message = NewMessage({"r@x.org"});
    // Interrupt from another thread after 300 ms must end the hanging connect; the pass then ends
    // in under 10 s with the recipient waiting.
    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_Relay.Interrupt();
    });
    auto started = std::chrono::steady_clock::now();
    m_Relay.DeliverRemote(*message);
    interrupter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ("1/0/1/", Outcome(*message)["r@x.org"]);
    for (int c : fillers) close(c);
    close(fd);
}

TEST_F(RelayDeliveryTest, RoutesNameTheHostAndPortWithoutLookups) {
    // A bracketed address with a port, a bare address with the default port 25, and a smart host
    // by name on port 587 for every other domain.
    WriteConfig({"RelayRouting=x.org -> [10.1.2.3]:2525\x1Cy.org -> 10.9.8.7",
                 "RelayHost=relay.example.net", "RelayHostPort=587"});
    struct Case {
        const char* domain;
        const char* used;
        const char* address;  // "" for a name resolved when connecting
        int port;
    } cases[] = {
        {"x.org", "10.1.2.3", "10.1.2.3", 2525},
        {"Y.ORG", "10.9.8.7", "10.9.8.7", 25},
        {"other.org", "relay.example.net", "", 587},
        {"[10.0.0.9]", "relay.example.net", "", 587},
    };
    // findRoute rewrites destination to the host it chose; a host given by name carries no address
    // yet, only the port.
    for (const Case& c : cases) {
        CVornList<CVornHostAddress> hosts;
        CVornString destination(c.domain);
        ASSERT_EQ(kRouteFound, m_Relay.findRoute(hosts, destination)) << c.domain;
        EXPECT_EQ(c.used, Str(destination));
        ASSERT_EQ(1, hosts.m_Count);
        CVornHostAddress& host = hosts.m_Head->m_Element;
        CVornString text;
        if (*c.address) {
            host.GetAddressString(text);
            EXPECT_EQ(c.address, Str(text)) << c.domain;
        } else {
            EXPECT_EQ(0, host.GetAddressCount()) << c.domain;
        }
        EXPECT_EQ(c.port, host.GetPort()) << c.domain;
    }
    // Without a smart host, a bracketed address is used directly.
    WriteConfig({});
    CVornList<CVornHostAddress> hosts;
    CVornString destination("[10.0.0.9]");
    EXPECT_EQ(kRouteFound, m_Relay.findRoute(hosts, destination));
    EXPECT_EQ("10.0.0.9", Str(destination));
    EXPECT_EQ(25, hosts.m_Head->m_Element.GetPort());
}

// A next hop or port that no connection could use (written into the files
// by hand) is not tried: the destination waits, with a text naming the
// setting; once mended, it is used.
TEST_F(RelayDeliveryTest, UnusableNextHopSettingsMakeTheMailWait) {
    // Each set is malformed in a different setting: a host with a space and "!", a non-numeric
    // port, a port above 65535, an empty label, and port 0.
    const std::vector<std::string> unusable[] = {
        {"RelayHost=bad host name!"},
        {"RelayHost=relay.example.net", "RelayHostPort=25x"},
        {"RelayHost=relay.example.net", "RelayHostPort=70000"},
        {"RelayRouting=x.org -> mx..example"},
        {"RelayRouting=x.org -> mx.example:0"},
    };
    for (const auto& settings : unusable) {
        SCOPED_TRACE(settings.back());
        WriteConfig(settings);
        CVornList<CVornHostAddress> hosts;
        CVornString destination("x.org");
        // An unusable setting gives kRouteTemporary with no hosts, not a failure, so the mail
        // waits until the setting is mended.
        EXPECT_EQ(kRouteTemporary, m_Relay.findRoute(hosts, destination));
        EXPECT_EQ(0, hosts.m_Count);
        const std::string& problem = m_Relay.RouteProblem();
        // The setting's name is the text before '=', e.g. "RelayHostPort", which RouteProblem must
        // mention.
        const std::string name = settings.back().substr(0, settings.back().find('='));
        EXPECT_NE(std::string::npos, problem.find(name)) << problem;
    }
    WriteConfig({"RelayHost=relay.example.net", "RelayHostPort=587"});
    CVornList<CVornHostAddress> hosts;
    CVornString destination("x.org");
    // After valid settings the route is found and RouteProblem is cleared.
    EXPECT_EQ(kRouteFound, m_Relay.findRoute(hosts, destination));
    EXPECT_TRUE(m_Relay.RouteProblem().empty());
}

// The names of the loopback host, as a smart host or a route's host, are
// 127.0.0.1 without a query (no name server is configured here that could
// answer); names that only look like them are names.
TEST_F(RelayDeliveryTest, LoopbackNamesOfNextHopsNeedNoLookup) {
    struct Case {
        std::vector<std::string> settings;
        const char* domain;
        const char* address;  // "" for a name resolved when connecting
        int port;
    } cases[] = {
        {{"RelayHost=localhost", "RelayHostPort=2525"}, "x.org", "127.0.0.1", 2525},
        {{"RelayHost=LOCALHOST."}, "x.org", "127.0.0.1", 25},
        {{"RelayHost=mail.Localhost"}, "x.org", "127.0.0.1", 25},
        {{"RelayRouting=x.org -> relay.localhost.:587"}, "x.org", "127.0.0.1", 587},
        {{"RelayRouting=x.org -> localhost"}, "X.ORG", "127.0.0.1", 25},
        {{"RelayHost=notlocalhost"}, "x.org", "", 25},
        {{"RelayHost=localhost.example"}, "x.org", "", 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.front());
        WriteConfig(c.settings);
        CVornList<CVornHostAddress> hosts;
        CVornString destination(c.domain);
        ASSERT_EQ(kRouteFound, m_Relay.findRoute(hosts, destination));
        ASSERT_EQ(1, hosts.m_Count);
        CVornHostAddress& host = hosts.m_Head->m_Element;
        if (*c.address) {
            CVornString text;
            host.GetAddressString(text);
            EXPECT_EQ(c.address, Str(text));
        } else {
            EXPECT_EQ(0, host.GetAddressCount());
        }
        EXPECT_EQ(c.port, host.GetPort());
    }
}

// Why a recipient waits, in its deferral record, for the failures that need
// no name server: a next hop that answers nothing or drops the connection,
// a temporary reply, a body that cannot be read, a stopping service.
TEST_F(RelayDeliveryTest, EveryDeferralRecordSaysWhyTheRecipientWaits) {
    // The product and base catalogs must be loaded so that the expected texts are the same strings
    // the relay writes.
    CProductMessageCatalog product;
    ASSERT_EQ(kCatalogLoaded, gwtest::LoadShippedProductCatalog());
    ASSERT_EQ(kCatalogLoaded, gwtest::LoadShippedBaseCatalog());
    // read is an offset into the activity log that ReadActivityRecords advances, so each case sees
    // only the records from its own pass.
    const std::string log = gatewaytest::StartActivityDay(m_Dir, &m_Now);
    size_t read = 0;
    const std::string noAnswer = product.GetText(CRelayDelivery::kMsgNoAnswer);
    const std::string stopping = product.GetText(CRelayDelivery::kMsgStopping);
    const std::string notRead = product.GetText(CRelayDelivery::kMsgBodyNotRead);
    const std::string busy = "421 busy";
    enum Setup { kNone, kLoseBody, kStop };
    struct Case {
        Step step;
        std::string reply;
        Setup setup;
        // A reference to the strings above, which outlive the loop; a peer's reply such as "421
        // busy" is its own reason.
        const std::string& expected;  // field 110 of both recipients' records
    } cases[] = {
        {Step::kGreeting, busy, kNone, busy},  // a reply is its own reason
        {Step::kGreeting, ScriptedNextHop::kDrop, kNone, noAnswer},
        {Step::kMail, ScriptedNextHop::kStall, kNone, noAnswer},
        {Step::kRcpt, ScriptedNextHop::kDrop, kNone, noAnswer},
        {Step::kEnd, ScriptedNextHop::kDrop, kNone, noAnswer},
        {Step::kEnd, ScriptedNextHop::kStall, kStop, stopping},
        {Step::kData, "250 ok", kLoseBody, notRead},
        {Step::kGreeting, "250 ok", kStop, stopping},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.step) + " " + c.reply + " " + std::to_string(c.setup));
        ScriptedNextHop hop;
        UseSmartHost(hop.Port());
        hop.Reply(c.step, c.reply);
        auto message = NewMessage({"r1@x.org", "r2@x.org"});
        if (c.setup == kLoseBody)
            std::filesystem::remove(SpoolPath(std::string(message->GetName()) + ".mes"));
        std::atomic<bool> stop{false};
        CRelayDelivery relay(m_Records, "gw.test");
        // A stop must end the wait, not the time-out.
        relay.SetReplyTimeout(c.setup == kStop ? 60 : 1);
        relay.SetStopFlag(&stop);
        // Stopped before the pass, or once the end mark waits for its reply.
        stop = c.setup == kStop && c.step == Step::kGreeting;
        std::thread stopper([&] {
            // For a stop during the pass, it waits until body text has reached the peer, so the
            // relay is waiting for the end mark's reply.
            if (c.setup != kStop || stop)
                return;
            hop.WaitFor([](const auto& sessions) {
                return !sessions.empty() && !sessions[0].data.empty();
            });
            stop = true;
        });
        relay.DeliverRemote(*message);
        stopper.join();
        std::vector<std::string> reasons;
        // Only deferral records count, and a record without field 110 shows as "(none)", so a
        // missing reason fails the comparison.
        for (const auto& fields : gatewaytest::ReadActivityRecords(log, &read))
            if (fields.at(2) == std::to_string(kEventDeferred))
                reasons.push_back(fields.count(110) ? fields.at(110) : "(none)");
        EXPECT_EQ(std::vector<std::string>(2, c.expected), reasons);
    }
    // The loaded catalog texts are dropped so later tests start without them.
    product.Clear();
}

}  // namespace
