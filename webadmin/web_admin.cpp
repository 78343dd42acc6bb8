// The frame of the web administration: globals, command table and the
// frame's own commands (see web_admin.h).
#include "webadmin/web_admin.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "core/debug_log.h"
#include "core/host_address.h"
#include "core/message_catalog.h"
#include "core/vorn_date.h"
#include "net/tcp_socket.h"
#include "net/uri.h"
#include "templates/hidden_vars.h"
#include "webadmin/access_report.h"
#include "webadmin/antivirus_report.h"
#include "webadmin/diagnostics_pages.h"
#include "webadmin/login_commands.h"
#include "webadmin/object_commands.h"
#include "webadmin/object_modification.h"
#include "webadmin/service_commands.h"
#include "webadmin/web_pages.h"

// The globals live until the process ends: workers of the web server that
// is still stopping may read them.
CVornString& HtmlDir = *new CVornString;
CWebSessionTable& SessionTable = *new CWebSessionTable;
CVornLock& PageLock = *new CVornLock(true);
CVornString& StartTimeText = *new CVornString;
CVornListMembership* g_WebListMembership = nullptr;
CDictionaryFilter* g_WebDictionaryFilter = nullptr;
CVornHTTPServer* g_WebAdminServer = nullptr;
SMTP* g_WebSMTPServer = nullptr;
POP3* g_WebPOP3Server = nullptr;
std::atomic<unsigned char> DebugStopFlag{0};

// Every command the pages can ask for, by its "action" name: the frame's
// own, the login commands, then the object commands, reports, diagnostics
// and service commands. A command that changes state is wrapped in
// GuardedChange (a POST from this site's own pages only), the others in
// Guarded.
const WebCommand CommandTable[] = {
    {"Admin", Guarded<Admin>},
    {"SetDebug", Guarded<SetDebug>},
    {"Default", Guarded<Default>},
    // The empty name registers "/": every URL that no longer prefix
    // matches lands here.
    {"", Guarded<Default>},
    {"Display", Guarded<Display>},
    {"Authenticate", GuardedChange<Authenticate>},
    {"Deauthenticate", GuardedChange<Deauthenticate>},
    {"AddObj", GuardedChange<AddObj>},
    {"DeleteObj", GuardedChange<DeleteObj>},
    {"ModifyObj", GuardedChange<ModifyObj>},
    {"AccessReport", Guarded<AccessReport>},
    {"Diag", Guarded<Diag>},
    {"ShowSettings", Guarded<ShowSettings>},
    {"Debug", Guarded<Debug>},
    {"EditRoutingList", GuardedChange<EditRoutingList>},
    {"ChangePassword", GuardedChange<ChangePassword>},
    {"VirusDefDownload", GuardedChange<VirusDefDownload>},
    {"RazoVidezReport", Guarded<RazoVidezReport>},
    {nullptr, nullptr},
};

void InitWebAdmin(const char* htmlDir, const char* imagesDir, const char* docsDir,
                  const char* spoolDir, CVornListMembership* listMembership,
                  CDictionaryFilter* dictionaryFilter, CVornHTTPServer* webServer,
                  SMTP* smtpServer, POP3* pop3Server, CMessageQueue* fastQueue) {
    (void)spoolDir;
    (void)fastQueue;
    CVornLockGuard guard(PageLock);
    HtmlDir.Assign(htmlDir);
    g_WebListMembership = listMembership;
    g_WebDictionaryFilter = dictionaryFilter;
    g_WebAdminServer = webServer;
    g_WebSMTPServer = smtpServer;
    g_WebPOP3Server = pop3Server;
    RegisterCommands(webServer, imagesDir, docsDir);
    CVornDate now;
    now.SetNow();
    CVornString text(CVornString::kUnlocked);
    now.FormatDisplay(text);
    StartTimeText.Assign(text);
}

void PrepareRequest(CVornHTTPRequest* request) {
    CVornStringMap& variables = request->m_FormVariables;
    CVornStringList names;
    variables.GetKeys(names);
    CVornLockGuard namesGuard(names.m_Lock);
    for (auto* node = names.m_Head; node != nullptr; node = node->m_Next) {
        const CVornString& name = node->m_Element;
        CVornString value(CVornString::kUnlocked);
        (void)variables.Get(name, value);
        auto holdsNul = [](const CVornString& text) {
            return text.Length() > 0 &&
                   memchr(text.Data(), '\0', static_cast<size_t>(text.Length())) != nullptr;
        };
        if (holdsNul(name) || holdsNul(value))
            variables.Remove(name);
    }
    variables.Remove("error");
}

