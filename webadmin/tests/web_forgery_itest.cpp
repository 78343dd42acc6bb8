// Request forgery against the web administration, and what it gives without
// a login, attacked the way a foreign page or a plain client attacks it: raw
// HTTP requests from 127/8 addresses against a real CVornHTTPServer serving
// the command table.
//
// - every state-changing command refuses a GET and a POST that names
//   another origin, and runs from its own origin's form (or a client that
//   names none);
// - the session cookie is HttpOnly and SameSite=Strict;
// - a state-changing command carried through the login page is not run by
//   the login, while a page display still is;
// - the debug stream needs a login, runs at most kMaxDebugStreams at once,
//   and ends at its session's logout and after kDebugStreamSeconds;
// - an administrator gets his page while ten addresses trickle requests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "core/message_catalog.h"
#include "core/tests/support/files.h"
#include "gateway/relay_routes.h"
#include "gateway/service_objects.h"
#include "gateway/update_scheduler.h"
#include "net/tests/http_fixture.h"
#include "platform/clock.h"
#include "webadmin/login_commands.h"
#include "webadmin/service_commands.h"
#include "webadmin/tests/support/web_admin_fixture.h"
#include "webadmin/web_admin.h"
#include "webadmin/web_pages.h"

namespace {

using httptest::RawClient;
using testsupport::Eventually;
using webtest::BodyOf;
using webtest::Has;

std::string BaseText(int number) {
    const char* text = GetCatalogText(number);
    return text == nullptr ? std::string() : text;
}

std::string StatusOf(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

class WebForgeryTest : public webtest::WebAdminTest {
protected:
    void SetUp() override {
        WebAdminTest::SetUp();
        DebugStopFlag.store(0);
        Page("ormadmin_success.mhtml", "\r\n<p>success</p>\n");
        Page("user_success.mhtml", "\r\n<p>password changed</p>\n");
        Page("configrelay_a_l.mhtml", "\r\n<p>relay list</p>\n");
        for (const char* login : {"ormadmin_login.mhtml", "user_login_l.mhtml"})
            Page(login, "\r\n<p>login</p>\nissued=<X-ShowVar issued>\naction=<X-ShowVar action>\n");
        // The page the forms come from; it shows what a page would take
        // from the request into its fields.
        Page("sys_smtp_a.mhtml",
             "\r\n<p>smtp settings</p>\nRelayHost=[<X-ShowVar RelayHost>]\n"
             "objtype=[<X-ShowVar objtype>]\n");
        m_Scheduler = webtest::IdleUpdateScheduler();
        g_UpdateScheduler = m_Scheduler.get();
    }

    void TearDown() override {
        StopDebugStreams();
        (void)Eventually([] { return RunningDebugStreams() == 0; });
        DebugStopFlag.store(0);
        g_UpdateScheduler = nullptr;
        m_Scheduler.reset();
        WebAdminTest::TearDown();
    }

    // The configuration every case starts from: one group to delete, and
    // password changes allowed.
    void Reset() {
        Configure("CanChangePassword=1", "MADGRS:SUCGLD", {"DGvictims,"});
        (void)Records();
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(m_Port); }
    std::string Origin() const { return "http://" + Host(); }

    // The whole response to a request sent from address from. headers are
    // whole lines without CR LF; "Host" is added unless one is given.
    std::string Send(const std::string& method, const std::string& target, const std::string& body,
                     const std::vector<std::string>& headers, const std::string& cookie = "",
                     const char* from = "127.0.0.1") {
        std::string request = method + " " + target + " HTTP/1.0\r\n";
        bool host = false;
        for (const std::string& line : headers) {
            request += line + "\r\n";
            host = host || line.rfind("Host:", 0) == 0;
        }
        if (!host)
            request += "Host: " + Host() + "\r\n";
        if (!cookie.empty())
            request += "Cookie: ZELORM=" + cookie + "\r\n";
        if (method == "POST")
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        RawClient client(static_cast<unsigned short>(m_Port), from);
        EXPECT_TRUE(client.Connected());
        EXPECT_TRUE(client.Send(request));
        return client.ReadAll(30);
    }

    // An update asked for since the last call.
    bool UpdateAsked() {
        m_Scheduler->Check();
        const unsigned long runs = m_Scheduler->UpdatesRun();
        const bool asked = runs != m_Updates;
        m_Updates = runs;
        return asked;
    }

    static bool LoggedIn(const std::string& cookie) {
        CVornString user, client;
        time_t previous = 0;
        return SessionTable.Validate(cookie.c_str(), user, client, previous) == 1;
    }

    // A state-changing command with the fields of a forgery and the test
    // that it took effect.
    struct Command {
        const char* path;
        std::string fields;
        std::function<bool(WebForgeryTest&, const std::string& cookie)> changed;
    };

    static std::vector<Command> Commands() {
        return {
            {"/ModifyObj", "objtype=S&objname=&ATTR-RelayHost=&RelayHost=forged.example",
             [](WebForgeryTest&, const std::string&) {
                 CVornString value;
                 (void)CVornConfigStore::GetObjectSetting('S', nullptr, "RelayHost", value);
                 return std::string(value.CStr()) == "forged.example";
             }},
            {"/AddObj", "objtype=G&objname=forged",
             [](WebForgeryTest&, const std::string&) {
                 return CVornConfigStore::ObjectExists('G', "forged") != 0;
             }},
            {"/DeleteObj", "objtype=G&objname=victims",
             [](WebForgeryTest&, const std::string&) {
                 return CVornConfigStore::ObjectExists('G', "victims") == 0;
             }},
            {"/EditRoutingList", "RouteHost=forged.example&TargetHost=evil.example",
             [](WebForgeryTest&, const std::string&) {
                 CVornString value;
                 (void)CVornConfigStore::GetObjectSetting('S', nullptr, kRelayRoutingSetting,
                                                          value);
                 return Has(value.CStr(), "forged.example");
             }},
            {"/ChangePassword", "Oldpass=s3cret%21pw&Newpass=Forged-9x&Newpass2=Forged-9x",
             [](WebForgeryTest&, const std::string&) {
                 return CVornConfigStore::CheckPassword(kAdminAccount, "Forged-9x", 1) == 0;
             }},
            {"/VirusDefDownload", "confirm=1",
             [](WebForgeryTest& test, const std::string&) { return test.UpdateAsked(); }},
            {"/Deauthenticate", "confirm=1",
             [](WebForgeryTest&, const std::string& cookie) { return !LoggedIn(cookie); }},
        };
    }

    std::unique_ptr<CUpdateScheduler> m_Scheduler;
    unsigned long m_Updates = 0;
};

TEST_F(WebForgeryTest, StateChangingCommandsRunOnlyFromAPostOfTheirOwnOrigin) {
    const std::string own = Origin();
    const std::string otherPort =
        "http://127.0.0.1:" + std::to_string(m_Port == 65535 ? 1 : m_Port + 1);
    struct Attack {
        const char* what;
        std::string method;
        std::vector<std::string> headers;
        bool runs;
        int refusal;  // the error page's text when refused
    };
    const Attack attacks[] = {
        {"a link (GET)", "GET", {}, false, kMsgWebPostOnly},
        {"an image (GET, own Origin)", "GET", {"Origin: " + own}, false, kMsgWebPostOnly},
        {"HEAD", "HEAD", {}, false, 0},
        {"a foreign site's form",
         "POST",
         {"Origin: http://evil.example"},
         false,
         kMsgWebForeignOrigin},
        {"another port of this host",
         "POST",
         {"Origin: " + otherPort},
         false,
         kMsgWebForeignOrigin},
        {"an opaque origin", "POST", {"Origin: null"}, false, kMsgWebForeignOrigin},
        {"user information before another host",
         "POST",
         {"Origin: http://" + Host() + "@evil.example"},
         false,
         kMsgWebForeignOrigin},
        {"a foreign Referer without Origin",
         "POST",
         {"Referer: http://evil.example/forge.html"},
         false,
         kMsgWebForeignOrigin},
        {"the own Origin naming another Host",
         "POST",
         {"Origin: " + own, "Host: evil.example"},
         false,
         kMsgWebForeignOrigin},
        // What the administration's own forms and plain clients send.
        {"own form", "POST", {"Origin: " + own}, true, 0},
        {"own form, host in capitals and https",
         "POST",
         {"Origin: HTTPS://LOCALHOST:" + std::to_string(m_Port),
          "Host: localhost:" + std::to_string(m_Port)},
         true,
         0},
        {"own page as Referer",
         "POST",
         {"Referer: " + own + "/Display?what=sys_smtp_a.mhtml"},
         true,
         0},
        {"a client that names no origin", "POST", {}, true, 0},
    };
    for (const Command& command : Commands()) {
        for (const Attack& attack : attacks) {
            SCOPED_TRACE(std::string(command.path) + " from " + attack.what);
            Reset();
            (void)UpdateAsked();
            const std::string cookie = LogIn();
            const bool post = attack.method == "POST";
            const std::string target =
                std::string(command.path) + (post ? "" : "?" + command.fields);
            const std::string response =
                Send(attack.method, target, post ? command.fields : "", attack.headers, cookie);
            EXPECT_EQ(attack.runs, command.changed(*this, cookie)) << response;
            if (attack.runs)
                continue;
            EXPECT_EQ("HTTP/1.0 403 Forbidden", StatusOf(response)) << response;
            if (attack.refusal != 0) {
                EXPECT_EQ("<p>error page</p>\n" + BaseText(attack.refusal) + "\n",
                          BodyOf(response));
            }
        }
    }
}

TEST_F(WebForgeryTest, ABareGetOfACommandGoesToTheTopPageAndChangesNothing) {
    Reset();
    for (const Command& command : Commands()) {
        SCOPED_TRACE(command.path);
        const std::string cookie = LogIn();
        const std::string response = Send("GET", command.path, "", {}, cookie);
        EXPECT_TRUE(Has(response, "Location: http://" + Host() + "/Display?what=otop.html"))
            << response;
        EXPECT_FALSE(command.changed(*this, cookie));
    }
}

TEST_F(WebForgeryTest, TheSessionCookieIsHttpOnlyAndSameSiteStrict) {
    const std::string response = Send("GET", "/Display?what=sys_smtp_a.mhtml", "", {});
    std::smatch line;
    ASSERT_TRUE(std::regex_search(response, line, std::regex("Set-Cookie: ZELORM=[0-9]+(.*)\r\n")))
        << response;
    EXPECT_EQ("; path=/; HttpOnly; SameSite=Strict", line[1].str());
}

TEST_F(WebForgeryTest, ALoginRunsNoStateChangingCommandItCarries) {
    // A foreign link (or the administrator's own form after his session
    // ended) lands on the login page with the command's fields; whoever
    // logs in sees the page the form came from, without the fields, and
    // nothing changes. A page display is still carried through.
    struct Case {
        std::string path;
        std::string fields;
        bool changes;
        std::string page;  // what the login shows
    };
    std::vector<Case> cases;
    for (const Command& command : Commands())
        cases.push_back({command.path, command.fields + "&referer=sys_smtp_a.mhtml", false,
                         "<p>smtp settings</p>\nRelayHost=[]\n"});
    // Without a page to return to: the top page.
    cases.push_back({"/ModifyObj", "objtype=S&objname=&ATTR-RelayHost=&RelayHost=forged.example",
                     false, "<p>top</p>\n"});
    cases.push_back({"/Display", "what=sys_smtp_a.mhtml&RelayHost=shown", false,
                     "<p>smtp settings</p>\nRelayHost=[shown]\n"});
    const std::vector<Command> commands = Commands();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + "?" + c.fields);
        Reset();
        (void)UpdateAsked();
        // The login page, from a POST that carries no session. Logging out
        // needs no login: a forger writes its action into a login form of
        // his own.
        const std::string action = c.path.substr(1);
        const bool handsOn = action != "Deauthenticate";
        const std::string login = handsOn ? Send("POST", c.path, c.fields, {})
                                          : Send("GET", "/Display?what=sys_smtp_a.mhtml", "", {});
        std::smatch cookie, issued;
        ASSERT_TRUE(std::regex_search(login, cookie, std::regex("Set-Cookie: ZELORM=([0-9]+);")))
            << login;
        ASSERT_TRUE(std::regex_search(login, issued, std::regex("issued=([0-9]+)"))) << login;
        if (handsOn) {
            EXPECT_TRUE(Has(login, "action=" + action + "\n")) << login;
        }

        // The login form sends back what the page carried.
        const std::string response = Send(
            "POST", "/Authenticate",
            "password=s3cret%21pw&issued=" + issued[1].str() + "&action=" + action + "&" + c.fields,
            {"Origin: " + Origin()}, cookie[1].str());
        EXPECT_EQ("HTTP/1.0 200 OK", StatusOf(response)) << response;
        const std::string body = BodyOf(response);
        EXPECT_EQ(0u, body.rfind(c.page, 0)) << body;
        // The login moved the session to a fresh id.
        std::smatch fresh;
        ASSERT_TRUE(std::regex_search(response, fresh, std::regex("Set-Cookie: ZELORM=([0-9]+);")))
            << response;
        EXPECT_TRUE(LoggedIn(fresh[1].str()));
        for (const Command& command : commands)
            EXPECT_FALSE(command.changed(*this, fresh[1].str())) << command.path;
    }
}

