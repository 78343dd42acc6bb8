// CVornTCPSocket over real loopback connections: lines across receives,
// partial lines at a time-out and at the end of data, connect failures and
// the next address, the connect and send time-outs, the line bound, misuse.
#include "net/tcp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/temp_dir.h"
#include "core/tests/support/test_catalog.h"
#include "platform/sockets.h"

namespace {

uint32_t Loopback(const char* text = "127.0.0.1") {
    int address = 0;
    EXPECT_TRUE(ParseDottedQuad(CVornString(text), &address));
    return static_cast<uint32_t>(address);
}

// A listening descriptor on a free loopback port (in *port), made through
// the platform layer alone; -1 when any step fails.
int RawListener(int backlog, uint16_t* port) {
    int fd = platform::SocketCreate(platform::SocketType::Stream);
    if (fd < 0)
        return -1;
    if (platform::SocketBind(fd, Loopback(), 0) != 0 || platform::SocketListen(fd, backlog) != 0 ||
        platform::SocketLocalAddress(fd, nullptr, port) != 0) {
        platform::SocketClose(fd);
        return -1;
    }
    return fd;
}

// An accept on a listener in a thread of its own, with a long wait, for
// the test to end from this thread. Once made, the accept is most often
// asleep in its wait (the thread's state in /proc reads 'S'); an action of
// the test that comes before it is refused or answered by the accept all
// the same.
class AcceptInAnotherThread {
public:
    explicit AcceptInAnotherThread(CVornTCPSocket& listener)
        : m_Thread([this, &listener] {
              m_Tid = gettid();
              m_Accepted = listener.AcceptWithin(m_Server, 30 * 1000);
              m_Error = listener.GetError();
          }) {
        while (m_Tid == 0) std::this_thread::yield();
        std::string stat = "/proc/self/task/" + std::to_string(m_Tid.load()) + "/stat";
        for (int i = 0; i < 100000 && state(stat) != 'S'; ++i) std::this_thread::yield();
    }
    ~AcceptInAnotherThread() {
        if (m_Thread.joinable())
            m_Thread.join();
    }
    // Waits for the accept to end: its result, and the listener's last
    // error then in *error.
    bool Join(int* error) {
        m_Thread.join();
        *error = m_Error;
        return m_Accepted;
    }
    CVornTCPSocket& Server() { return m_Server; }

private:
    // The state letter from a thread's stat file; '?' when unreadable.
    static char state(const std::string& statPath) {
        std::ifstream in(statPath);
        std::string line;
        std::getline(in, line);
        size_t paren = line.rfind(')');
        return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
    }

    CVornTCPSocket m_Server;
    std::atomic<pid_t> m_Tid{0};
    bool m_Accepted = true;
    int m_Error = 0;
    std::thread m_Thread;  // last: the members above exist before it runs
};

std::string Text(CVornString& s) {
    return std::string(s.CStr(), s.Length());
}

class TcpSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        CVornTCPSocket::SetConnectTimeoutMs(2000);
        CVornTCPSocket::SetSendTimeoutMs(500);
        CVornTCPSocket::SetIdleReceiveTimeoutMs(3000);
        CVornHostAddress any(Loopback(), 0);
        ASSERT_TRUE(m_Listener.Listen(any));
        CVornHostAddress local;
        ASSERT_TRUE(m_Listener.GetLocalAddress(local));
        m_Port = local.GetPort();
        ASSERT_NE(m_Port, 0);
    }
    void TearDown() override { CVornTCPSocket::ResetTimeouts(); }

    // A client connected to the listener, and the server's end in server.
    std::unique_ptr<CVornTCPSocket> ConnectPair(CVornTCPSocket& server) {
        auto client = std::make_unique<CVornTCPSocket>(CVornHostAddress(Loopback(), m_Port));
        EXPECT_TRUE(client->Connect());
        EXPECT_TRUE(m_Listener.Accept(server, 2));
        return client;
    }

    CVornTCPSocket m_Listener;
    unsigned short m_Port = 0;
};

