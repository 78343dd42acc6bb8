// Definitions updates end to end: the running gateway (`zelorm -debug`)
// with the launcher's registry values as an installation writes them, and a
// source directory of ClamAV databases made here (text formats, and a .cud
// built by sigtool when the engine loads that container, which the set
// maker tells in a scratch store). The scheduled
// hour runs Tollan, whose client builds a set of the databases and
// installs it; the gateway loads it while a client keeps opening SMTP
// sessions, none of which may be refused; then a message carrying a sample
// that only the new set knows is cleaned on its way to Postfix's
// smtp-sink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/files.h"
#include "core/tests/support/scoped_env.h"
#include "gateway/tests/support/activity_lines.h"
#include "gateway/tests/support/gateway_instance.h"
#include "gateway/tests/support/mail_peers.h"
#include "launcher/launcher_settings.h"

namespace {

namespace fs = std::filesystem;
using gwtest::DnsZone;
using gwtest::GatewayInstance;
using gwtest::RunningGateway;
using gwtest::SmtpSink;
using testsupport::ReadWhole;
using testsupport::WriteWhole;

const std::string kSample = "ZELORM-DEFINITIONS-UPDATE-SAMPLE-7f3a";

template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(120)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string Hex(const std::string& bytes) {
    std::string hex;
    char pair[3];
    for (unsigned char c : bytes) {
        snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

// One SMTP session: the greeting must be 220; then QUIT. False when the
// connection or the greeting failed.
bool SmtpSessionGreeted(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct timeval wait = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool greeted = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        char reply[512];
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        greeted = n >= 4 && std::string(reply, 4) == "220 ";
        send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
        recv(fd, reply, sizeof reply, 0);
    }
    close(fd);
    return greeted;
}

class DefinitionsUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(gwtest::kSmtpSinkPath, X_OK) != 0 || access(gwtest::kDnsmasqPath, X_OK) != 0)
            GTEST_SKIP() << "smtp-sink or dnsmasq is not installed";
        m_Port = gwtest::FreePort();
        m_Instance.InstallCatalogs();
        m_Sink = std::make_unique<SmtpSink>();
        ASSERT_TRUE(m_Sink->Started());
        m_Zone = std::make_unique<DnsZone>(
            m_Instance.Dir(), "update.test",
            std::vector<std::string>{"--host-record=client.update.test,127.0.0.1"});
        ASSERT_TRUE(m_Zone->Started());
    }
    void TearDown() override {
        if (m_Gateway) m_Gateway->Stop();
    }

    // The source: an .ndb with the sample's signature, an .hdb large
    // enough that loading it takes a moment, and a .cud when sigtool and
    // the engine can make and load one.
    std::string MakeSource() {
        const std::string source = m_Instance.Path("clamav");
        fs::create_directory(source);
        WriteWhole(source + "/update.ndb", "Zelorm.Test.UpdateSample:0:*:" + Hex(kSample) + "\n");
        std::string hashes;
        for (int i = 0; i < 20000; ++i) {
            char line[80];
            snprintf(line, sizeof line, "%08x%024x:%d:Zelorm.Test.Filler.%d\n", i, i * 7 + 1,
                     1000 + i, i);
            hashes += line;
        }
        WriteWhole(source + "/filler.hdb", hashes);

        const std::string build = m_Instance.Path("cud");
        fs::create_directory(build);
        WriteWhole(build + "/COPYING", "test signatures\n");
        WriteWhole(build + "/extra.ndb", "Zelorm.Test.Cud:0:*:" + Hex("ZELORM-CUD-SAMPLE") + "\n");
        const int made = gwtest::Shell("cd '" + build + "' && echo tester | sigtool --build=extra.cud"
                                       " --unsigned --cvd-version=3 --no-cdiff --datadir='" +
                                       build + "' >sigtool.log 2>&1");
        // The set maker says whether the engine loads the container (it may
        // not yet): in a scratch store of its own.
        if (made == 0 && fs::exists(build + "/extra.cud") &&
            gwtest::RunProgram({ZELORM_MKDEFSET, "--common-files", build + "/store",
                                build + "/extra.cud"},
                               m_Instance.Environment({{"ZELORM_REGISTRY", build + "/reg"}}),
                               build + "/mkdefset")
                    .status == 0)
            fs::copy_file(build + "/extra.cud", source + "/extra.cud");
        return source;
    }

    std::vector<gatewaytest::ActivityFields> Records() {
        std::vector<gatewaytest::ActivityFields> all;
        for (const auto& entry : fs::directory_iterator(m_Instance.Path("log"))) {
            if (entry.path().filename().string().rfind("zelgw", 0) != 0) continue;
            size_t read = 0;
            for (auto& r : gatewaytest::ReadActivityRecords(entry.path(), &read)) all.push_back(r);
        }
        return all;
    }
    bool HasRecord(const char* event) {
        for (auto& r : Records())
            if (r[2] == event) return true;
        return false;
    }

    GatewayInstance m_Instance;
    int m_Port = 0;
    std::unique_ptr<SmtpSink> m_Sink;
    std::unique_ptr<DnsZone> m_Zone;
    std::unique_ptr<RunningGateway> m_Gateway;
};

