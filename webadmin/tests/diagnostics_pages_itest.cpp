// The diagnostics page ("Diag") and the page of effective settings
// ("ShowSettings"), served by a real CVornHTTPServer and read by curl.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "config/config_store.h"
#include "core/host_address.h"
#include "core/tests/support/files.h"
#include "core/vorn_date.h"
#include "gateway/smtp_server.h"
#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "platform/clock.h"
#include "webadmin/login_commands.h"
#include "webadmin/tests/support/web_admin_fixture.h"
#include "webadmin/web_admin.h"

namespace {

namespace fs = std::filesystem;
using testsupport::WriteWhole;
using webtest::BodyOf;
using webtest::Has;

// The tail every full page ends with; Diag and ShowSettings bodies are checked to end with it,
// sometimes preceded by the navigation bar page.
constexpr const char* kFooter = "<!--End standard footer--></body></html>\r\n";

// The header part of a whole response (up to its empty line).
std::string HeadOf(const std::string& response) {
    // Adding 2 keeps the first CRLF of the blank line, so the last header line still ends in
    // "\r\n" and a search such as "\r\nPragma: No-Cache\r\n" matches even when that header comes
    // last.
    return response.substr(0, response.find("\r\n\r\n") + 2);
}

// Counts occurrences, overlapping ones included, because each search resumes one character after
// the last hit; "aa" in "aaa" counts 2.
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The response must be a header part holding the Pragma line, then a body
// that begins with the page head's comment.
void ExpectFramed(const std::string& response) {
    // rfind with position 0 only looks at the very start, so this is a starts-with test; being an
    // ASSERT inside a void helper, a failure returns from ExpectFramed only, not from the calling
    // test.
    ASSERT_EQ(0u, response.rfind("HTTP/1.0 200 ", 0)) << response;
    const std::string head = HeadOf(response);
    EXPECT_TRUE(Has(head, "\r\nPragma: No-Cache\r\n")) << head;
    EXPECT_TRUE(Has(head, "\r\nContent-Type: text/html\r\n")) << head;
    // No comment marker may sit in the header part, so the page head's comment must have been
    // written after the blank line, as the first thing of the body.
    EXPECT_FALSE(Has(head, "<!--")) << head;
    EXPECT_EQ(0u, BodyOf(response).rfind("<!--", 0)) << response;
}

// Builds on the web administration fixture, whose Configure, LogIn, Get and Page calls set the
// settings, get a session cookie and serve the pages under test.
class DiagnosticsPagesTest : public webtest::WebAdminTest {
protected:
    // The cell after the label of the settings page's top table.
    static std::string Cell(const std::string& body, const std::string& label) {
        // Locates the label of the top table and returns the text up to the next "</td>";
        // "<missing>" tells a label that never appears apart from a cell that is present but
        // empty, such as "User group".
        const std::string open = label + ":</th><td>";
        size_t at = body.find(open);
        if (at == std::string::npos)
            return "<missing>";
        at += open.size();
        return body.substr(at, body.find("</td>", at) - at);
    }

    // The label and value of every line of the settings table, in order.
    static std::vector<std::pair<std::string, std::string>> Lines(const std::string& body) {
        // Compiled once for all calls; the lazy (.*?) stops at the first "</td></tr>", so a value
        // never swallows the rows after it, and [^<]* keeps the label free of tags.
        static const std::regex line(
            "<th colspan=2 align=left>([^<]*):</th><td colspan=2>(.*?)</td></tr>");
        std::vector<std::pair<std::string, std::string>> out;
        for (std::sregex_iterator it(body.begin(), body.end(), line), end; it != end; ++it)
            out.emplace_back((*it)[1].str(), (*it)[2].str());
        return out;
    }