// ---- The debug stream

class DebugStreamTest : public WebForgeryTest {
protected:
    // A stream asked for from address from, with cookie; the connection
    // stays open for the test to read.
    std::unique_ptr<RawClient> Open(const std::string& cookie, const char* from) {
        auto client = std::make_unique<RawClient>(static_cast<unsigned short>(m_Port), from);
        EXPECT_TRUE(client->Send("GET /Debug?level=1 HTTP/1.0\r\nHost: " + Host() +
                                 "\r\nCookie: ZELORM=" + cookie + "\r\n\r\n"));
        return client;
    }
};

TEST_F(DebugStreamTest, WithoutALoginTheStreamAsksForOne) {
    Configure("MailVornAllowDebug=1");
    for (const std::string& cookie : {std::string(), std::string("12345")}) {
        SCOPED_TRACE("cookie " + cookie);
        const std::string response = Send("GET", "/Debug?level=7", "", {}, cookie);
        EXPECT_EQ("HTTP/1.0 200 OK", StatusOf(response)) << response;
        EXPECT_TRUE(Has(BodyOf(response), "<p>login</p>")) << response;
        EXPECT_TRUE(Has(BodyOf(response), "action=Debug\n")) << response;
        EXPECT_EQ(0, RunningDebugStreams());
    }
}

