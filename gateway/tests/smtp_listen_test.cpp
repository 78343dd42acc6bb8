// The SMTP server and a port it cannot listen on: the reason it gives, the
// event said once for each cause, the tries again with the port the settings
// hold, the start as soon as the port is free, a settings save beside the
// tries, a stop during them, and a server held back that never starts.
#include <unistd.h>

#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "core/tests/support/event_count.h"
#include "gateway/smtp_server.h"
#include "gateway/spool_queue.h"
#include "gateway/tests/support/gateway_instance.h"
#include "gateway/tests/support/mail_peers.h"
#include "gateway/tests/support/spool_fixture.h"

namespace {

using gwtest::FreePort;

// True when something accepts a connection on the loopback port now.
bool Accepts(int port) {
    return gwtest::AcceptsNow("127.0.0.1", port);
}

class SmtpListenTest : public spooltest::SpoolTest {
protected:
    void SetUp() override {
        SpoolTest::SetUp();
        ASSERT_EQ(0, testsupport::LoadBaseCatalog(
                         m_Dir + "/messages",
                         testsupport::NumberedCatalog(kBaseCatalogCount, {{136, " %s %s %d"},
                                                                          {153, " %s"},
                                                                          {579, " %s %d"},
                                                                          {922, " %d"},
                                                                          {923, " %d"},
                                                                          {924, " %d"},
                                                                          {925, " %d"}}),
                         kBaseCatalogCount));
        m_Port = FreePort();
        SetPort(m_Port);
        m_Fast = std::make_unique<CMessageQueue>("fastq", m_Spool.c_str());
        m_Slow = std::make_unique<CMessageQueue>("slowq", m_Spool.c_str());
        m_Server = std::make_unique<SMTP>(nullptr, m_Fast.get(), m_Slow.get(), m_Spool.c_str());
        Events();
    }
    void TearDown() override {
        m_Server.reset();
        m_Fast.reset();
        m_Slow.reset();
        for (int fd : m_Held) close(fd);
        SpoolTest::TearDown();
    }

    static void SetPort(int port) {
        CVornString value(std::to_string(port).c_str());
        ASSERT_EQ(0, CVornConfigStore::SetAttribute('S', nullptr, "SMTPPort", value, 0));
    }

    // Another program's listener on port, closed by Free or at the end.
    void Hold(int port) {
        int fd = gwtest::OccupyPort(port);
        ASSERT_GE(fd, 0);
        m_Held.push_back(fd);
    }
    void Free() {
        for (int fd : m_Held) close(fd);
        m_Held.clear();
    }

    // The events since the last look whose text begins with M<number>.
    static std::vector<std::string> Only(const std::vector<std::string>& events,
                                         std::vector<int> numbers) {
        std::vector<std::string> out;
        for (const std::string& e : events) {
            for (int n : numbers) {
                const std::string text = e.substr(e.find(':') + 1);
                if (text == "M" + std::to_string(n) ||
                    text.rfind("M" + std::to_string(n) + " ", 0) == 0)
                    out.push_back(e);
            }
        }
        return out;
    }

    static std::string InUse(int port) { return "M922 " + std::to_string(port); }