TEST_F(TcpSocketTest, LinesAreCutAtTheDelimiterAlsoWhenItIsSplitAcrossReceives) {
    CVornTCPSocket server;
    auto client = ConnectPair(server);
    // Receives take at most 4064 bytes, so a CR at byte 4064 and its LF after
    // it arrive in different receives.
    std::string first(4063, 'a');
    first += "\r\nMAIL FROM:<a@b>\r\nQUIT";
    ASSERT_EQ(client->Write(first.data(), static_cast<int>(first.size())),
              static_cast<int>(first.size()));

    CVornString line;
    EXPECT_EQ(server.ReadUntil(line, "\r\n", 2), 4065);
    EXPECT_EQ(Text(line), std::string(4063, 'a') + "\r\n");
    EXPECT_EQ(server.ReadUntil(line, "\r\n", 2), 17);
    EXPECT_EQ(Text(line), "MAIL FROM:<a@b>\r\n");

    // The rest of a line that ends with the connection: its length, and the
    // end of data is flagged.
    client->Close();
    EXPECT_EQ(server.ReadUntil(line, "\r\n", 2), 4);
    EXPECT_EQ(Text(line), "QUIT");
    EXPECT_TRUE(server.IsEOF());
    EXPECT_EQ(server.ReadUntil(line, "\r\n", 2), 0);
}

TEST_F(TcpSocketTest, ReadUntilReturnsThePartialLineWhenTheWaitRunsOut) {
    CVornTCPSocket server;
    auto client = ConnectPair(server);
    ASSERT_EQ(client->Write("12345", 5), 5);

    CVornString line;
    EXPECT_EQ(server.ReadUntil(line, "\r\n", 1), 5);
    EXPECT_EQ(Text(line), "12345");
    EXPECT_EQ(server.GetError(), kTcpTimedOut);
    EXPECT_FALSE(server.IsEOF());
}

// A peer that never ends its line, sending nothing or a byte every 200 ms:
// the limit ends the call, with what came taken, although each wait alone
// would be longer and the bytes keep coming.
TEST_F(TcpSocketTest, AReadUntilWithALimitEndsAtItEvenWhileBytesKeepComing) {
    for (int trickleMs : {0, 200}) {
        CVornTCPSocket server;
        auto client = ConnectPair(server);
        std::atomic<bool> done{false};
        // It gives up after three seconds, so a call without the limit fails
        // rather than hangs.
        std::thread peer([&] {
            for (int sent = 0; !done && trickleMs > 0 && sent * trickleMs < 3000; ++sent) {
                if (client->Write("x", 1) != 1)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(trickleMs));
            }
        });
        CVornString line;
        auto start = std::chrono::steady_clock::now();
        int got = server.ReadUntil(line, "\r\n", 5, 700);
        auto took = std::chrono::steady_clock::now() - start;
        done = true;
        peer.join();
        EXPECT_EQ(got, line.Length()) << trickleMs;
        EXPECT_EQ(Text(line), std::string(static_cast<size_t>(got), 'x')) << trickleMs;
        if (trickleMs > 0) {
            EXPECT_GE(got, 2) << trickleMs;
        }
        EXPECT_EQ(server.GetError(), kTcpTimedOut) << trickleMs;
        EXPECT_GE(took, std::chrono::milliseconds(650)) << trickleMs;
        EXPECT_LT(took, std::chrono::milliseconds(2500)) << trickleMs;
    }
}

TEST_F(TcpSocketTest, AReadUntilWithALimitLeavesTheBytesAfterTheLineBuffered) {
    CVornTCPSocket server;
    auto client = ConnectPair(server);
    ASSERT_EQ(client->Write(CVornString("one\r\ntwo\r\nthr")), 13);
    CVornString line;
    EXPECT_EQ(server.ReadUntil(line, "\r\n", 1, 1000), 5);
    EXPECT_EQ(Text(line), "one\r\n");
    // The rest came in the same receive: a limit already over still hands
    // out the buffered line, then the buffered partial one.
    EXPECT_EQ(server.ReadUntil(line, "\r\n", 1, 0), 5);
    EXPECT_EQ(Text(line), "two\r\n");
    EXPECT_EQ(server.ReadUntil(line, "\r\n", 1, 0), 3);
    EXPECT_EQ(Text(line), "thr");
    EXPECT_EQ(server.GetError(), kTcpTimedOut);
}