namespace {

// The commands that change state: run only from a form post of the
// administration's own pages (RefuseForgery), never from a login hand-off.
const char* const kStateChangingCommands[] = {
    "AddObj",         "DeleteObj",        "ModifyObj",    "EditRoutingList",
    "ChangePassword", "VirusDefDownload", "Authenticate", "Deauthenticate",
};

// The variables a page may take from a state-changing request that a login
// handed on: they choose what the page shows and change nothing.
const char* const kCarriedSelectors[] = {"objtype", "objname"};

struct HostPort {
    std::string m_Host;  // lower-cased
    long m_Port = -1;
};

// "host[:port]" (an address in brackets for IPv6) up to the end of text;
// defaultPort when no port is given. False for an empty host, user
// information, a port that is not 1 to 65535 or characters no host holds.
bool parseHostPort(const std::string& text, long defaultPort, HostPort& out) {
    std::string host;
    std::string port;
    bool hasPort = false;
    size_t hostEnd = 0;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        hostEnd = close + 1;
    } else {
        hostEnd = text.find(':');
        if (hostEnd == std::string::npos)
            hostEnd = text.size();
    }
    host = text.substr(0, hostEnd);
    if (hostEnd < text.size()) {
        if (text[hostEnd] != ':')
            return false;
        hasPort = true;
        port = text.substr(hostEnd + 1);
    }
    if (host.empty())
        return false;
    for (char& c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                        ((c == '[' || c == ']' || c == ':') && host[0] == '[');
        if (!ok)
            return false;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    long value = defaultPort;
    if (hasPort) {
        if (port.empty() || port.size() > 5)
            return false;
        value = 0;
        for (char c : port) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535)
            return false;
    }
    out.m_Host = host;
    out.m_Port = value;
    return true;
}

// The scheme's default port of an origin ("http://..." or "https://..."),
// and where its authority begins; false for any other scheme.
bool originScheme(const std::string& text, long& defaultPort, size_t& authority) {
    auto startsWithNoCase = [&text](const char* prefix) {
        const size_t n = strlen(prefix);
        return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
    };
    if (startsWithNoCase("http://")) {
        defaultPort = 80;
        authority = 7;
        return true;
    }
    if (startsWithNoCase("https://")) {
        defaultPort = 443;
        authority = 8;
        return true;
    }
    return false;
}

std::string textOf(const CVornString& text) {
    CVornString copy(text, CVornString::kUnlocked);
    return std::string(copy.CStr(), static_cast<size_t>(copy.Length()));
}

// Notes a refusal in the debug log and sets status 403 for the error page
// that the caller shows.
void noteRefusal(CVornHTTPRequest* request, const char* why, const CVornString& detail) {
    if (!g_LogSilent) {
        CVornString client(CVornString::kUnlocked);
        request->GetClientAddress(client);
        CVornString path(CVornString::kUnlocked);
        (void)request->GetURI().GetPath(path, true);
        CVornString shown(detail, CVornString::kUnlocked);
        CVornString line(CVornString::kUnlocked);
        line.Format("refused %s from client %s: %s %s", path.CStr(), client.CStr(), why,
                    shown.CStr());
        LogText(kLogWarning, line.CStr());
    }
    request->SetStatus(kHttpStatusRefused);
}

}  // namespace

bool IsStateChangingCommand(const CVornString& name) {
    for (const char* command : kStateChangingCommands)
        if (name.Equals(command, 3))
            return true;
    return false;
}

bool IsSameOrigin(const CVornString& origin, const CVornString& host) {
    const std::string originText = textOf(origin);
    long defaultPort = 0;
    size_t authority = 0;
    if (!originScheme(originText, defaultPort, authority))
        return false;
    const size_t end = originText.find_first_of("/?#", authority);
    const std::string originAuthority = originText.substr(
        authority, end == std::string::npos ? std::string::npos : end - authority);
    if (originAuthority.find('@') != std::string::npos)
        return false;
    HostPort from;
    HostPort to;
    std::string hostText = textOf(host);
    while (!hostText.empty() && (hostText.back() == ' ' || hostText.back() == '\t'))
        hostText.pop_back();
    while (!hostText.empty() && (hostText.front() == ' ' || hostText.front() == '\t'))
        hostText.erase(0, 1);
    // A Host without a port means the default port of the scheme the client
    // used, which is the one its Origin names.
    return parseHostPort(originAuthority, defaultPort, from) &&
           parseHostPort(hostText, defaultPort, to) && from.m_Host == to.m_Host &&
           from.m_Port == to.m_Port;
}

