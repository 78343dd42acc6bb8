// Attacks on the web administration, made over HTTP with curl against a real
// CVornHTTPServer on loopback, from several source addresses (127.0.0.x):
// password guessing, session fixation, a flood of login pages, a login
// waiting behind a silent name server, commands beyond the account's
// permissions; and the dictionary's entries leaving with its object. The
// clock is the test clock: waits are stepped over, never slept.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "core/tests/support/files.h"
#include "core/tests/support/scoped_env.h"
#include "gateway/dictionary_filter.h"
#include "net/dns_lookup.h"
#include "net/dns_resolver.h"
#include "platform/clock.h"
#include "webadmin/login_commands.h"
#include "webadmin/tests/support/web_admin_fixture.h"
#include "webadmin/web_admin.h"

namespace {

using testsupport::ReadWhole;
using testsupport::WriteWhole;
using webtest::BodyOf;
using webtest::Has;
using webtest::kPassword;

constexpr const char* kThrottled = "Too many failed log-ins: try again in ";
constexpr const char* kRefused = "The login failed.";
constexpr const char* kNoPermission = "You do not have the permission";

class LoginAttacksTest : public webtest::WebAdminTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_Temp.Path("locks"));
        WebAdminTest::SetUp();
        Page("ormadmin_login.mhtml", "\r\n<p>admin login</p>\n<X-ShowVar loginerror>\n");
        Page("secret_a.mhtml", "\r\n<p>secret</p>\n");
        Page("ormadmin_error.mhtml", "\r\n<p>error page</p>\n<X-ShowVar error noescape>\n");
        Page("ormadmin_success.mhtml", "\r\n<p>success page</p>\n");
    }

    // The whole response of a request from the source address from: a GET
    // of path, or a POST of fields when they are given.
    std::string Send(const std::string& from, const std::string& path,
                     const std::string& fields = "", const std::string& cookie = "") {
        std::string command = "curl -sS -i --max-time 60 --interface " + from;
        if (!cookie.empty())
            command += " -H 'Cookie: ZELORM=" + cookie + "'";
        if (!fields.empty())
            command += " --data '" + fields + "'";
        return testsupport::RunCommand(command + " '" + m_Base + path + "' 2>&1");
    }

    static std::string CookieOf(const std::string& response) {
        std::smatch m;
        if (std::regex_search(response, m, std::regex("Set-Cookie: ZELORM=([0-9]+); path=/[^\r]*\r\n")))
            return m[1];
        return "";
    }

    // A login page for the marked page, served to from: its cookie.
    std::string LoginPage(const std::string& from) {
        const std::string r = Send(from, "/Display?what=secret_a.mhtml");
        EXPECT_TRUE(Has(r, "<p>admin login</p>")) << r;
        return CookieOf(r);
    }

    // The login form posted with cookie from from.
    std::string PostLogin(const std::string& from, const std::string& cookie,
                          const std::string& password) {
        return Send(from, "/Authenticate",
                    "password=" + password + "&issued=" + std::to_string(m_Now) +
                        "&action=Display&what=secret_a.mhtml",
                    cookie);
    }

    // A whole login from from: a login page, then its form with password.
    std::string TryLogin(const std::string& from, const std::string& password) {
        return PostLogin(from, LoginPage(from), password);
    }

    void Advance(time_t seconds) {
        m_Now += seconds;
        platform::SetTestTime(m_Now);
    }

    static bool LoggedIn(const std::string& r) { return Has(r, "<p>secret</p>"); }
    // The page tells the wait, a single second in the singular.
    static bool ThrottledFor(const std::string& r, time_t seconds) {
        return Has(r, kThrottled + std::to_string(seconds) +
                          (seconds == 1 ? " second." : " seconds."));
    }

    testsupport::ScopedEnv m_Events{"ZELORM_EVENTLOG", m_Temp.Path("events")};
    testsupport::ScopedEnv m_Locks{"ZELORM_LOCK_DIR", m_Temp.Path("locks")};
};

TEST_F(LoginAttacksTest, GuessingFromOneAddressWaitsDoublingUpToAMinute) {
    for (int i = 1; i <= 5; ++i) {
        const std::string r = TryLogin("127.0.0.1", "guess" + std::to_string(i));
        ASSERT_TRUE(Has(r, kRefused)) << i << r;
    }
    const std::string events = ReadWhole(Path("events"));
    EXPECT_TRUE(Has(events, "account quendrial from 127.0.0.1 failed 5 times")) << events;
    (void)Records();

    // Each try that comes too early is refused without a look at its
    // password, the right one too, and counts for nothing.
    for (time_t wait : {1, 2, 4, 8, 16, 32, 60, 60}) {
        SCOPED_TRACE(wait);
        std::string r = TryLogin("127.0.0.1", kPassword);
        ASSERT_TRUE(ThrottledFor(r, wait)) << r;
        EXPECT_FALSE(LoggedIn(r));
        std::vector<webtest::ActivityFields> records = Records();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("2", records[0][3]);
        EXPECT_TRUE(Has(records[0][100], kThrottled)) << records[0][100];
        Advance(wait - 1);
        ASSERT_TRUE(ThrottledFor(TryLogin("127.0.0.1", kPassword), 1));
        Advance(1);
        r = TryLogin("127.0.0.1", "guess");
        ASSERT_TRUE(Has(r, kRefused)) << r;
        (void)Records();
    }
    Advance(60);
    EXPECT_TRUE(LoggedIn(TryLogin("127.0.0.1", kPassword)));
    // The success cleared the address: a typing error costs nothing again.
    EXPECT_TRUE(Has(TryLogin("127.0.0.1", "typo"), kRefused));
    EXPECT_TRUE(LoggedIn(TryLogin("127.0.0.1", kPassword)));
}