TEST_F(TcpSocketTest, ANoWaitReadStillEndsAtTheIdleReceiveTimeout) {
    CVornTCPSocket::SetIdleReceiveTimeoutMs(200);
    CVornTCPSocket server;
    auto client = ConnectPair(server);
    CVornString line;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.ReadUntil(line, "\r\n", 0), 0);
    EXPECT_EQ(server.GetError(), kTcpTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(TcpSocketTest, ReadStopsAtTheEndOfDataWithWhatCame) {
    CVornTCPSocket server;
    auto client = ConnectPair(server);
    ASSERT_EQ(client->Write(CVornString("abcd")), 4);
    client->Close();
    CVornString out;
    EXPECT_EQ(server.Read(out, 10, 2), 4);
    EXPECT_EQ(Text(out), "abcd");
    EXPECT_TRUE(server.IsEOF());
}

TEST_F(TcpSocketTest, ReadKeepsTheBytesThatCameBeforeAReset) {
    CVornTCPSocket server;
    int raw = platform::SocketCreate(platform::SocketType::Stream);
    ASSERT_GE(raw, 0);
    ASSERT_EQ(platform::SocketConnect(raw, Loopback(), m_Port, 2000), 0);
    ASSERT_TRUE(m_Listener.Accept(server, 2));
    std::string data = "line\r\n" + std::string(94, 'x');
    ASSERT_EQ(platform::SocketSend(raw, data.data(), data.size(), 1000), 100);
    // Taking the line leaves the rest in the socket's own buffer.
    CVornString line;
    ASSERT_EQ(server.ReadUntil(line, "\r\n", 2), 6);
    // Linger 0: closing sends a reset instead of an orderly end.
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(raw, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    platform::SocketClose(raw);

    CVornString rest;
    EXPECT_EQ(server.Read(rest, 0, 2), 94);
    EXPECT_EQ(Text(rest), std::string(94, 'x'));
}

TEST_F(TcpSocketTest, ALineOverTheBoundIsAnErrorNotUnboundedMemory) {
    CVornTCPSocket server;
    auto client = ConnectPair(server);
    std::string flood(CVornTCPSocket::kMaxLineLength + 8192, 'z');
    std::thread writer([&] { client->Write(flood.data(), static_cast<int>(flood.size())); });
    CVornString line;
    EXPECT_EQ(server.ReadUntil(line, "\r\n", 2), -1);
    EXPECT_EQ(server.GetError(), kTcpLineTooLong);
    EXPECT_LT(line.Length(), CVornTCPSocket::kMaxLineLength + 4064);
    writer.join();
}

TEST_F(TcpSocketTest, AWriteToAPeerThatStopsReadingEndsAtTheSendTimeout) {
    CVornTCPSocket server;  // never reads
    auto client = ConnectPair(server);
    std::string block(1 << 20, 'q');
    auto start = std::chrono::steady_clock::now();
    int last = 0;
    // Loopback buffers hold a few megabytes; the writes fill them and then one
    // comes back short instead of blocking.
    for (int i = 0; i < 256; ++i) {
        last = client->Write(block.data(), static_cast<int>(block.size()));
        if (last != static_cast<int>(block.size()))
            break;
    }
    EXPECT_LT(last, static_cast<int>(block.size()));
    EXPECT_EQ(client->GetError(), kTcpTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A file of size bytes under /tmp, removed with the object.
struct TempFile {
    explicit TempFile(const std::string& bytes) {
        char name[] = "/tmp/tcp_socket_test_XXXXXX";
        m_Fd = mkstemp(name);
        m_Path = name;
        EXPECT_GE(m_Fd, 0);
        EXPECT_EQ(write(m_Fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~TempFile() {
        close(m_Fd);
        unlink(m_Path.c_str());
    }
    int m_Fd;
    std::string m_Path;
};

TEST_F(TcpSocketTest, SendFileSendsTheFilesBytesFromTheOffsetAndStopsAtItsEnd) {
    std::string bytes;
    for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>('a' + i % 23));
    TempFile file(bytes);
    CVornTCPSocket server;
    auto client = ConnectPair(server);
    // From an offset; then more than the file holds, which ends at its end.
    EXPECT_EQ(server.SendFile(file.m_Fd, 1000, 200000), 200000);
    EXPECT_EQ(server.SendFile(file.m_Fd, 250000, 90000), 50000);
    // The socket blocks again afterwards: a plain write still sends it all.
    EXPECT_EQ(server.Write("end", 3), 3);
    server.Close();
    CVornString got(CVornString::kUnlocked);
    client->Read(got, 0, 5);
    EXPECT_TRUE(Text(got) == bytes.substr(1000, 200000) + bytes.substr(250000) + "end")
        << got.Length() << " bytes";
}

TEST_F(TcpSocketTest, SendFileToAPeerThatStopsReadingEndsAtTheSendTimeout) {
    TempFile file(std::string(32 << 20, 'f'));
    CVornTCPSocket server;
    auto client = ConnectPair(server);  // never reads
    long long sent = server.SendFile(file.m_Fd, 0, 32 << 20);
    EXPECT_GE(sent, 0);
    EXPECT_LT(sent, 32 << 20);
    EXPECT_EQ(server.GetError(), kTcpTimedOut);
    EXPECT_EQ(server.SendFile(-1, 0, 1), -1);
}

TEST_F(TcpSocketTest, ARefusingAddressIsSkippedForTheNextOne) {
    // Nothing listens on 127.0.0.2 at this port: the listener is bound to
    // 127.0.0.1 only.
    CVornHostAddress host(Loopback("127.0.0.2"), m_Port);
    host.AddAddress(CVornHostAddressEntry(Loopback()));
    CVornTCPSocket client(host);
    EXPECT_TRUE(client.Connect());
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.GetError(), kTcpRefused);
    CVornTCPSocket server;
    EXPECT_TRUE(m_Listener.Accept(server, 2));

    CVornTCPSocket refused(CVornHostAddress(Loopback("127.0.0.2"), m_Port));
    EXPECT_FALSE(refused.Connect());
    EXPECT_EQ(refused.GetError(), kTcpRefused);
    EXPECT_FALSE(refused.IsConnected());
}

// Both ends of a connection send small writes at once (no delay for the
// peer's acknowledgement): the accepted end takes it from its listener.
TEST_F(TcpSocketTest, BothEndsOfAConnectionSendWithoutDelay) {
    auto noDelay = [](int fd) {
        int on = 0;
        socklen_t length = sizeof on;
        EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length));
        return on != 0;
    };
    uint16_t port = 0;
    int listener = RawListener(4, &port);
    ASSERT_GE(listener, 0);
    int client = platform::SocketCreate(platform::SocketType::Stream);
    ASSERT_GE(client, 0);
    ASSERT_EQ(platform::SocketConnect(client, Loopback(), port, 2000), 0);
    int accepted = platform::SocketAccept(listener, 2000, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(noDelay(client));
    EXPECT_TRUE(noDelay(accepted));
    platform::SocketClose(accepted);
    platform::SocketClose(client);
    platform::SocketClose(listener);
}

TEST_F(TcpSocketTest, ConnectToAListenerWithAFullQueueEndsAtTheConnectTimeout) {
    // A listener that never accepts, with the smallest backlog: once its
    // queue is full the kernel drops further handshakes, as a host that does
    // not answer would.
    uint16_t port = 0;
    int full = RawListener(1, &port);
    ASSERT_GE(full, 0);

    CVornTCPSocket::SetConnectTimeoutMs(300);
    std::vector<std::unique_ptr<CVornTCPSocket>> clients;
    bool timedOut = false;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 16 && !timedOut; ++i) {
        auto c = std::make_unique<CVornTCPSocket>(CVornHostAddress(Loopback(), port));
        if (!c->Connect()) {
            EXPECT_EQ(c->GetError(), kTcpSystemTimedOut);
            timedOut = true;
        }
        clients.push_back(std::move(c));
    }
    EXPECT_TRUE(timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    platform::SocketClose(full);
}

TEST_F(TcpSocketTest, AReconnectedSocketDoesNotHandOutTheOldConnectionsBytes) {
    auto client = std::make_unique<CVornTCPSocket>(CVornHostAddress(Loopback(), m_Port));
    CVornTCPSocket server1;
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(m_Listener.Accept(server1, 2));
    ASSERT_EQ(server1.Write(CVornString("one\r\nleft")), 9);
    CVornString line;
    ASSERT_EQ(client->ReadUntil(line, "\r\n", 2), 5);
    // Wait, bounded, until "left" is in the client's buffer.
    CVornString part;
    ASSERT_EQ(client->Read(part, 2, 2), 2);
    ASSERT_TRUE(client->Close());

    CVornTCPSocket server2;
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(m_Listener.Accept(server2, 2));
    ASSERT_EQ(server2.Write(CVornString("two\r\n")), 5);
    EXPECT_EQ(client->ReadUntil(line, "\r\n", 2), 5);
    EXPECT_EQ(Text(line), "two\r\n");
}

TEST_F(TcpSocketTest, MisuseIsRefusedWithItsErrorCode) {
    CVornTCPSocket closed(CVornHostAddress(Loopback(), m_Port));
    CVornTCPSocket other;
    CVornHostAddress peer;
    CVornString s("x");
    CVornTCPSocket* const c = &closed;
    CVornTCPSocket* const l = &m_Listener;
    struct Case {
        const char* what;
        std::function<bool()> call;
        CVornTCPSocket* socket;
        int error;
    } cases[] = {
        {"write on closed", [&] { return closed.Write(s) == -1; }, c, kTcpNotConnected},
        {"write null data", [&] { return closed.Write(nullptr, 3) == -1; }, c, kTcpBadArgument},
        {"read negative count", [&] { return closed.Read(s, -1, 0) == -1; }, c, kTcpBadArgument},
        {"read on closed", [&] { return closed.Read(s, 1, 0) == -1; }, c, kTcpNotConnected},
        {"empty delimiter", [&] { return closed.ReadUntil(s, "", 0) == -1; }, c, kTcpBadArgument},
        {"null delimiter", [&] { return closed.ReadUntil(s, nullptr, 0) == -1; }, c,
         kTcpBadArgument},
        {"close closed", [&] { return !closed.Close(); }, c, kTcpNotConnected},
        {"eof on closed", [&] { return !closed.IsEOF(); }, c, kTcpNotConnected},
        {"peer of closed", [&] { return !closed.GetPeerAddress(peer); }, c, kTcpNotConnected},
        {"accept on closed", [&] { return !closed.Accept(other, 0); }, c, kTcpAcceptOnClosed},
        {"listen twice", [&] { return !m_Listener.Listen(); }, l, kTcpAlreadyListening},
        {"connect a listener", [&] { return !m_Listener.Connect(); }, l, kTcpAlreadyListening},
    };
    for (auto& k : cases) {
        EXPECT_TRUE(k.call()) << k.what;
        EXPECT_EQ(k.socket->GetError(), k.error) << k.what;
    }
}

TEST_F(TcpSocketTest, ListenOnAPortInUseFailsWithAddressInUse) {
    CVornTCPSocket second;
    EXPECT_EQ(0, second.GetListenSystemError());
    EXPECT_FALSE(second.Listen(CVornHostAddress(Loopback(), m_Port)));
    EXPECT_EQ(second.GetError(), kTcpAddressInUse);
    EXPECT_EQ(EADDRINUSE, second.GetListenSystemError());
}

// The errors an administrator can mend are said in the catalogue's words
// with the port; any other error, and a text missing from the catalogue,
// in the system's own words.
TEST(ListenFailureReasonTest, KnownErrorsTakeTheCatalogueWordsOthersTheSystems) {
    testsupport::TempDir dir("zelorm-listenwords");
    const std::map<int, std::string> withPort = {{922, " %d"}, {923, " %d"}, {924, " %d"}};
    ASSERT_EQ(0, testsupport::LoadBaseCatalog(dir.Path("messages"),
                                              testsupport::NumberedCatalog(930, withPort), 930));
    struct Case {
        int error;
        int port;
        std::string reason;
    } cases[] = {
        {EADDRINUSE, 2525, "M922 2525"},
        {EACCES, 25, "M923 25"},
        {EADDRNOTAVAIL, 2525, "M924 2525"},
        {ENOBUFS, 2525, strerror(ENOBUFS)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.reason, ListenFailureReason(c.error, c.port)) << c.error;

    ASSERT_EQ(0, testsupport::LoadBaseCatalog(dir.Path("messages"),
                                              testsupport::NumberedCatalog(930, withPort, {922}),
                                              930));
    EXPECT_EQ(strerror(EADDRINUSE), ListenFailureReason(EADDRINUSE, 2525));
    testsupport::ClearBaseCatalog();
}

TEST_F(TcpSocketTest, AcceptWithNothingPendingEndsAtItsWait) {
    CVornTCPSocket server;
    EXPECT_FALSE(m_Listener.Accept(server, 1));
    EXPECT_EQ(m_Listener.GetError(), kTcpTimedOut);
}

// The accept runs outside the listener's lock, so a close from another
// thread ends an accept that waits on it; the close used to wait for the
// accept's whole wait, and the accept then reported a time-out.
TEST_F(TcpSocketTest, ACloseFromAnotherThreadEndsAnAcceptThatWaits) {
    AcceptInAnotherThread waiter(m_Listener);
    EXPECT_TRUE(m_Listener.Close());
    int error = 0;
    EXPECT_FALSE(waiter.Join(&error));
    EXPECT_EQ(error, kTcpAcceptOnClosed);
    EXPECT_FALSE(waiter.Server().IsConnected());
}

// A listener replaced while another thread waits on it (the TCP server
// moves a new one in when its address changes): the waiting accept reports
// nothing accepted, as at the end of its wait, not a failure, and the new
// listener takes the next connection.
TEST_F(TcpSocketTest, AnAcceptWhoseListenerIsReplacedMeanwhileReportsNothingAccepted) {
    AcceptInAnotherThread waiter(m_Listener);
    CVornTCPSocket candidate;
    ASSERT_TRUE(candidate.Listen(CVornHostAddress(Loopback(), 0)));
    CVornHostAddress local;
    ASSERT_TRUE(candidate.GetLocalAddress(local));
    ASSERT_TRUE(m_Listener.TakeOver(candidate));
    int error = 0;
    EXPECT_FALSE(waiter.Join(&error));
    EXPECT_EQ(error, kTcpTimedOut);

    CVornTCPSocket client(CVornHostAddress(Loopback(), local.GetPort()));
    ASSERT_TRUE(client.Connect());
    CVornTCPSocket next;
    EXPECT_TRUE(m_Listener.Accept(next, 5));
}

// Several threads accept on one listener: an accept that finds nothing
// waiting returns at its wait (a listener that blocked would hold it until
// the next connection), and the wait for a connection tells when one came.
TEST_F(TcpSocketTest, AnAcceptWithoutWaitTakesOnlyAConnectionThatWaitsAlready) {
    CVornTCPSocket server;
    EXPECT_FALSE(m_Listener.WaitForConnection(0));
    EXPECT_FALSE(m_Listener.AcceptWithin(server, 0));
    EXPECT_EQ(m_Listener.GetError(), kTcpTimedOut);

    CVornTCPSocket client(CVornHostAddress(Loopback(), m_Port));
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(m_Listener.WaitForConnection(2000));
    ASSERT_TRUE(m_Listener.AcceptWithin(server, 0));
    EXPECT_TRUE(server.IsConnected());
    EXPECT_EQ(client.Write("x\r\n", 3), 3);
    CVornString line;
    EXPECT_EQ(server.ReadUntil(line, "\r\n", 2), 3);
    CVornTCPSocket none;
    EXPECT_FALSE(m_Listener.AcceptWithin(none, 0));
}

TEST_F(TcpSocketTest, TakeOverMovesAConnectionIntoAListenerAndClosesTheListener) {
    CVornTCPSocket accepted;
    auto client = ConnectPair(accepted);
    ASSERT_EQ(client->Write(CVornString("hi\r\n")), 4);
    CVornString first;
    ASSERT_EQ(accepted.Read(first, 1, 2), 1);  // "i\r\n" now buffered

    ASSERT_TRUE(m_Listener.TakeOver(accepted));
    EXPECT_TRUE(m_Listener.IsConnected());
    EXPECT_FALSE(accepted.IsConnected());
    CVornString line;
    EXPECT_EQ(m_Listener.ReadUntil(line, "\r\n", 2), 3);
    // The old listening port is gone.
    CVornTCPSocket late(CVornHostAddress(Loopback(), m_Port));
    EXPECT_FALSE(late.Connect());
    // The peer's view of the moved connection.
    CVornHostAddress peer;
    ASSERT_TRUE(m_Listener.GetPeerAddress(peer));
    CVornHostAddress clientLocal;
    ASSERT_TRUE(client->GetLocalAddress(clientLocal));
    EXPECT_EQ(peer.GetPort(), clientLocal.GetPort());
}

TEST_F(TcpSocketTest, AHostWithoutAddressCannotConnect) {
    CVornTCPSocket unnamed(CVornHostAddress("", 0));
    EXPECT_FALSE(unnamed.Connect());
    EXPECT_EQ(unnamed.GetError(), kTcpNoAddress);
}

}  // namespace
