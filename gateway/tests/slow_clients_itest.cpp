// The running gateway (`zelorm -debug`) while trickling clients from ten
// loopback addresses (127.0.0.2 to 127.0.0.11) hold every SMTP session
// worker with a NOOP now and then, and every web worker with a request head
// sent a byte at a time: a legitimate client from 127.0.0.1 still gets its
// SMTP greeting and sends its mail (Python's smtplib), and the web
// administration still answers it (curl). Without room made for it, it
// would wait for the 300-s command time-out or the 30-s head limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/files.h"
#include "gateway/tests/support/gateway_instance.h"

namespace {

using gwtest::ChildProgram;
using gwtest::GatewayInstance;
using gwtest::ProgramPath;
using testsupport::Eventually;
using testsupport::ReadWhole;
using testsupport::WriteWhole;

const std::string kStarted = "4:The gateway service has started.";
constexpr int kSmtpWorkers = 8;  // two per address: the default quarter
constexpr int kAddresses = 10;
constexpr int kPerAddress = 3;

// One trickling connection from 127.0.0.<host>: re-opened whenever the
// server ends it, so that the pressure stays.
struct Trickler {
    int host = 0;
    int port = 0;
    bool smtp = false;
    int fd = -1;
    bool greeted = false;

    void Open() {
        if (fd >= 0)
            close(fd);
        greeted = false;
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(host));
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (!smtp)
            Send("GET /Display HTTP/1.0\r\nX-Slow: ");
    }
    void Send(const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    // Reads what came; false when the server ended the connection.
    bool Drain() {
        char buffer[4096];
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS &&
                           errno != ENOTCONN))
                return false;
            if (n < 0)
                return true;
            if (smtp && std::string(buffer, static_cast<size_t>(n)).rfind("220 ", 0) == 0)
                greeted = true;
        }
    }
};

// The ten addresses' connections, kept trickling by one thread: every
// second an SMTP connection that was greeted sends NOOP and a web
// connection one more byte of its head.
class Tricklers {
public:
    Tricklers(int smtpPort, int httpPort) {
        for (int host = 2; host < 2 + kAddresses; ++host) {
            for (int i = 0; i < kPerAddress; ++i) {
                m_All.push_back({host, smtpPort, true});
                m_All.push_back({host, httpPort, false});
            }
        }
        for (Trickler& t : m_All) t.Open();
        m_Thread = std::thread([this] { Run(); });
    }
    ~Tricklers() {
        m_Stop = true;
        m_Thread.join();
        for (Trickler& t : m_All) close(t.fd);
    }
    int Greeted() const { return m_Greeted; }

private:
    void Run() {
        while (!m_Stop) {
            int greeted = 0;
            for (Trickler& t : m_All) {
                if (!t.Drain()) {
                    t.Open();
                    continue;
                }
                if (t.smtp && t.greeted) {
                    t.Send("NOOP\r\n");
                    ++greeted;
                } else if (!t.smtp) {
                    t.Send("x");
                }
            }
            m_Greeted = greeted;
            for (int i = 0; i < 10 && !m_Stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::vector<Trickler> m_All;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Greeted{0};
    std::thread m_Thread;
};

int Shell(const std::string& command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SlowClientsTest, TricklingClientsDoNotLockALegitimateClientOut) {
    GatewayInstance instance;
    const int smtpPort = gwtest::FreePort();
    instance.InstallCatalogs();
    instance.WriteConfig({"DS,SMTPPort=" + std::to_string(smtpPort) +
                          ",SMTPIncoming=" + std::to_string(kSmtpWorkers) +
                          ",RelayMode=H,RelayAllowHosts=127.0.0.1,RelayHost=127.0.0.1,"
                          "RelayHostPort=" +
                          std::to_string(gwtest::FreePort())});
    ChildProgram gateway({ProgramPath(), "-debug"}, instance.Environment({}), instance.Path("run"));
    ASSERT_TRUE(gateway.Started());
    ASSERT_TRUE(Eventually(
        [&] {
            auto events = instance.Events();
            return std::find(events.begin(), events.end(), kStarted) != events.end();
        },
        std::chrono::seconds(60)))
        << gateway.Errors();

    Tricklers tricklers(smtpPort, instance.HttpPort());
    // Every session worker serves a trickler; the rest of them wait.
    ASSERT_TRUE(Eventually([&] { return tricklers.Greeted() >= kSmtpWorkers; },
                           std::chrono::seconds(30)));

    // The bounds below fail the test rather than hang it; they are far
    // below the time-outs a legitimate client would otherwise wait for.
    std::string script = instance.Path("send.py");
    WriteWhole(script,
               "import smtplib, sys\n"
               "with smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=30) as s:\n"
               "    s.helo('legit.client.test')\n"
               "    r = s.sendmail('joe@example.com', ['ann@example.org'],\n"
               "                   b'Subject: still served\\r\\n\\r\\nhello\\r\\n')\n"
               "    assert not r, r\n");
    EXPECT_EQ(0, Shell("timeout 60 python3 " + script + " " + std::to_string(smtpPort) + " >" +
                       instance.Path("py.out") + " 2>&1"))
        << ReadWhole(instance.Path("py.out"));

    EXPECT_EQ(0, Shell("curl -s -o /dev/null --max-time 10 -w '%{http_code}' http://127.0.0.1:" +
                       std::to_string(instance.HttpPort()) + "/no/such/page >" +
                       instance.Path("curl.out")));
    EXPECT_EQ("302", ReadWhole(instance.Path("curl.out")));

    ASSERT_TRUE(gateway.Signal(SIGTERM));
    EXPECT_EQ(0, gateway.Wait());
}

}  // namespace
