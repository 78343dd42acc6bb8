// The web administration under test (see web_admin_fixture.h).
#include "webadmin/tests/support/web_admin_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "config/users.h"
#include "core/message_catalog.h"
#include "core/tests/support/files.h"
#include "core/tests/support/test_catalog.h"
#include "core/tests/support/vorn_helpers.h"
#include "gateway/spool_queue.h"
#include "gateway/update_scheduler.h"
#include "net/http_request.h"
#include "platform/clock.h"
#include "webadmin/login_commands.h"
#include "webadmin/login_throttle.h"
#include "webadmin/web_admin.h"

namespace webtest {

namespace fs = std::filesystem;
using testsupport::WriteWhole;

// Plain substring test; an empty part is always found, since find of an empty string returns 0.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The body starts four bytes past the first CR LF CR LF, the blank line that ends the head. A
// response without one, such as a curl error message merged in by Get, gives an empty body.
std::string BodyOf(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Only a cookie line with exactly these attributes, in this order, matches. A cookie without
// HttpOnly or with another SameSite gives "", so a test that compares the id also checks the
// attributes. Only the first matching line is read.
std::string CookieOf(const std::string& response) {
    std::smatch m;
    if (std::regex_search(response, m,
                          std::regex("Set-Cookie: ZELORM=([0-9]+); path=/; HttpOnly; "
                                     "SameSite=Strict\r\n")))
        return m[1];
    return "";
}

std::string ShippedPage(const std::string& name) {
    // The catalogues are compiled to data/catalog of the build tree, the
    // pages copied to its bin/html.
    return testsupport::ReadWhole(ZELORM_CATALOG_DIR "/../../bin/html/english/" + name);
}

// Members initialise in declaration order, m_Port then m_Fd. Taken() treats a negative m_Fd as a
// port that could not be held.
TakenPort::TakenPort(int port) : m_Port(port), m_Fd(testsupport::OccupyPort(port)) {}

// Only a held descriptor is closed, so a TakenPort that failed to take its port is destroyed
// without a close(-1).
TakenPort::~TakenPort() {
    if (m_Fd >= 0)
        close(m_Fd);
}

// Builds the exact box text a page must show, for comparing with a response. The reason is
// HTML-escaped, so markup in it cannot break the expected text. The retry sentence appears only
// when m_Retrying is set, and the box ends with CR LF.
std::string ListenWarning(const SMTP::ListenState& state) {
    CVornString reason(state.m_Reason.empty() ? "not started" : state.m_Reason.c_str());
    CVornString escaped;
    AppendHtmlEscaped(escaped, reason);
    return "<p class=\"message\" role=\"alert\">The gateway takes no mail: it does not listen "
           "on port " +
           std::to_string(state.m_Port) + " (" + testsupport::Text(escaped) + ")." +
           (state.m_Retrying ? " It tries the port again every few seconds and takes mail as soon "
                               "as the port is free."
                             : "") +
           "</p>\r\n";
}

// The queues are made before the SMTP server, which gets raw pointers to them. Because m_Smtp is
// declared last it is destroyed first, so the server never outlives its queues.
HandedSmtpServer::HandedSmtpServer(const std::string& spoolDirectory) {
    fs::create_directories(spoolDirectory);
    m_Fast = std::make_unique<CMessageQueue>("fastq", spoolDirectory.c_str());
    m_Slow = std::make_unique<CMessageQueue>("slowq", spoolDirectory.c_str());
    m_Smtp = std::make_unique<SMTP>(nullptr, m_Fast.get(), m_Slow.get(), spoolDirectory.c_str());
    // A second instance would overwrite this process-wide pointer, and either destructor clears
    // it.
    g_WebSMTPServer = m_Smtp.get();
}

// The administration loses the pointer before Stop, so it stops reaching the server while the
// server shuts down.
HandedSmtpServer::~HandedSmtpServer() {
    g_WebSMTPServer = nullptr;
    m_Smtp->Stop();
}

// /bin/true exits at once with status 0. With no thread, updates are only considered when the test
// calls Check().
std::unique_ptr<CUpdateScheduler> IdleUpdateScheduler() {
    CUpdateScheduler::Options options;
    options.launcherPath = "/bin/true";
    options.startThread = false;
    return std::make_unique<CUpdateScheduler>("ZELORM", nullptr, options);
}

// Order matters. Catalogues and configuration load before InitWebAdmin, and the server starts on
// port 0 so that the system picks a free port. The registry is written only after that, because it
// records the port read back through GetOwnHost.
void WebAdminTest::SetUp() {
    // Get and Post run curl through the shell, so the test fails early without it.
    ASSERT_EQ("ok\n", testsupport::RunCommand("command -v curl >/dev/null && echo ok"))
        << "the web administration's tests need curl (scripts/packages)";
    CVornMessageCatalog base;
    ASSERT_EQ(0, base.Load(ZELORM_CATALOG_DIR "/messages", 2, 9, kBaseCatalogCount, 0));
    CProductMessageCatalog product;
    ASSERT_EQ(0,
              product.Load(ZELORM_CATALOG_DIR "/tkmessages", 2, 5, kProductCatalogCount, 2000000));
    SetCatalogLanguage(0);
    m_Activity = gatewaytest::StartActivityDay(m_Temp.Path(), &m_Now);
    Configure();

    fs::create_directories(m_Temp.Path("html/english"));
    fs::create_directories(m_Temp.Path("spool"));
    fs::create_directories(m_Temp.Path("local"));
    // The .mhtml templates open with a bare CR LF, an empty head before the body. otop.html
    // carries a Content-Type line first.
    Page("otop.html", "Content-Type: text/html\r\n\r\n<p>top</p>\n");
    Page("ormadmin_login.mhtml", "\r\n<p>admin login</p>\n");
    Page("user_login_l.mhtml", "\r\n<p>user login</p>\n");
    Page("ormadmin_error.mhtml", "\r\n<p>error page</p>\n<X-ShowVar error>\n");

    m_Server = std::make_unique<CVornHTTPServer>("ZELORMHTTP", m_Temp.Path("spool").c_str());
    InitWebAdmin(m_Temp.Path("html").c_str(), nullptr, nullptr, m_Temp.Path("spool").c_str(),
                 nullptr, nullptr, m_Server.get(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(m_Server->Start(4, 0, CVornHostAddress(testsupport::LoopbackAddress(), 0)));
    CVornHostAddress own;
    m_Server->GetOwnHost(own);
    m_Port = own.GetPort();
    m_Base = "http://127.0.0.1:" + std::to_string(m_Port);
    WriteRegistry();
    // The session table is process-wide: sessions of earlier tests, ten
    // days old now, are purged here rather than in a test's records.
    CVornString none;
    (void)SessionTable.Login(kAdminAccount, "x", "", "1", "no such id", 1, 0, none);
    // So is the log-in throttle: no test inherits another's failures.
    LoginThrottle.Reset();
    (void)Records();  // from here on, only this test's records
}

// The server is stopped and destroyed before the configuration store goes, so no worker serves a
// request against a released store. The test clock and base catalogue are then reset for the next
// test.
void WebAdminTest::TearDown() {
    if (m_Server)
        m_Server->Stop();
    m_Server.reset();
    m_Store.reset();
    platform::ClearTestTime();
    testsupport::ClearBaseCatalog();
}

// The password is stored as the crypt hash of kPassword with salt "xy", so LogIn's kPassword
// matches it. With the defaults the account line reads
// "DU<account>,VirtualAcct=1,ZELORMUser=1,ZELORMPerms=MADGRS:SUCGLD,Password=<hash>", followed by
// the caller's lines.
void WebAdminTest::Configure(const std::string& system, const std::string& perms,
                             const std::vector<std::string>& lines) {
    CVornString hash;
    ASSERT_TRUE(CryptPassword(kPassword, "xy", hash));
    std::vector<std::string> all = {"DU" + std::string(kAdminAccount) +
                                    ",VirtualAcct=1,ZELORMUser=1,ZELORMPerms=" + perms +
                                    ",Password=" + testsupport::Text(hash)};
    all.insert(all.end(), lines.begin(), lines.end());
    ConfigureLines(all, system);
}

// For example, system "CanChangePassword=1" gives the object line
// "DS,Base=sys,CanChangePassword=1" after the "# 2 0" head. The local and vendor files get only
// the head.
void WebAdminTest::ConfigureLines(const std::vector<std::string>& lines,
                                  const std::string& system) {
    std::string text =
        "# 2 0\r\nDS,Base=sys" + (system.empty() ? std::string() : "," + system) + "\r\n";
    for (const std::string& line : lines) text += line + "\r\n";
    WriteWhole(m_Temp.Path("shared-config"), text);
    WriteWhole(m_Temp.Path("local-config"), "# 2 0\r\n");
    WriteWhole(m_Temp.Path("vendor-config"), "# 2 0\r\n");
    // The old store is released before the new one is made over the same files, so two stores
    // never exist at once.
    m_Store.reset();
    m_Store = std::make_unique<CVornConfigStore>(m_Temp.Path("shared-config").c_str(),
                                                 m_Temp.Path("local-config").c_str(),
                                                 m_Temp.Path("vendor-config").c_str());
    // A non-zero result fails the test and returns from this void function at once.
    ASSERT_EQ(0, CVornConfigStore::Load(1));
}

// quoted escapes backslash and double quote with a backslash, so a path a"b is written "a\"b". The
// extra values follow the product key, unquoted as given.
void WebAdminTest::WriteRegistry(const std::vector<std::pair<std::string, std::string>>& extra,
                                 const std::string& sharedConfig) {
    auto quoted = [](const std::string& path) {
        std::string out = "\"";
        for (char c : path)
            out += (c == '\\' || c == '"') ? std::string("\\") + c : std::string(1, c);
        return out + "\"";
    };
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
    text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane]\r\n";
    text += "\"SharedConfigFile\"=" +
            quoted(sharedConfig.empty() ? m_Temp.Path("shared-config") : sharedConfig) + "\r\n";
    text += "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\ZELORM]\r\n";
    text += "\"InstallDir\"=" + quoted(m_Temp.Path()) + "\r\n";
    text += "\"LocalDir\"=" + quoted(m_Temp.Path("local")) + "\r\n";
    char port[16];
    // The port is written as eight hex digits; for example, 8080 becomes dword:00001f90.
    snprintf(port, sizeof port, "dword:%08x", m_Port);
    text += "\"HTTPPort\"=" + std::string(port) + "\r\n";
    for (const auto& [name, value] : extra) text += "\"" + name + "\"=" + value + "\r\n";
    WriteWhole(m_Temp.Path("registry.reg"), text);
}

void WebAdminTest::Page(const std::string& name, const std::string& text) {
    WriteWhole(m_Temp.Path("html/english/" + name), text);
}

// The session is made directly through the session table, not over HTTP. The issued time comes
// from the library clock, so a test time set earlier applies. A failed Login is reported, but the
// test goes on with whatever loggedIn holds.
std::string WebAdminTest::LogIn(const std::string& user) {
    const std::string name = user.empty() ? std::string(kAdminAccount) : user;
    CVornString id;
    SessionTable.NewId(id);
    const std::string issued = std::to_string(platform::CurrentTime());
    CVornString loggedIn;
    EXPECT_EQ(0, SessionTable.Login(name.c_str(), kPassword, "127.0.0.1", issued.c_str(), id.CStr(),
                                    1, 0, loggedIn))
        << "the account " << name << " must hold the fixture's password";
    (void)Records();  // the login's own record is not the test's
    return loggedIn.CStr();
}

// A request that saves the configuration syncs its files; on a machine busy
// with other tests' syncs that has taken over 30 s. The bound only keeps a
// hung server from holding the test for ever.
constexpr const char* kCurl = "curl -sS -i --max-time 180";

// -i keeps the head in the result for BodyOf and CookieOf, and 2>&1 adds curl's own errors. The
// URL and cookie sit in single quotes for the shell, so neither may contain one.
std::string WebAdminTest::Get(const std::string& pathAndQuery, const std::string& cookie) {
    std::string extra = cookie.empty() ? "" : " -H 'Cookie: ZELORM=" + cookie + "'";
    return testsupport::RunCommand(kCurl + extra + " '" + m_Base + pathAndQuery + "' 2>&1");
}

// --data sends the fields exactly as given, as application/x-www-form-urlencoded, so the caller
// encodes them, as with %21 for "!".
std::string WebAdminTest::Post(const std::string& path, const std::string& fields,
                               const std::string& cookie) {
    std::string extra = cookie.empty() ? "" : " -H 'Cookie: ZELORM=" + cookie + "'";
    return testsupport::RunCommand(kCurl + extra + " --data '" + fields + "' '" + m_Base + path +
                                   "' 2>&1");
}

// m_Read keeps the position reached, so each call returns only records written since the previous
// one. SetUp and LogIn call it to drop records that are not the test's.
std::vector<ActivityFields> WebAdminTest::Records() {
    return gatewaytest::ReadActivityRecords(m_Activity, &m_Read);
}

}  // namespace webtest