TEST_F(LoginAttacksTest, GuessingFromManyAddressesCannotLockTheAdministratorOut) {
    // The administrator has logged in from his address before.
    ASSERT_TRUE(LoggedIn(TryLogin("127.0.0.1", kPassword)));
    // Five addresses, one guess each: the account itself is throttled.
    for (int a = 2; a <= 6; ++a)
        ASSERT_TRUE(Has(TryLogin("127.0.0." + std::to_string(a), "guess"), kRefused)) << a;
    EXPECT_TRUE(ThrottledFor(TryLogin("127.0.0.7", kPassword), 1));
    // Not where its owner logged in before.
    EXPECT_TRUE(LoggedIn(TryLogin("127.0.0.1", kPassword)));

    // However long the guessing goes on, the account's wait from any other
    // address is at most a minute, and the owner's address is never held.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Advance(60);
        ASSERT_TRUE(Has(TryLogin("127.0.0." + std::to_string(2 + round % 5), "guess"), kRefused));
        EXPECT_TRUE(LoggedIn(TryLogin("127.0.0.1", kPassword)));
    }
    std::string r = TryLogin("127.0.0.8", kPassword);
    EXPECT_TRUE(Has(r, kThrottled)) << r;
    EXPECT_FALSE(LoggedIn(r));
    Advance(60);
    EXPECT_TRUE(LoggedIn(TryLogin("127.0.0.8", kPassword)));
}

TEST_F(LoginAttacksTest, ALoginGivesAFreshIdAndThePlantedOneIsWorthless) {
    // The attacker's login page cookie, planted in the victim's browser.
    const std::string planted = LoginPage("127.0.0.2");
    ASSERT_FALSE(planted.empty());
    const std::string r = PostLogin("127.0.0.1", planted, kPassword);
    ASSERT_TRUE(LoggedIn(r)) << r;
    const std::string fresh = CookieOf(r);
    ASSERT_FALSE(fresh.empty()) << r;
    EXPECT_NE(planted, fresh);
    // 64 random bits: ids past 32 bits are the rule (1 in 2^32 is not).
    EXPECT_GT(std::stoull(fresh), 0xFFFFFFFFull) << fresh;

    EXPECT_FALSE(LoggedIn(Send("127.0.0.2", "/Display?what=secret_a.mhtml", "", planted)));
    EXPECT_TRUE(LoggedIn(Send("127.0.0.1", "/Display?what=secret_a.mhtml", "", fresh)));
    // The cookie of an existing login is never replaced by a second login.
    EXPECT_FALSE(LoggedIn(PostLogin("127.0.0.1", fresh, kPassword)));
}

TEST_F(LoginAttacksTest, AFloodOfLoginPagesFromOneAddressLeavesOthersPendingLoginsAlone) {
    const std::string cookie = LoginPage("127.0.0.1");
    const std::string loggedIn = LogIn();
    // More login pages than the session table holds, from one address, in
    // one curl run (URL globbing).
    const std::string count = std::to_string(CWebSessionTable::kDefaultPendingLimit + 100);
    int status = 0;
    testsupport::RunCommand("curl -sS -o /dev/null --interface 127.0.0.2 '" + m_Base +
                                "/Display?what=secret_a.mhtml&n=[1-" + count + "]' 2>&1",
                            &status);
    ASSERT_EQ(0, status);
    const std::string r = PostLogin("127.0.0.1", cookie, kPassword);
    EXPECT_TRUE(LoggedIn(r)) << r;
    EXPECT_TRUE(LoggedIn(Send("127.0.0.1", "/Display?what=secret_a.mhtml", "", loggedIn)));
    // The flooding address still gets its own newest login page through.
    const std::string own = LoginPage("127.0.0.2");
    EXPECT_TRUE(LoggedIn(PostLogin("127.0.0.2", own, kPassword)));
}