TEST_F(DebugStreamTest, AtMostTwoStreamsAndEachEndsAtItsLogoutOrAfterTenMinutes) {
    Configure("MailVornAllowDebug=1");
    const std::string first = LogIn();
    const std::string second = LogIn();
    // Each stream from an address of its own: one address holds only part
    // of the workers.
    auto a = Open(first, "127.0.0.2");
    ASSERT_TRUE(Eventually([] { return RunningDebugStreams() == 1; }));
    auto b = Open(second, "127.0.0.3");
    ASSERT_TRUE(Eventually([] { return RunningDebugStreams() == 2; }));

    // A third is refused at once, whoever asks.
    auto c = Open(first, "127.0.0.4");
    EXPECT_EQ(std::string(kDebugBusyHeaderBlock) + kDebugBusy, c->ReadAll(30));
    EXPECT_EQ(2, RunningDebugStreams());

    // The logout of the first session ends its stream; the other runs on.
    const std::string logout = Send("POST", "/Deauthenticate", "", {"Origin: " + Origin()}, first);
    EXPECT_TRUE(Has(logout, "/Display?what=otop.html")) << logout;
    EXPECT_EQ(std::string(kDebugHeaderBlock) + kDebugLoggedOut, a->ReadAll(30));
    ASSERT_TRUE(Eventually([] { return RunningDebugStreams() == 1; }));

    // Room again for one more.
    const std::string third = LogIn();
    auto d = Open(third, "127.0.0.4");
    ASSERT_TRUE(Eventually([] { return RunningDebugStreams() == 2; }));

    // Ten minutes of the library clock end both.
    platform::SetTestTime(m_Now + kDebugStreamSeconds);
    EXPECT_EQ(std::string(kDebugHeaderBlock) + kDebugTimeUp, b->ReadAll(30));
    EXPECT_EQ(std::string(kDebugHeaderBlock) + kDebugTimeUp, d->ReadAll(30));
    EXPECT_TRUE(Eventually([] { return RunningDebugStreams() == 0; }));
}