bool RefuseForgery(CVornHTTPRequest* request) {
    if (request->m_Method != kHttpMethodPost) {
        // A bare GET or HEAD (a typed address, an old bookmark) changes
        // nothing anyway: the top page, as for every bare command.
        if (DefaultIfNoParams(request))
            return true;
        noteRefusal(request, "not a POST", CVornString(CVornString::kUnlocked));
        ShowErrorMessage(request, kMsgWebPostOnly);
        return true;
    }
    CVornString source(CVornString::kUnlocked);
    const char* sourceName = "Origin";
    if (!request->GetHeader("Origin", source)) {
        sourceName = "Referer";
        // Browsers send Origin with every cross-site POST; a client that
        // sends neither header is not a browser and so carries no
        // administrator's cookie for somebody else.
        if (!request->GetHeader("Referer", source))
            return false;
    }
    CVornString host(CVornString::kUnlocked);
    if (!request->GetHeader("Host", host)) {
        // An HTTP/1.0 client may leave Host out: the address and port it
        // reached stand for it.
        CVornHostAddress local;
        if (request->m_Connection != nullptr && request->m_Connection->GetLocalAddress(local)) {
            CVornString address(CVornString::kUnlocked);
            CVornString port(CVornString::kUnlocked);
            local.GetAddressString(address);
            local.GetPortString(port);
            host.Assign(address);
            host.Append(":");
            host.Append(port);
        }
    }
    if (IsSameOrigin(source, host))
        return false;
    CVornString detail(sourceName, CVornString::kUnlocked);
    detail.Append(" ");
    detail.Append(source);
    noteRefusal(request, "another origin:", detail);
    ShowErrorMessage(request, kMsgWebForeignOrigin);
    return true;
}

void RegisterCommands(CVornHTTPServer* webServer, const char* imagesDir, const char* docsDir) {
    if (webServer == nullptr)
        return;
    for (const WebCommand* row = CommandTable; row->m_Name != nullptr; ++row) {
        CVornString prefix("/", CVornString::kUnlocked);
        prefix.Append(row->m_Name);
        webServer->AddHandler(prefix.CStr(), row->m_Handler);
    }
    if (imagesDir != nullptr && *imagesDir != '\0')
        webServer->AddDirectory("/images", imagesDir);
    if (docsDir != nullptr && *docsDir != '\0')
        webServer->AddDirectory("/docs", docsDir);
}

void DispatchAction(CVornHTTPRequest* request) {
    CVornString action(CVornString::kUnlocked);
    (void)request->m_FormVariables.Get("action", action);
    if (IsStateChangingCommand(action)) {
        // Whoever made the login page carry this command may not be the
        // one who logged in: a link from elsewhere lands on the login page
        // just as the administrator's own expired form does. Show the page
        // it came from; the administrator sends the form again himself.
        CVornString page(CVornString::kUnlocked);
        if (!request->m_FormVariables.Get("referer", page) || page.IsEmpty())
            page.Assign(kTopPage);
        CVornString selectors[2] = {CVornString(CVornString::kUnlocked),
                                    CVornString(CVornString::kUnlocked)};
        bool present[2] = {false, false};
        for (int i = 0; i < 2; ++i)
            present[i] = request->m_FormVariables.Get(kCarriedSelectors[i], selectors[i]);
        request->m_FormVariables.Clear();
        for (int i = 0; i < 2; ++i)
            if (present[i])
                request->m_FormVariables.Set(kCarriedSelectors[i], selectors[i]);
        request->m_FormVariables.Set("what", page);
        ShowPage(request, false);
        return;
    }
    if (!action.IsEmpty()) {
        for (const WebCommand* row = CommandTable; row->m_Name != nullptr; ++row) {
            if (action.Equals(row->m_Name, 3)) {
                row->m_Handler(request);
                return;
            }
        }
    }
    request->m_FormVariables.Set("what", CVornString(kErrorPage, CVornString::kUnlocked));
    CVornString text(CVornString::kUnlocked);
    if (const char* found = GetCatalogText(kMsgWebUnknownAction))
        text.Assign(found);
    request->m_FormVariables.Set("error", text);
    ShowPage(request, false);
}

bool DefaultIfNoParams(CVornHTTPRequest* request) {
    if (request->m_Method != kHttpMethodGet && request->m_Method != kHttpMethodHead)
        return false;
    if (request->m_FormVariables.Count() != 0)
        return false;
    Default(request);
    return true;
}

bool HandleUserSearchSubmit(CVornHTTPRequest* request) {
    CVornString value(CVornString::kUnlocked);
    if (!request->m_FormVariables.Get("UserSearchSubmit", value))
        return false;
    CopyFormVar(request, "referer", "what");
    ShowPage(request, false);
    return true;
}

void Admin(CVornHTTPRequest* request) {
    request->m_FormVariables.Set("what", CVornString(kTopPage, CVornString::kUnlocked));
    ShowPage(request, false);
}

void SetDebug(CVornHTTPRequest* request) {
    request->Redirect(CVornString("/Display?what=dbg_a_l.mhtml", CVornString::kUnlocked));
}

void Default(CVornHTTPRequest* request) {
    CVornString path("/Display?what=", CVornString::kUnlocked);
    path.Append(kTopPage);
    request->Redirect(path);
}

void Display(CVornHTTPRequest* request) {
    if (DefaultIfNoParams(request) || HandleUserSearchSubmit(request))
        return;
    KeepAllHiddenVars(request);
    KeepHiddenVarAs(request, "referer", "what");
    ShowPage(request, false);
}
