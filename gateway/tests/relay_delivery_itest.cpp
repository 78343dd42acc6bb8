// Relay delivery against real peers: Postfix's smtp-sink as the next hop on
// loopback (its dump file shows what arrived) and dnsmasq serving a test zone
// for the mail exchangers. Mail goes out by smart host, by relay route (an
// address, or a host name looked up as MX and then A), and by the domain's
// own MX records; a domain whose exchangers do not resolve waits, and a
// domain that does not exist fails. Next hops named "localhost" reach a sink
// on 127.0.0.1 with no name server to ask; names with their root dot are the
// same names; every deferral record says why the recipient waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/setting_checks.h"
#include "core/message_catalog.h"
#include "gateway/pipeline_records.h"
#include "gateway/queued_message.h"
#include "gateway/relay_delivery.h"
#include "gateway/tests/support/activity_lines.h"
#include "gateway/tests/support/gateway_instance.h"
#include "gateway/tests/support/mail_peers.h"
#include "gateway/tests/support/spool_fixture.h"
#include "net/dns_exchange.h"
#include "net/dns_lookup.h"
#include "net/dns_resolver.h"

extern char** environ;

namespace {

constexpr const char* kSmtpSink = "/usr/sbin/smtp-sink";
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using gwtest::FreePort;

// A peer process with its output in a log file; ended and reaped with the
// object.
using Child = gwtest::PeerProcess;

// True once something accepts TCP connections at address:port (polled for
// at most 5 s).
bool WaitForListener(const char* address, unsigned short port) {
    for (int i = 0; i < 100; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The zone: mx.relay.test has an exchanger on 127.0.0.2 and its own address
// on 127.0.0.3 (where nothing listens); plain.relay.test has no MX and its
// address on 127.0.0.2; broken.relay.test has an exchanger without an
// address, and an address of its own on 127.0.0.2. Names outside the zone
// are refused.
std::vector<std::string> Zone() {
    // Authoritative for the zone: the relay asks for authoritative answers,
    // also for names and types that do not exist.
    return {"--local=/relay.test/", "--auth-zone=relay.test",
            "--auth-server=ns.relay.test,127.0.0.1",
            "--mx-host=mx.relay.test,sink.relay.test,10",
            "--host-record=sink.relay.test,127.0.0.2",
            "--host-record=mx.relay.test,127.0.0.3",
            "--host-record=plain.relay.test,127.0.0.2",
            "--mx-host=broken.relay.test,nowhere.relay.test,10",
            "--host-record=broken.relay.test,127.0.0.2"};
}

const std::string kBody =
    "From: s@a.org\r\nTo: r@x.org\r\nSubject: relayed\r\n\r\nfirst line\r\n.dotted\r\nbare lf\n"
    "end\r\n";

class RelayDeliveryIntegrationTest : public spooltest::SpoolTest {
protected:
    void SetUp() override {
        if (access(kSmtpSink, X_OK) != 0 || access(kDnsmasq, X_OK) != 0)
            GTEST_SKIP() << "smtp-sink (postfix) or dnsmasq (dnsmasq-base) is not installed";
        spooltest::SpoolTest::SetUp();
        // smtp-sink writes as the postfix user: its directory must be open to it.
        char tmpl[] = "/tmp/zelorm-sink-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_SinkDir = tmpl;
        chmod(m_SinkDir.c_str(), 0777);
        m_SinkPort = FreePort();
        std::vector<std::string> sink = {kSmtpSink, "-4", "-u", "postfix", "-D",
                                         m_SinkDir + "/dump",
                                         "127.0.0.2:" + std::to_string(m_SinkPort), "10"};
        m_Sink = std::make_unique<Child>(sink, m_Dir + "/sink.log");
        ASSERT_TRUE(WaitForListener("127.0.0.2", m_SinkPort)) << ReadFile(m_Dir + "/sink.log");

        unsigned short dnsPort = FreePort();
        std::vector<std::string> dns = {kDnsmasq, "--keep-in-foreground",
                                        "--port=" + std::to_string(dnsPort),
                                        "--listen-address=127.0.0.1", "--bind-interfaces",
                                        "--no-resolv", "--no-hosts", "--no-poll",
                                        "--conf-file=/dev/null", "--pid-file=",
                                        "--log-facility=-"};
        if (geteuid() == 0)
            dns.push_back("--user=root");
        for (const std::string& a : Zone()) dns.push_back(a);
        m_Dns = std::make_unique<Child>(dns, m_Dir + "/dnsmasq.log");
        std::ofstream(m_Dir + "/resolv.conf") << "nameserver 127.0.0.1:" << dnsPort << "\n";
        m_Resolv = std::make_unique<testsupport::ScopedEnv>("ZELORM_RESOLV_CONF",
                                                             m_Dir + "/resolv.conf");
        DnsStop();  // the next lookup reads this configuration
        // dnsmasq answers once it has bound its port.
        CVornHostAddress probe;
        bool answered = false;
        for (int i = 0; i < 50 && !answered; ++i) {
            DnsCacheFlush();
            answered = DnsLookupA(CVornString("plain.relay.test"), true, probe) == kDnsFound;
            if (!answered)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(answered) << ReadFile(m_Dir + "/dnsmasq.log");
        DnsCacheFlush();
        platform::SetTestTime(m_Now);
    }

    void TearDown() override {
        m_Sink.reset();
        m_LocalSink.reset();
        m_Dns.reset();
        DnsStop();
        m_Resolv.reset();
        if (!m_SinkDir.empty())
            std::filesystem::remove_all(m_SinkDir);
        spooltest::SpoolTest::TearDown();
    }

    std::unique_ptr<CQueuedMessage> NewMessage(const std::vector<std::string>& recipients,
                                               const std::string& body) {
        auto message = std::make_unique<CQueuedMessage>();
        EXPECT_EQ(0, message->Open(nullptr, m_Spool.c_str()));
        EXPECT_EQ(0, message->Lock());
        EXPECT_EQ(0, message->SetSender("s@a.org"));
        for (const std::string& r : recipients)
            EXPECT_EQ(0, message->AddRecipient(r.c_str(), kRecipientPending, 0, 0));
        EXPECT_EQ(0, message->OpenBodyForWrite(2, 0));
        EXPECT_EQ(0, message->AppendBody(body.data(), static_cast<int>(body.size())));
        EXPECT_EQ(0, message->CloseBody());
        EXPECT_EQ(0, message->WriteEnvelope());
        return message;
    }

    static std::string Status(CQueuedMessage& message, const std::string& address) {
        for (QueuedRecipient* r = message.GetRecipients(); r; r = r->m_Next)
            if (r->m_Address == address)
                return std::to_string(r->m_Status) + "/" + std::to_string(r->m_Reason) + "/" +
                       std::to_string(r->m_Attempts);
        return "missing";
    }

    // A second sink, on 127.0.0.1 (the loopback address "localhost" stands
    // for); its dump file is dump-local.
    unsigned short StartLocalSink() {
        unsigned short port = FreePort();
        std::vector<std::string> sink = {kSmtpSink, "-4", "-u", "postfix", "-D",
                                         m_SinkDir + "/dump-local",
                                         "127.0.0.1:" + std::to_string(port), "10"};
        m_LocalSink = std::make_unique<Child>(sink, m_Dir + "/sink-local.log");
        EXPECT_TRUE(WaitForListener("127.0.0.1", port)) << ReadFile(m_Dir + "/sink-local.log");
        return port;
    }

    // The sink's dump once it holds text (smtp-sink writes it as the
    // transaction ends, after its reply).
    std::string Dump(const std::string& wanted, const std::string& file = "dump") {
        std::string text;
        for (int i = 0; i < 100; ++i) {
            text = ReadFile(m_SinkDir + "/" + file);
            if (text.find(wanted) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return text;
    }

    // Under each of the settings in turn, a message to a recipient of its
    // own is delivered and reaches the sink whose dump file is dump.
    void ExpectEachDelivered(const std::vector<std::vector<std::string>>& settings,
                             const std::string& dump) {
        int n = 0;
        for (const auto& setting : settings) {
            SCOPED_TRACE(setting.front());
            WriteConfig(setting);
            const std::string recipient = "r" + std::to_string(++n) + "@x.org";
            auto message = NewMessage({recipient}, kBody);
            EXPECT_EQ(0, m_Relay.DeliverRemote(*message));
            EXPECT_EQ("3/0/0", Status(*message, recipient));
            const std::string arguments = "X-Rcpt-Args: <" + recipient + ">";
            EXPECT_NE(std::string::npos, Dump(arguments, dump).find(arguments));
        }
    }

    std::string m_SinkDir;
    unsigned short m_SinkPort = 0;
    std::unique_ptr<Child> m_Sink, m_LocalSink, m_Dns;
    std::unique_ptr<testsupport::ScopedEnv> m_Resolv;
    CPipelineRecords m_Records;
    CRelayDelivery m_Relay{m_Records, "gw.test"};
};

TEST_F(RelayDeliveryIntegrationTest, SmartHostReceivesTheMessageWhole) {
    WriteConfig({"RelayHost=127.0.0.2", "RelayHostPort=" + std::to_string(m_SinkPort)});
    auto message = NewMessage({"r@x.org"}, kBody);
    EXPECT_EQ(0, m_Relay.DeliverRemote(*message));
    EXPECT_EQ("3/0/0", Status(*message, "r@x.org"));
    std::string dump = Dump("end");
    EXPECT_NE(std::string::npos, dump.find("X-Rcpt-Args: <r@x.org>")) << dump;
    EXPECT_NE(std::string::npos, dump.find("X-Mail-Args: <s@a.org>")) << dump;
    // The dump shows lines with their dot-stuffing undone.
    EXPECT_NE(std::string::npos,
              dump.find("\n\nfirst line\n.dotted\nbare lf\nend\n"))
        << dump;
}

TEST_F(RelayDeliveryIntegrationTest, RelayRoutesReachTheHostByAddressOrByName) {
    std::string port = std::to_string(m_SinkPort);
    WriteConfig({"RelayRouting=x.org -> [127.0.0.2]:" + port + "\x1C" +
                     "y.org -> plain.relay.test:" + port + "\x1C" + "z.org -> mx.relay.test:" +
                     port,
                 // Routes come before the smart host.
                 "RelayHost=127.0.0.3", "RelayHostPort=" + port});
    auto message = NewMessage({"a@x.org", "b@y.org", "c@z.org"}, kBody);
    EXPECT_EQ(0, m_Relay.DeliverRemote(*message));
    for (const char* r : {"a@x.org", "b@y.org", "c@z.org"}) EXPECT_EQ("3/0/0", Status(*message, r));
    std::string dump = Dump("<c@z.org>");
    for (const char* r : {"<a@x.org>", "<b@y.org>", "<c@z.org>"})
        EXPECT_NE(std::string::npos, dump.find(std::string("X-Rcpt-Args: ") + r)) << dump;
}

TEST_F(RelayDeliveryIntegrationTest, MailExchangersDecideAndTheirFailuresWait) {
    // The route names only the port-less domain: findRoute looks up its MX.
    struct Case {
        const char* domain;
        int result;
        const char* address;
    } cases[] = {
        {"mx.relay.test", kRouteFound, "127.0.0.2"},     // the exchanger, not its A record
        {"plain.relay.test", kRouteFound, "127.0.0.2"},  // no MX: its address
        {"broken.relay.test", kRouteTemporary, ""},      // MX without address: wait
        {"gone.relay.test", kRoutePermanent, ""},        // nothing at all
    };
    for (const Case& c : cases) {
        CVornList<CVornHostAddress> hosts;
        CVornString destination(c.domain);
        EXPECT_EQ(c.result, m_Relay.findRoute(hosts, destination)) << c.domain;
        if (!*c.address)
            continue;
        ASSERT_EQ(1, hosts.m_Count) << c.domain;
        CVornString text;
        hosts.m_Head->m_Element.GetAddressString(text);
        EXPECT_EQ(c.address, std::string(text.CStr())) << c.domain;
        EXPECT_EQ(25, hosts.m_Head->m_Element.GetPort()) << c.domain;
    }

    // Through a whole pass: the broken domain's recipients wait, the missing
    // domain's fail with reason 7.
    auto message = NewMessage({"a@broken.relay.test", "b@broken.relay.test",
                               "c@gone.relay.test"},
                              kBody);
    m_Relay.DeliverRemote(*message);
    EXPECT_EQ("1/0/1", Status(*message, "a@broken.relay.test"));
    EXPECT_EQ("1/0/1", Status(*message, "b@broken.relay.test"));
    EXPECT_EQ("2/7/1", Status(*message, "c@gone.relay.test"));
}

TEST_F(RelayDeliveryIntegrationTest, NamesWithTheirRootDotAreTheSameNames) {
    const std::string port = std::to_string(m_SinkPort);
    ExpectEachDelivered({{"RelayHost=sink.relay.test.", "RelayHostPort=" + port},
                         {"RelayRouting=x.org -> mx.relay.test.:" + port},  // its exchanger
                         {"RelayRouting=x.org -> plain.relay.test.:" + port}},  // its address
                        "dump");
}

// "localhost" as the smart host or a route's host is 127.0.0.1: the mail
// reaches a sink there while the only name server is one that never
// answers (a query would end in a deferral, not a delivery).
TEST_F(RelayDeliveryIntegrationTest, LocalhostNextHopsNeedNoNameServer) {
    const std::string port = std::to_string(StartLocalSink());
    std::ofstream(m_Dir + "/silent.conf") << "nameserver 127.0.0.1:" << FreePort() << "\n";
    testsupport::ScopedEnv silent("ZELORM_RESOLV_CONF", m_Dir + "/silent.conf");
    DnsStop();
    DnsCacheFlush();
    ExpectEachDelivered({{"RelayHost=localhost", "RelayHostPort=" + port},
                         {"RelayHost=LOCALHOST.", "RelayHostPort=" + port},
                         {"RelayRouting=x.org -> mail.localhost:" + port}},
                        "dump-local");
    DnsStop();
}

// Each way a destination can fail to be reached leaves deferral records
// whose reason (field 110) says why; a destination that does not exist also
// fails its first recipient (the others of the pass fail without a record).
TEST_F(RelayDeliveryIntegrationTest, EveryDeferralRecordSaysWhyTheRecipientWaits) {
    CProductMessageCatalog product;
    ASSERT_EQ(kCatalogLoaded, gwtest::LoadShippedProductCatalog());
    ASSERT_EQ(kCatalogLoaded, gwtest::LoadShippedBaseCatalog());
    auto text = [&](int number, const std::string& name) {
        CVornString out;
        out.Format(product.GetText(number), name.c_str());
        return std::string(out.CStr());
    };
    const std::string log = gatewaytest::StartActivityDay(m_Dir, &m_Now);
    size_t read = 0;
    // A refused question is retried like silence until the query's
    // deadline: a short one keeps the test from waiting for the real one.
    DnsSetQueryTimes(1, 4);
    const std::string closedPort = std::to_string(FreePort());
    CVornString unusable;
    unusable.Format(product.GetText(kMsgSettingNotHost), "RelayHost", "bad host!");
    struct Case {
        std::vector<std::string> settings;
        const char* domain;
        std::string reason;
        int records;  // deferral records of the two recipients
    } cases[] = {
        // The name server refuses the domain's MX question.
        {{}, "x.elsewhere.test", text(CRelayDelivery::kMsgExchangersNotAnswered, "x.elsewhere.test"),
         2},
        {{}, "broken.relay.test",
         text(CRelayDelivery::kMsgExchangersWithoutAddress, "broken.relay.test"), 2},
        {{}, "gone.relay.test", text(CRelayDelivery::kMsgNoSuchDestination, "gone.relay.test"), 1},
        {{"RelayHost=nohost.relay.test"}, "x.org",
         text(CRelayDelivery::kMsgNextHopWithoutAddress, "nohost.relay.test"), 2},
        {{"RelayHost=bad host!"}, "x.org", unusable.CStr(), 2},
        {{"RelayHost=127.0.0.2", "RelayHostPort=" + closedPort}, "x.org",
         product.GetText(CRelayDelivery::kMsgConnectFailed), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " " + (c.settings.empty() ? "" : c.settings[0]));
        WriteConfig(c.settings);
        DnsCacheFlush();
        const std::string domain = c.domain;
        auto message = NewMessage({"a@" + domain, "b@" + domain}, kBody);
        m_Relay.DeliverRemote(*message);
        std::vector<std::string> reasons;
        for (const auto& fields : gatewaytest::ReadActivityRecords(log, &read))
            if (fields.at(2) == std::to_string(kEventDeferred))
                reasons.push_back(fields.count(110) ? fields.at(110) : "(none)");
        EXPECT_EQ(std::vector<std::string>(c.records, c.reason), reasons);
        EXPECT_FALSE(c.reason.empty());
    }
    DnsSetQueryTimes(0, 0);
    product.Clear();
}

}  // namespace