TEST_F(LoginAttacksTest, ALoginIsAnsweredWhileAClientsNameWaitsForASilentNameServer) {
    // A name server that answers only when the test says so.
    const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(dns, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(dns, reinterpret_cast<sockaddr*>(&address), sizeof address));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, getsockname(dns, reinterpret_cast<sockaddr*>(&address), &length));
    timeval bound{60, 0};  // a safety net for a broken resolver, not a measure
    ASSERT_EQ(0, setsockopt(dns, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound));
    WriteWhole(Path("resolv.conf"),
               "nameserver 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "\n");
    testsupport::ScopedEnv resolv{"ZELORM_RESOLV_CONF", Path("resolv.conf")};
    DnsStop();
    DnsInstallHostLookups();

    const std::string cookie = LogIn();
    std::atomic<bool> added{false};
    std::string addPage;
    std::thread adder([&] {
        addPage = Send("127.0.0.1", "/AddObj", "objtype=C&objname=slow.zelorm.test", cookie);
        added = true;
    });
    // The AddObj waits for DNS once its query has arrived here.
    unsigned char query[512];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(dns, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from),
                         &fromLength);
    ASSERT_GT(n, 12);

    // A login from another address (which makes that address's client
    // object under PageLock) is answered while the AddObj still waits.
    const std::string r = TryLogin("127.0.0.2", kPassword);
    EXPECT_TRUE(LoggedIn(r)) << r;
    EXPECT_FALSE(added.load()) << "the AddObj ended before the login: " << addPage;

    // Now every query gets "no such name", and the AddObj ends.
    for (int round = 0; round < 50 && !added.load(); ++round) {
        if (n > 12) {
            query[2] |= 0x80;                             // a response
            query[3] = static_cast<unsigned char>(0x83);  // recursion available, NXDOMAIN
            (void)sendto(dns, query, static_cast<size_t>(n), 0,
                         reinterpret_cast<sockaddr*>(&from), fromLength);
        }
        timeval shortWait{0, 200000};
        (void)setsockopt(dns, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
        fromLength = sizeof from;
        n = recvfrom(dns, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    }
    adder.join();
    close(dns);
    DnsStop();
    EXPECT_TRUE(Has(addPage, "cannot be resolved")) << addPage;
    EXPECT_EQ(1, CVornConfigStore::ObjectExists('C', "127.0.0.2"));
}

TEST_F(LoginAttacksTest, AnAccountLimitedToUsersChangesNeitherRoutesNorUpdates) {
    Configure("", "M:U");
    const std::string cookie = LogIn();
    struct Case {
        const char* command;
        const char* fields;
    } cases[] = {
        {"EditRoutingList", "RouteHost=example.org&TargetHost=10.0.0.9&TargetPort=25"},
        {"VirusDefDownload", "go=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string body =
            BodyOf(Send("127.0.0.1", std::string("/") + c.command, c.fields, cookie));
        EXPECT_TRUE(Has(body, kNoPermission)) << body;
        std::vector<webtest::ActivityFields> records = Records();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("3", records[0][1]);
        EXPECT_EQ("16", records[0][2]);
        EXPECT_EQ("S", records[0][40]);
    }
    ASSERT_EQ(0, CVornConfigStore::Save());
    EXPECT_FALSE(Has(ReadWhole(Path("shared-config")), "example.org"));
}

TEST_F(LoginAttacksTest, DeletingADictionaryRemovesItsEntriesFromTheFilter) {
    const std::string header = "# 2 1.0 Wed, 03 Jan 2024 10:00:00 +0000\r\n";
    struct Case {
        const char* name;
        bool baseFile;  // without it the filter cannot load, nor save
        bool deleted;
    } cases[] = {{"entries removed", true, true}, {"filter refuses", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure();
        const std::string cookie = LogIn();
        for (const char* name : {"words", "other"})
            ASSERT_TRUE(Has(Send("127.0.0.1", "/AddObj",
                                 std::string("objtype=D&referer=ormadmin_success.mhtml&objname=") + name,
                                 cookie),
                            "success page"));
        ASSERT_EQ(1, CVornConfigStore::ObjectExists('D', "words"));
        std::filesystem::remove(Path("dict-base"));
        if (c.baseFile)
            WriteWhole(Path("dict-base"), header);
        const std::string local = header + "cheap:N:words:english:3:0\r\nkeep:N:other:english:1:0\r\n";
        WriteWhole(Path("dict-local"), local);
        CDictionaryFilter filter(Path("dict-base").c_str(), Path("dict-local").c_str());
        g_WebDictionaryFilter = &filter;
        const std::string body =
            BodyOf(Send("127.0.0.1", "/DeleteObj", "objtype=D&objname=words", cookie));
        g_WebDictionaryFilter = nullptr;
        EXPECT_EQ(c.deleted, Has(body, "success page")) << body;
        EXPECT_EQ(c.deleted ? 0 : 1, CVornConfigStore::ObjectExists('D', "words"));
        const std::string after = ReadWhole(Path("dict-local"));
        EXPECT_EQ(!c.deleted, Has(after, "cheap:N:words")) << after;
        EXPECT_TRUE(Has(after, "keep:N:other")) << after;
    }
}

}  // namespace