// ---- Slow clients

TEST_F(WebForgeryTest, AnAdministratorIsAnsweredWhileTenAddressesTrickle) {
    Reset();
    const std::string cookie = LogIn();
    // The stress time-out (10 s) would free a worker by itself on a slow
    // machine: made long, only making room can answer the administrator.
    m_Server->SetStressIdleSeconds(600);
    // Ten addresses, three connections each, every one with a request head
    // that never ends: the four workers are held, the rest wait.
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int address = 2; address <= 11; ++address) {
        const std::string from = "127.0.0." + std::to_string(address);
        for (int i = 0; i < 3; ++i) {
            crowd.push_back(
                std::make_unique<RawClient>(static_cast<unsigned short>(m_Port), from.c_str()));
            EXPECT_TRUE(crowd.back()->Send("GET /Display?what=otop.html HTTP/1.0\r\nX-A: "));
        }
    }
    ASSERT_TRUE(Eventually([this] { return m_Server->IsUnderStress(); }));
    // The held connections have been idle for a while. Counted before the
    // clock moves: room may be made at once, before the request is sent.
    const int before = m_Server->GetMadeRoomCount();
    platform::SetTestTime(m_Now + CVornTCPServer::kEvictIdleSeconds + 1);
    const std::string response = Send("GET", "/Display?what=sys_smtp_a.mhtml", "", {}, cookie);
    EXPECT_EQ("HTTP/1.0 200 OK", StatusOf(response)) << response;
    EXPECT_TRUE(Has(BodyOf(response), "<p>smtp settings</p>")) << response;
    EXPECT_LT(before, m_Server->GetMadeRoomCount());
}

}  // namespace