TEST_F(DefinitionsUpdateTest, AScheduledUpdateInstallsTheDatabasesWhileSmtpStaysOpen) {
    // The launcher's values as `zelorm -install` writes them, with the
    // test's source.
    const std::string source = MakeSource();
    {
        testsupport::ScopedEnv registry("ZELORM_REGISTRY", m_Instance.Path("registry.reg"));
        const std::string program = gwtest::ProgramPath();
        ASSERT_EQ("", WriteLauncherSettings(program.substr(0, program.rfind('/')), source));
    }
    // Every hour, every weekday; the frozen clock stands at minute 0.
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    local.tm_min = 0;
    local.tm_sec = 0;
    const time_t hour = mktime(&local);
    m_Instance.WriteConfig(
        {"DS,SMTPPort=" + std::to_string(m_Port) +
         ",SMTPIncoming=4,SMTPOutgoing=2,RelayMode=H,RelayAllowHosts=client.update.test,"
         "RelayHost=" + m_Sink->Address() + ",RelayHostPort=" + std::to_string(m_Sink->Port()) +
         ",ZELORMRazoVidezScan=1,ZELORMRazoVidezResponse1=2,ZELORMKBEnableSched=1,ZELORMKBSchedHours=*,"
         "ZELORMKBSchedWeekdays=*"});

    // SMTP sessions one after another from the start, until the new set is
    // in use; bounded by their count.
    std::atomic<bool> done{false};
    std::atomic<int> sessions{0}, refused{0};
    m_Gateway = std::make_unique<RunningGateway>(
        m_Instance,
        std::map<std::string, std::string>{{"ZELORM_TEST_TIME", std::to_string(hour)},
                                           {"ZELORM_RESOLV_CONF", m_Zone->ResolvConf()}},
        m_Instance.Path("run"));
    ASSERT_TRUE(m_Gateway->WaitStarted()) << m_Gateway->Errors();
    std::thread client([&] {
        while (!done.load() && sessions.load() < 200000) {
            if (!SmtpSessionGreeted(m_Port)) ++refused;
            ++sessions;
        }
    });
    // 304: the scanner switched to the newest set.
    const bool reloaded = Eventually([&] { return HasRecord("304"); });
    done = true;
    client.join();
    ASSERT_TRUE(reloaded) << m_Gateway->Errors();
    EXPECT_EQ(0, refused.load()) << "of " << sessions.load();
    EXPECT_GT(sessions.load(), 0);
    const std::string config = ReadWhole(m_Instance.Path("local/shared-config"));
    EXPECT_NE(std::string::npos, config.find("ZELORMKBLastResult=0")) << config;

    // The sample is known only to the new set: its attachment is cleaned.
    const std::string message =
        "From: a@client.update.test\r\nTo: b@dest.test\r\nSubject: sample\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
        "--XX\r\nContent-Type: text/plain\r\n\r\nHello.\r\n"
        "--XX\r\nContent-Type: application/octet-stream; name=\"sample.bin\"\r\n"
        "Content-Disposition: attachment; filename=\"sample.bin\"\r\n\r\n" +
        kSample + "\r\n--XX--\r\n";
    WriteWhole(m_Instance.Path("sample.eml"), message);
    ASSERT_EQ("250", gwtest::SendMail(m_Port, "client.update.test", "a@client.update.test",
                                      {"b@dest.test"}, m_Instance.Path("sample.eml"),
                                      m_Instance.Dir()));
    auto received = m_Sink->WaitForMessages(1);
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(std::string::npos, received[0].text.find(kSample)) << received[0].text;
    EXPECT_NE(std::string::npos, received[0].text.find("Hello.")) << received[0].text;
    for (const std::string& event : m_Instance.Events())
        EXPECT_EQ(std::string::npos, event.find("Kelbrook")) << event;
}

}  // namespace