    int m_Port = 0;
    std::vector<int> m_Held;
    std::unique_ptr<CMessageQueue> m_Fast;
    std::unique_ptr<CMessageQueue> m_Slow;
    std::unique_ptr<SMTP> m_Server;
};

// Before start-up reaches it the server names the port of its settings;
// while the port is taken it says why, and says it once for each cause
// however often it tries; the tries follow the port the settings hold; it
// listens, and says so once, on the try after the port is freed.
TEST_F(SmtpListenTest, ATakenPortIsSaidOnceForEachCauseAndTakenAsSoonAsItIsFree) {
    SMTP::ListenState before = m_Server->GetListenState();
    EXPECT_FALSE(before.m_Listening);
    EXPECT_EQ(m_Port, before.m_Port);
    EXPECT_EQ("M937", before.m_Reason);
    EXPECT_FALSE(before.m_Retrying);

    const int other = FreePort();
    Hold(m_Port);
    Hold(other);
    // Tries run at once one after the other; the hook, after each try of
    // the retry thread, moves the test on: after the fourth try on the first
    // port the setting names the other (taken too); after the second try
    // there, that port is freed.
    // The first try waits until the state while the port is taken has been
    // read, so a fast retry thread cannot run ahead of the test.
    int retries = 0;
    testsupport::EventCount tries;
    std::latch looked(1);
    m_Server->SetRetryMilliseconds(1);
    m_Server->SetRetryHook([&] {
        if (++retries == 1)
            looked.wait();
        if (retries == 3)
            SetPort(other);
        if (retries == 5)
            Free();
        tries.Add();
    });
    EXPECT_FALSE(m_Server->StartRetrying());
    SMTP::ListenState taken = m_Server->GetListenState();
    EXPECT_FALSE(taken.m_Listening);
    EXPECT_EQ(m_Port, taken.m_Port);
    EXPECT_EQ(InUse(m_Port), taken.m_Reason);
    EXPECT_TRUE(taken.m_Retrying);
    looked.count_down();

    ASSERT_TRUE(tries.WaitFor(6));
    EXPECT_TRUE(m_Server->IsRunning());
    SMTP::ListenState listening = m_Server->GetListenState();
    EXPECT_TRUE(listening.m_Listening);
    EXPECT_EQ(other, listening.m_Port);
    EXPECT_EQ("", listening.m_Reason);
    EXPECT_TRUE(Accepts(other));

    const std::string p = std::to_string(m_Port);
    const std::string o = std::to_string(other);
    const std::vector<std::string> expected = {
        "1:M136 [0.0.0.0]." + p + " " + InUse(m_Port) + " " + std::to_string(EADDRINUSE),
        "1:M153 SMTP",
        "1:M579 " + InUse(m_Port) + " " + p,
        "1:M579 " + InUse(other) + " " + o,
        "4:M925 " + o,
    };
    EXPECT_EQ(expected, Only(Events(), {136, 153, 579, 925}));
    m_Server->Stop();
    EXPECT_EQ(6, tries.Count());
}

// A settings save while the tries go on starts the server once the port is
// free; the tries then end without a second start (which the framework
// would refuse with 150).
TEST_F(SmtpListenTest, ASaveBesideTheTriesStartsTheServerOnce) {
    Hold(m_Port);
    testsupport::EventCount failed;
    m_Server->SetRetryMilliseconds(1);
    m_Server->SetRetryHook([&] { failed.Add(); });
    EXPECT_FALSE(m_Server->StartRetrying());
    EXPECT_EQ(kSmtpConfigNotStarted, m_Server->Reconfigure());
    ASSERT_TRUE(failed.WaitFor(2));
    Free();
    std::vector<int> results(4, 0);
    std::vector<std::thread> saves;
    for (int& result : results) saves.emplace_back([&] { result = m_Server->Reconfigure(); });
    for (std::thread& save : saves) save.join();
    for (int result : results) EXPECT_EQ(kSmtpConfigDone, result);
    EXPECT_TRUE(m_Server->IsRunning());
    EXPECT_TRUE(Accepts(m_Port));

    m_Server->Stop();
    const std::vector<std::string> events = Events();
    EXPECT_EQ(std::vector<std::string>{"4:M925 " + std::to_string(m_Port)}, Only(events, {925}));
    EXPECT_EQ(1u, Only(events, {579}).size());
    EXPECT_TRUE(Only(events, {150}).empty());
}

// Stop ends the tries: no start follows, even with the port free, and the
// object may be deleted at once (a retry thread still in it would be a use
// after free).
TEST_F(SmtpListenTest, StopEndsTheTriesAndNothingStartsAfterIt) {
    Hold(m_Port);
    testsupport::EventCount failed;
    m_Server->SetRetryMilliseconds(1);
    m_Server->SetRetryHook([&] { failed.Add(); });
    EXPECT_FALSE(m_Server->StartRetrying());
    ASSERT_TRUE(failed.WaitFor(3));
    m_Server->Stop();
    Free();
    const int after = failed.Count();
    EXPECT_EQ(kSmtpConfigPortNotBound, m_Server->Reconfigure());
    EXPECT_FALSE(m_Server->Start());
    m_Server.reset();
    EXPECT_FALSE(Accepts(m_Port));
    EXPECT_EQ(after, failed.Count());
}

// Held back (no scanner), the server starts neither by itself nor on a save,
// and says why.
TEST_F(SmtpListenTest, AServerHeldBackNeverStarts) {
    m_Server->HoldBack(936);
    EXPECT_FALSE(m_Server->StartRetrying());
    EXPECT_FALSE(m_Server->Start());
    EXPECT_EQ(kSmtpConfigNotStarted, m_Server->Reconfigure());
    EXPECT_FALSE(m_Server->IsRunning());
    EXPECT_FALSE(Accepts(m_Port));
    SMTP::ListenState state = m_Server->GetListenState();
    EXPECT_FALSE(state.m_Listening);
    EXPECT_EQ(m_Port, state.m_Port);
    EXPECT_EQ("M936", state.m_Reason);
    EXPECT_FALSE(state.m_Retrying);
    EXPECT_TRUE(Only(Events(), {136, 153, 579, 925}).empty());
}

}  // namespace