    // Returns the value of the first line with that label, or "<missing>" when none has it, so an
    // absent line and an empty value compare differently.
    static std::string Value(const std::vector<std::pair<std::string, std::string>>& lines,
                             const std::string& label) {
        for (const auto& [name, value] : lines)
            if (name == label)
                return value;
        return "<missing>";
    }
};

// Both an empty cookie and an unknown one ("12345") must count as no session, for each page and
// with or without query arguments.
TEST_F(DiagnosticsPagesTest, WithoutASessionBothPagesAskForTheLoginAndShowNothing) {
    Page("ormadmin_login.mhtml", "\r\n<p>admin login</p>\naction=<X-ShowVar action>\n");
    for (const char* page : {"/Diag", "/ShowSettings", "/ShowSettings?User=quendrial"}) {
        for (const char* cookie : {"", "12345"}) {
            SCOPED_TRACE(std::string(page) + " cookie " + cookie);
            const std::string response = Get(page, cookie);
            EXPECT_EQ(0u, response.rfind("HTTP/1.0 200 ", 0)) << response;
            EXPECT_TRUE(Has(response, "Set-Cookie: ZELORM=")) << response;
            // The command is the path without its slash and query: for "/Diag" find gives npos,
            // npos - 1 is huge and the whole rest "Diag" is kept; for
            // "/ShowSettings?User=quendrial" '?' is at 13, giving length 12 and "ShowSettings".
            const std::string command =
                std::string(page).substr(1, std::string(page).find('?') - 1);
            EXPECT_EQ("<p>admin login</p>\naction=" + command + "\n", BodyOf(response));
        }
    }
}

// The exact text from the version line on is compared, so counters, order, the navbar and footer
// pages and kFooter must all match, and a user without "RS" gets no file blocks.
TEST_F(DiagnosticsPagesTest, DiagShowsCountersToALoggedInUserAndNoFilesWithoutPermission) {
    Page("navbar.mhtml", "<p>bar</p>");
    Page("footer.mhtml", "<p>foot</p>");
    // Two chains of one record each, one chain of two MX records and a
    // negative entry; after two minutes the two address records have
    // expired, the rest not.
    DnsCacheFlush();
    // The same parsed address serves both address records; only their names and lifetimes differ.
    int address = 0;
    ASSERT_TRUE(ParseDottedQuad(CVornString("192.0.2.1"), &address));
    CDnsRecord* records[] = {
        new CDnsRecord(CVornString("a.example"), 60,
                       CVornHostAddressEntry(static_cast<uint32_t>(address)), false),
        new CDnsRecord(CVornString("b.example"), 30,
                       CVornHostAddressEntry(static_cast<uint32_t>(address)), false),
        new CDnsRecord(CVornString("mx.example"), 170, kDnsTypeMX, CVornString("a.mx"), false, 10),
        new CDnsRecord(CVornString("mx.example"), 170, kDnsTypeMX, CVornString("b.mx"), false, 20),
        new CDnsRecord(CVornString("gone.example"), 170, kDnsTypeMX, true),
    };
    // Each record is handed to the cache through the address of its array slot.
    for (CDnsRecord*& record : records) DnsCacheAdd(&record);
    // After 120 seconds the records with lifetimes of 60 and 30 have expired and the three with
    // 170 have not, giving expired=2; the four names give chains=4, the five records items=5, and
    // the record built with true is the one nxdomain entry.
    platform::SetTestTime(m_Now + 120);

    // StartTimeText is read at run time, so the run's begin time in the page need not be known in
    // advance.
    const std::string expected =
        "\r\n<b>Version: </b>2.1 bld 63</br>\r\n<b>Run Began: </b>" +
        std::string(StartTimeText.CStr()) +
        "<br>\r\n<br><b>DNS Cache Info:</b> chains=4, items=5, expired=2, null=0, nxdomain=1"
        "<br><br>\r\n<b>Cached Messages: </b>0<br><p>bar</p><p>foot</p>" +
        kFooter;
    // A logged-in user without "RS".
    Configure("", "MADG:UCGL");
    {
        // The expected text is searched from "\r\n<b>Version: " on, since the page head and title
        // before it are checked separately.
        const std::string response = Get("/Diag", LogIn());
        ExpectFramed(response);
        const std::string body = BodyOf(response);
        EXPECT_TRUE(Has(body, "<title>Diagnostics - zelorm administration</title>")) << body;
        const size_t at = body.find("\r\n<b>Version: ");
        ASSERT_NE(std::string::npos, at) << body;
        EXPECT_EQ(expected, body.substr(at));
    }
    // Emptied again so these records cannot show up in the counters of later tests.
    DnsCacheFlush();
}

// The default configuration grants "RS", so the four configuration files are listed with their
// contents escaped line by line.
TEST_F(DiagnosticsPagesTest, DiagShowsFourConfigurationFilesEscapedToAnAdministrator) {
    // A password's value never shows, whatever the letter case of its name,
    // and an escaped comma does not end the value early.
    WriteWhole(Path("local/lists"),
               "DLstaff,A,N,Owner=a&b <c> \"q\"\r\nsecond\r\n"
               "DLother,A,N,SMTPpassword=se\\,cret\\\\,Next=1,PASSWORD=x\r\n");
    // No "dictionaries"; a local configuration with bare LF line ends.
    WriteWhole(Path("local/local-config"), "# 2 0\nSLstaff,When=D\n");
    Configure("Note=<x>");

    // Nothing before this request needs a login of its own; the cookie from LogIn is made here.
    const std::string response = Get("/Diag", LogIn());
    ExpectFramed(response);
    const std::string body = BodyOf(response);
    auto block = [](const std::string& path) { return "<br>File <b>" + path + "</b>:<br>\r\n"; };
    const std::vector<std::string> paths = {Path("local/lists"), Path("local/dictionaries"),
                                            Path("shared-config"), Path("local/local-config")};
    // Exactly four file blocks, and the loop below requires them in the order lists, dictionaries,
    // shared configuration, local configuration by demanding strictly growing positions.
    EXPECT_EQ(4, Count(body, "<br>File <b>")) << body;
    size_t last = 0;
    for (const std::string& path : paths) {
        const size_t at = body.find(block(path));
        ASSERT_NE(std::string::npos, at) << path << "\n" << body;
        EXPECT_LT(last, at) << path;
        last = at;
    }
    // Each physical line becomes one table row with its CRLF kept inside the code element; commas
    // gain a following space and &, <, > and quote marks are escaped.
    EXPECT_TRUE(
        Has(body, block(paths[0]) +
                      "<table noborder><tr><td><code>DLstaff, A, N, Owner=a&amp;b &lt;c&gt; "
                      "&quot;q&quot;\r\n</code></td></tr><tr><td><code>second\r\n"
                      "</code></td></tr><tr><td><code>DLother"))
        << body;
    // The escaped comma and backslash stay inside the password's value, so the whole value is
    // masked and "Next=1" still shows as its own setting.
    EXPECT_TRUE(Has(body,
                    "<tr><td><code>DLother, A, N, SMTPpassword=********, Next=1, "
                    "PASSWORD=********\r\n</code></td></tr></table>"))
        << body;
    EXPECT_FALSE(Has(body, "cret")) << body;
    // The administrator's own hash, in the shared configuration.
    CVornString hash;
    // The administrator's stored hash is read back so the page can be shown to hold only the mask
    // in its place.
    ASSERT_EQ(0, CVornConfigStore::GetObjectSetting('U', kAdminAccount, "Password", hash));
    ASSERT_FALSE(hash.IsEmpty());
    EXPECT_FALSE(Has(body, hash.CStr())) << body;
    EXPECT_TRUE(Has(body, "Password=********")) << body;
    EXPECT_TRUE(Has(body, block(paths[1]) + "<i>none yet</i><br><br>")) << body;
    // The system object from Configure shows in the shared configuration with its Note value
    // escaped.
    EXPECT_TRUE(Has(body, "<tr><td><code>DS, Base=sys, Note=&lt;x&gt;\r\n</code></td></tr>"))
        << body;
    // A local configuration with bare LF line ends keeps them in each row instead of gaining CRLF.
    EXPECT_TRUE(Has(body, block(paths[3]) +
                              "<table noborder><tr><td><code># 2 0\n</code></td></tr>"
                              "<tr><td><code>SLstaff, When=D\n</code></td></tr></table>"))
        << body;
    EXPECT_TRUE(body.size() > strlen(kFooter) &&
                body.compare(body.size() - strlen(kFooter), std::string::npos, kFooter) == 0)
        << body;

    // Without the registry's values the service's own paths are shown.
    WriteWhole(Path("registry.reg"), "Windows Registry Editor Version 5.00\r\n\r\n");
    const std::string fallback = BodyOf(Get("/Diag", LogIn()));
    EXPECT_TRUE(Has(fallback, block("/var/lib/zelorm/lists"))) << fallback;
    EXPECT_TRUE(Has(fallback, block("/var/lib/zelorm/shared-config"))) << fallback;
    EXPECT_TRUE(Has(fallback, block("/var/lib/zelorm/local-config"))) << fallback;
}

// Each state is given to all four files at once, so a mismatch in any file's branch shows under
// that file's name.
TEST_F(DiagnosticsPagesTest, DiagTellsAFileNotMadeYetFromOneThatCannotBeRead) {
    // The shared configuration file shown lies in LocalDir too, so that each
    // of the four can be missing or a directory while the store keeps its own.
    WriteRegistry({}, Path("local/shared-config"));
    // One session serves all cases; the settings are not reconfigured between them.
    const std::string cookie = LogIn();
    const std::string names[] = {"lists", "dictionaries", "shared-config", "local-config"};
    struct Case {
        const char* state;
        void (*make)(const std::string& path);
        std::string shown;  // what follows the file's name
    } cases[] = {
        {"missing", [](const std::string&) {}, "<i>none yet</i><br><br>"},
        // It exists, and opens, but cannot be read.
        {"a directory", [](const std::string& path) { fs::create_directory(path); },
         "<i>Cannot open</i><br><br>"},
        {"empty", [](const std::string& path) { WriteWhole(path, ""); },
         "<table noborder></table>"},
        {"one line", [](const std::string& path) { WriteWhole(path, "x"); },
         "<table noborder><tr><td><code>x</code></td></tr></table>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        for (const std::string& name : names) {
            // remove_all clears whatever the previous case left, file or directory, before this
            // case makes its state.
            fs::remove_all(Path("local/" + name));
            c.make(Path("local/" + name));
        }
        const std::string body = BodyOf(Get("/Diag", cookie));
        for (const std::string& name : names)
            EXPECT_TRUE(Has(body, "<br>File <b>" + Path("local/" + name) + "</b>:<br>\r\n" + c.shown))
                << name << "\n" << body;
    }
}

// The warning about an SMTP server that takes no mail must come before the version line, and must
// vanish once the server listens.
TEST_F(DiagnosticsPagesTest, DiagWarnsFirstWhileTheSmtpServerTakesNoMail) {
    // One port is held open by the test so the server cannot bind it; a second free port is taken
    // for the case that succeeds.
    webtest::TakenPort taken(webtest::FreePort());
    ASSERT_TRUE(taken.Taken());
    const int free = webtest::FreePort();
    ASSERT_NE(0, free);
    const std::string cookie = LogIn();
    const std::string smtp = "SMTPIncoming=1,SMTPOutgoing=1,SMTPPort=";

    // Without a server handed to the administration nothing is said.
    EXPECT_FALSE(Has(BodyOf(Get("/Diag", cookie)), "role=\"alert\""));
    {
        // Never started.
        webtest::HandedSmtpServer server(Path("mail"));
        // The warning text is built from the server's own listen state, so the page and the state
        // must agree.
        const SMTP::ListenState state = server.Server().GetListenState();
        ASSERT_FALSE(state.m_Listening);
        const std::string body = BodyOf(Get("/Diag", cookie));
        const size_t at = body.find(webtest::ListenWarning(state));
        EXPECT_NE(std::string::npos, at) << body;
        EXPECT_LT(at, body.find("<b>Version: ")) << body;
        // A server that never tried to start is not described as retrying.
        EXPECT_FALSE(Has(body, "tries the port again")) << body;
    }
    {
        // Its port held by another program: the server tries it again.
        Configure(smtp + std::to_string(taken.Port()));
        webtest::HandedSmtpServer server(Path("mail"));
        // Starting fails because the port is held, and the state then records that it is retrying
        // and on which port.
        EXPECT_FALSE(server.Server().StartRetrying());
        const SMTP::ListenState state = server.Server().GetListenState();
        ASSERT_FALSE(state.m_Listening);
        EXPECT_TRUE(state.m_Retrying);
        EXPECT_EQ(taken.Port(), state.m_Port);
        const std::string body = BodyOf(Get("/Diag", LogIn()));
        EXPECT_TRUE(Has(body, webtest::ListenWarning(state))) << body;
    }
    {
        Configure(smtp + std::to_string(free));
        // Each block makes its own server, handed to the administration while it lives and ended
        // when it leaves scope.
        webtest::HandedSmtpServer server(Path("mail"));
        ASSERT_TRUE(server.Server().Start());
        const std::string body = BodyOf(Get("/Diag", LogIn()));
        // A listening server leaves no alert element and no warning wording at all.
        EXPECT_FALSE(Has(body, "role=\"alert\"")) << body;
        EXPECT_FALSE(Has(body, "takes no mail")) << body;
    }
}

TEST_F(DiagnosticsPagesTest, SettingsWithoutPermissionAreTheRequestingClientsAndTheSessionsUser) {
    const std::vector<std::string> objects = {
        "DC127.0.0.1,Cast=hosts,MailQuota=20",
        "DGhosts,AllowPOP=1",
        "DC10.0.0.9,MailQuota=7",
        "DUalice,VirtualAcct=1,MailQuota=99",
    };
    // A logged-in user without "RS" sees the session's own user; he names
    // a user and a client in vain.
    Configure("AllowSMTP=1", "MADG:UCGL", objects);
    // The page ends with the navigation bar, its way back to the others.
    Page("navbar.mhtml", "<p>bar</p>");
    const std::string end = "<p>bar</p>" + std::string(kFooter);
    // Pairs of session cookie and the user text shown for it; only the logged-in user without "RS"
    // is checked.
    const std::pair<std::string, std::string> viewers[] = {
        {LogIn(), "quendrial (<i>virtual account</i>)"}};
    for (const auto& [cookie, user] : viewers) {
        SCOPED_TRACE("cookie " + cookie);
        const std::string response = Get("/ShowSettings?User=alice&Client=10.0.0.9", cookie);
        ExpectFramed(response);
        const std::string body = BodyOf(response);
        EXPECT_TRUE(Has(body, "<title>Effective settings - zelorm administration</title>"))
            << body;
        EXPECT_TRUE(Has(body,
                        "<img src=\"/images/english/mailvorn.gif\" width=180 height=56><br>"
                        "<center><h3>Effective settings</h3><hr width=\"75%\"></center>"))
            << body;
        EXPECT_EQ("127.0.0.1", Cell(body, "Client"));
        EXPECT_EQ("hosts", Cell(body, "Client group"));
        // The user is the session's own, shown as a virtual account, and has no user group.
        EXPECT_EQ(user, Cell(body, "User"));
        EXPECT_EQ("", Cell(body, "User group"));
        // The date is m_Now in the page's display format, so the test clock set by the fixture
        // decides it.
        CVornString now;
        CVornDate(m_Now).FormatDisplay(now);
        EXPECT_TRUE(
            Has(body, "Date:</th><td valign=top>" + std::string(now.CStr()) + "</td>"))
            << body;
        EXPECT_TRUE(Has(body, "Version:</th><td valign=top>2.1 bld 63<br>&nbsp;</td>")) << body;
        const auto lines = Lines(body);
        EXPECT_EQ("20 MBs", Value(lines, "Mail quota"));
        EXPECT_EQ("Mail, POP3", Value(lines, "Allowed"));
        EXPECT_TRUE(body.size() > end.size() &&
                    body.compare(body.size() - end.size(), std::string::npos, end) == 0)
            << body;
    }
}

// With "RS" the query's user and client are taken, and each value, name or group is escaped before
// it is shown.
TEST_F(DiagnosticsPagesTest, AnAdministratorNamesTheUserAndClientAndEverythingShownIsEscaped) {
    Configure("", "MADGRS:SUCGLD",
              {
                  "DUvirt,VirtualAcct=1,RealAcct=vacct",
                  "DUzero,VirtualAcct=0,RealAcct=zacct",
                  "DUreal,RealAcct=<b>r</b>",
                  "DUplain,Cast=staff",
                  "DGstaff,MailQuota=5",
                  "DC10.0.0.9,Cast=<grp>",
              });
    const std::string cookie = LogIn();
    struct Case {
        // URL-encoded, so "%3Cscript%3E%22" reaches the page as <script>" and must come out
        // escaped.
        const char* user;  // URL-encoded
        const char* shown;
        const char* group;
    } cases[] = {
        {"virt", "virt (<i>virtual account</i>)", ""},
        // "VirtualAcct" of 0 shows no note, whatever "RealAcct" holds.
        {"zero", "zero", ""},
        {"real", "real (&lt;b&gt;r&lt;/b&gt;)", ""},
        {"plain", "plain (<i>no account</i>)", "staff"},
        {"nobody", "nobody (<i>no account</i>)", ""},
        {"%3Cscript%3E%22", "&lt;script&gt;&quot; (<i>no account</i>)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const std::string body =
            BodyOf(Get(std::string("/ShowSettings?Client=10.0.0.9&User=") + c.user, cookie));
        EXPECT_EQ(c.shown, Cell(body, "User"));
        EXPECT_EQ(c.group, Cell(body, "User group"));
        EXPECT_EQ("10.0.0.9", Cell(body, "Client"));
        EXPECT_EQ("&lt;grp&gt;", Cell(body, "Client group"));
    }
    // plain casts into staff, so its quota of 5 comes from the staff group object.
    EXPECT_EQ("5 MBs", Value(Lines(BodyOf(Get("/ShowSettings?User=plain", cookie))), "Mail quota"));
    // A client with no object of its own shows its escaped address and an empty group.
    const std::string body = BodyOf(Get("/ShowSettings?Client=%3Cb%3E", cookie));
    EXPECT_EQ("&lt;b&gt;", Cell(body, "Client"));
    EXPECT_EQ("", Cell(body, "Client group"));
}

// Each case reconfigures the system object and compares the whole list of settings lines, so an
// extra, missing or reordered line fails.
TEST_F(DiagnosticsPagesTest, SettingLinesFollowTheirValues) {
    using Lines_ = std::vector<std::pair<std::string, std::string>>;
    // The lists must exist for list settings to be shown; the "owner-" list is made too, to prove
    // it never appears.
    const std::vector<std::string> lists = {"DLstaff,A,N,", "DLowner-staff,A,N,", "DLBeta,A,N,",
                                            "DLalpha,A,N,", "DLgamma,A,N,"};
    // The \x1C separator is split from "en" because e is a hex digit and "\x1Cen" would read as
    // one longer escape; "<de>", "<y>" and "<10>" test escaping.
    const std::string filterSettings =
        "SLstaff=D,SLowner-staff=D,SLalpha=Deny,RLBeta=A,RLalpha=allow,SLgamma=a,SLBeta=x,"
        "DictsToUse= \x1C"
        "en\x1C<de>,DDRThreshold=40,BlockedMIMETypes=audio/x\x1Cvideo/<y>,"
        "AutoLock=1,AutoLockX=5,AutoLockY=<10>";
    // The five lines every page has, in this order; the cases replace them by index: 1 quota, 2
    // allowed, 3 forbidden senders, 4 content filter.
    const Lines_ unfiltered = {{"Settings from", ""},
                               {"Mail quota", "No quota"},
                               {"Allowed", ""},
                               {"Mail from forbidden senders", "Returned to sender"},
                               {"Content filter", "Not filtered"}};
    // Copies the unfiltered lines and overwrites the given indices, so a case states only what
    // differs.
    auto with = [&](std::vector<std::pair<size_t, std::pair<std::string, std::string>>> changes) {
        Lines_ lines = unfiltered;
        for (auto& [at, line] : changes) lines[at] = line;
        return lines;
    };
    struct Case {
        std::string system;
        Lines_ expected;
    } cases[] = {
        {"", unfiltered},
        {"MailQuota=0", unfiltered},
        {"MailQuota=20", with({{1, {"Mail quota", "20 MBs"}}})},
        {"MailQuota=1", with({{1, {"Mail quota", "1 MB"}}})},
        {"MailQuota=11", with({{1, {"Mail quota", "11 MBs"}}})},
        {"MailQuota=<9>", with({{1, {"Mail quota", "&lt;9&gt; MBs"}}})},
        {"AllowZELORMUI=1,AllowSMTP=1,AllowPOP=1",
         with({{2, {"Allowed", "Web access, Mail, POP3"}}})},
        {"AllowZELORMUI=0,AllowSMTP=1,AllowPOP=0", with({{2, {"Allowed", "Mail, "}}})},
        {"OnForbidden=Delete", with({{3, {"Mail from forbidden senders", "Discarded"}}})},
        {"OnForbidden=Save", with({{3, {"Mail from forbidden senders", "Kept"}}})},
        {"OnForbidden=bounce", unfiltered},
        // Only "A" and "F" filter: no list, dictionary, MIME or lock lines
        // otherwise, whatever those settings hold.
        {"FilterMode=U," + filterSettings, unfiltered},
        {"FilterMode=a," + filterSettings, unfiltered},
        {"FilterMode=F", with({{4, {"Content filter", "Filtered (forbid mode)"}}})},
        {"FilterMode=A," + filterSettings,
         [&] {
             // "Deny" and "D" refuse and "allow", "A" and "a" accept, while "x" shows nowhere;
             // names sort as alpha before Beta regardless of case.
             Lines_ lines = with({{4, {"Content filter", "Filtered (allow mode)"}}});
             // Sorted without regard to case; "owner-" lists never appear.
             lines.push_back({"Senders refused by list", "alpha, staff, "});
             lines.push_back({"Senders accepted by list", "gamma, "});
             lines.push_back({"Recipients accepted by list", "alpha, Beta, "});
             lines.push_back({"Dictionaries", "en, &lt;de&gt;"});
             lines.push_back({"Dictionary score threshold", "40"});
             lines.push_back({"Blocked MIME types", "audio/x, video/&lt;y&gt;"});
             lines.push_back(
                 {"Automatic lock", "after 5 refused messages within &lt;10&gt; minutes"});
             return lines;
         }()},
        {"FilterMode=F,SLBeta=D,RLgamma=Deny,DictsToUse=\x1C,AutoLock=0,AutoLockX=3",
         [&] {
             // Only the settings present get lines: the refused sender and recipient lists, the
             // blank dictionary list and the threshold, while AutoLock=0 gives no lock line.
             Lines_ lines = with({{4, {"Content filter", "Filtered (forbid mode)"}}});
             lines.push_back({"Senders refused by list", "Beta, "});
             lines.push_back({"Recipients refused by list", "gamma, "});
             // A list of dictionaries that is blank shows as empty lines.
             lines.push_back({"Dictionaries", ""});
             lines.push_back({"Dictionary score threshold", ""});
             return lines;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        Configure(c.system, "MADGRS:SUCGLD", lists);
        const std::string body = BodyOf(Get("/ShowSettings", LogIn()));
        EXPECT_EQ(c.expected, Lines(body)) << body;
    }

    // A count of one takes the singular, in either place of the lock's text.
    const std::pair<std::string, std::string> locks[] = {
        {"AutoLockX=1,AutoLockY=10", "after 1 refused message within 10 minutes"},
        {"AutoLockX=5,AutoLockY=1", "after 5 refused messages within 1 minute"},
        {"AutoLockX=01,AutoLockY=1", "after 01 refused message within 1 minute"},
        {"AutoLockX=11,AutoLockY=0", "after 11 refused messages within 0 minutes"},
        {"AutoLockX=1x,AutoLockY=", "after 1x refused messages within  minutes"},
    };
    // "01" takes the singular and "1x" the plural, and an empty count is shown as nothing between
    // the spaces.
    for (const auto& [setting, text] : locks) {
        SCOPED_TRACE(setting);
        Configure("FilterMode=F,AutoLock=1," + setting, "MADGRS:SUCGLD");
        EXPECT_EQ(text, Value(Lines(BodyOf(Get("/ShowSettings", LogIn()))), "Automatic lock"));
    }

    // The "Where" line names the levels whose time events apply and loses
    // its trailing comma.
    Configure("", "MADGRS:SUCGLD",
              {"DC127.0.0.1,Cast=hosts", "DGhosts,", "SS,When=D,Date=0,Start=0,End=0,Repeat=1",
               "SC127.0.0.1,When=D,Date=0,Start=0,End=0,Repeat=1"});
    const std::string where = Value(Lines(BodyOf(Get("/ShowSettings", LogIn()))), "Settings from");
    EXPECT_TRUE(Has(where, "System -- default schedule")) << where;
    EXPECT_TRUE(Has(where, "(127.0.0.1)")) << where;
    // Several levels are joined by commas, yet the line must not end with one.
    EXPECT_NE(',', where.back()) << where;
}

}  // namespace
