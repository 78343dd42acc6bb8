// The pages of the web administration: session cookie, login hand-off, page
// renderer and error pages (see web_pages.h).
#include "webadmin/web_pages.h"

#include <time.h>

#include <cstring>
#include <string>

#include "config/config_store.h"
#include "core/clock.h"
#include "core/file_system.h"
#include "core/message_catalog.h"
#include "net/http_request.h"
#include "templates/form_overlay.h"
#include "templates/hidden_vars.h"
#include "templates/template_processor.h"
#include "webadmin/page_tags.h"
#include "webadmin/web_admin.h"

namespace {

// How many error pages this thread is rendering: an error reported while
// one is rendered is written inline instead of starting another.
thread_local int t_ErrorPageDepth = 0;

// The request whose login this thread has just made, and the session's new
// id (see CLoggedInRequest).
thread_local CVornHTTPRequest* t_LoggedInRequest = nullptr;
// Points into the m_Id of the innermost live CLoggedInRequest on this thread, so it is valid only
// while that object lives; null outside one.
thread_local std::string* t_LoggedInId = nullptr;

// Pages sent without "Pragma: No-Cache" (letter case counts).
const char* const kCachedPages[] = {"compose_u_l.mhtml", "ormadmin_error.mhtml",
                                    "access_rep1_a.mhtml"};

bool isCachedPage(const CVornString& page) {
    for (const char* name : kCachedPages)
        if (page.Equals(name, 3))
            return true;
    return false;
}

// Blanks trimmed from both ends of each ';'-separated part of the Cookie header before its name is
// read.
bool isCookieBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void setFormVariable(CVornHTTPRequest* request, const char* name, const CVornString& value) {
    request->m_FormVariables.Set(name, value);
}

void setFormVariable(CVornHTTPRequest* request, const char* name, const char* value) {
    setFormVariable(request, name, CVornString(value, CVornString::kUnlocked));
}

}  // namespace

// An empty or null mark never matches, so every page then counts as public.
bool PageNameHas(const CVornString& pageName, const char* mark) {
    if (mark == nullptr || *mark == '\0')
        return false;
    CVornString copy(pageName, CVornString::kUnlocked);
    const char* name = copy.CStr();
    const int length = copy.Length();
    const int markLength = static_cast<int>(std::strlen(mark));
    // The bound i + markLength < length leaves room for one character after the mark, so a mark at
    // the very end never matches. For example, with mark "_u", "compose_u_l.mhtml" matches at i =
    // 7 (next is '_'), but "x_u" never does.
    for (int i = 0; i + markLength < length; ++i) {
        if (std::memcmp(name + i, mark, static_cast<size_t>(markLength)) != 0)
            continue;
        const char next = name[i + markLength];
        if (next == '.' || next == '_')
            return true;
    }
    return false;
}

// Keeps the previous request and id so that nested instances restore the outer one. The id is
// copied into m_Id because t_LoggedInId points at that member.
CLoggedInRequest::CLoggedInRequest(CVornHTTPRequest* request, const CVornString& id)
    : m_PreviousRequest(t_LoggedInRequest), m_PreviousId(t_LoggedInId) {
    CVornString copy(id, CVornString::kUnlocked);
    m_Id.assign(copy.CStr(), static_cast<size_t>(copy.Length()));
    t_LoggedInRequest = request;
    t_LoggedInId = &m_Id;
}

// Restores the previous values, so instances on one thread must end in reverse order of
// construction.
CLoggedInRequest::~CLoggedInRequest() {
    t_LoggedInRequest = m_PreviousRequest;
    t_LoggedInId = m_PreviousId;
}

// An id recorded by a live CLoggedInRequest for this very request wins over the header.
void GetSessionCookie(CVornHTTPRequest* request, CVornString& id) {
    id.Assign("");
    if (request != nullptr && request == t_LoggedInRequest && t_LoggedInId != nullptr) {
        id.Assign(t_LoggedInId->data(), static_cast<int>(t_LoggedInId->size()));
        return;
    }
    CVornString header(CVornString::kUnlocked);
    if (!request->GetHeader("Cookie", header))
        return;
    const char* text = header.CStr();
    const int length = header.Length();
    int start = 0;
    // Walks the parts split at ';'. For "theme=dark; ZELORM=123", the first part has the name
    // "theme" and is skipped; the second is trimmed to "ZELORM=123" and gives "123". A part
    // without '=' is skipped, and only the first matching part counts.
    while (start < length) {
        int end = start;
        while (end < length && text[end] != ';') ++end;
        int first = start;
        int last = end;
        while (first < last && isCookieBlank(text[first])) ++first;
        while (last > first && isCookieBlank(text[last - 1])) --last;
        const char* equals =
            static_cast<const char*>(std::memchr(text + first, '=', static_cast<size_t>(last - first)));
        if (equals != nullptr) {
            CVornString name(text + first, static_cast<int>(equals - (text + first)),
                             CVornString::kUnlocked);
            if (name.Equals(kSessionCookieName, 2)) {
                const char* value = equals + 1;
                // The value runs from just after '=' to the trimmed end of the part, so it may be
                // empty.
                id.Assign(value, static_cast<int>(text + last - value));
                return;
            }
        }
        start = end + 1;
    }
}

// The id must name a logged-in session that has not expired. Validate returns 1 only then, and
// also refreshes its last access.
bool FindLoggedInUser(CVornHTTPRequest* request, CVornString& user, CVornString& permissions) {
    user.Assign("");
    permissions.Assign("");
    CVornString id(CVornString::kUnlocked);
    GetSessionCookie(request, id);
    if (id.IsEmpty())
        return false;
    CVornString client(CVornString::kUnlocked);
    time_t previousAccess = 0;
    if (SessionTable.Validate(id.CStr(), user, client, previousAccess) != 1)
        return false;
    // The address the session logged in from is not compared: a browser
    // behind changing proxies keeps its session.
    (void)CVornConfigStore::GetObjectSetting('U', user.CStr(), "ZELORMPerms", permissions);
    return true;
}

bool RequireLogin(CVornHTTPRequest* request, const char* command, const char* loginPage,
                  CVornString& user, CVornString& permissions) {
    if (FindLoggedInUser(request, user, permissions))
        return true;
    // The command is stored as "action" before IssueLogin, whose KeepAllHiddenVars carries it into
    // the login page.
    request->m_FormVariables.Set("action", CVornString(command, CVornString::kUnlocked));
    IssueLogin(request, loginPage);
    return false;
}

void WriteSessionCookie(CVornHTTPRequest* request, const CVornString& id) {
    if (id.IsEmpty())
        return;
    // Builds, for example, "Set-Cookie: ZELORM=123; path=/; HttpOnly; SameSite=Strict\r\n"; it is
    // a header line, so it must precede the page body.
    CVornString line("Set-Cookie: ", CVornString::kUnlocked);
    line.Append(kSessionCookieName);
    line.Append("=");
    line.Append(id);
    line.Append(kSessionCookieAttributes);
    line.Append("\r\n");
    request->Write(line);
}

void IssueLogin(CVornHTTPRequest* request, const char* loginPage) {
    const time_t issued = Now();
    // The pending session is counted against the address it goes to, so
    // that one address flooding login pages only pushes out its own.
    CVornString client(CVornString::kUnlocked);
    request->GetClientAddress(client);
    CVornString id(CVornString::kUnlocked);
    // NewId already stores a pending session under the id. Issue then replaces it (addSession
    // removes an existing entry first) with the issue time below.
    SessionTable.NewId(id, client.CStr());
    // The cookie goes out only when the pending session really exists under the id.
    if (!id.IsEmpty() && SessionTable.Issue(id.CStr(), issued, client.CStr()) == 0)
        WriteSessionCookie(request, id);
    char number[32];
    // The page sends "issued" back with the login. Login accepts it only if it is no earlier than
    // the session's issue time and at most kIssuedWindow after it.
    snprintf(number, sizeof number, "%lld", static_cast<long long>(issued));
    setFormVariable(request, "issued", number);
    KeepAllHiddenVars(request);
    // "what" is set after the hidden variables are kept, so the page rendered is loginPage.
    setFormVariable(request, "what", loginPage);
    ShowPage(request, false);
    request->Finish();
}

CVornString PageLanguageFolder() {
    CVornString language(CVornString::kUnlocked);
    if (const char* text = GetCatalogText(kMsgLanguageFolder))
        language.Assign(text);
    language.ToLower();
    return language;
}

// The language folder of the pages.
static CVornString PageFolder() {
    CVornString folder(CVornString::kUnlocked);
    JoinPath(folder, HtmlDir.CStr(), PageLanguageFolder().CStr());
    return folder;
}

void ShowFormAgain(CVornHTTPRequest* request, const CFormOverlay& overlay) {
    CVornString page(CVornString::kUnlocked);
    (void)request->m_FormVariables.Get("referer", page);
    // Falls back to the error page so that a refusal is always shown, even without a referer or a
    // FormError tag.
    if (page.IsEmpty() || !TemplateHasTag(PageFolder(), page, "FormError")) {
        ShowErrorText(request, overlay.ErrorText());
        return;
    }
    request->m_FormVariables.Set("what", page);
    ShowPage(request, false, &overlay);
}

void ShowPage(CVornHTTPRequest* request, bool inlineError, const CFormOverlay* overlay) {
    const CVornString folder = PageFolder();
    CVornString user(CVornString::kUnlocked);
    CVornString userPerms(CVornString::kUnlocked);
    // The login state is read first, because a marked page must be replaced by a login page before
    // any header or body is written.
    const bool loggedOut = !FindLoggedInUser(request, user, userPerms);
    CVornString client(CVornString::kUnlocked);
    request->GetClientAddress(client);
    CVornString page(CVornString::kUnlocked);
    (void)request->m_FormVariables.Get("what", page);

    // "_a" is tested before "_u", so a logged-out request for a name carrying both gets the admin
    // login.
    if (loggedOut && PageNameHas(page, "_a")) {
        setFormVariable(request, "action", "Display");
        IssueLogin(request, kAdminLoginPage);
        return;
    }
    if (loggedOut && PageNameHas(page, "_u")) {
        setFormVariable(request, "action", "Display");
        IssueLogin(request, kUserLoginPage);
        return;
    }

    CVornString objectPerms(CVornString::kUnlocked);
    CVornString objectName(CVornString::kUnlocked);
    // Permissions of the object named by "objname", which can differ from the requesting user's
    // own.
    if (request->m_FormVariables.Get("objname", objectName))
        (void)CVornConfigStore::GetObjectSetting('U', objectName.CStr(), "ZELORMPerms",
                                                 objectPerms);

    if (!isCachedPage(page))
        request->Write("Pragma: No-Cache\r\n");
    ProcessTemplate(request, folder, user, client, userPerms, objectPerms, inlineError,
                    HandlePageTag, ShowErrorText, overlay);
    request->Finish();
}

void ShowErrorMessage(CVornHTTPRequest* request, int number) {
    // With no catalogue text for number, the error page shows an empty text.
    CVornString text(CVornString::kUnlocked);
    CProductMessageCatalog catalog;
    if (const char* found = catalog.GetText(number))
        text.Assign(found);
    ShowErrorText(request, text);
}

void ShowErrorText(CVornHTTPRequest* request, const CVornString& text) {
    // Depth above zero means this thread is already rendering an error page, so the text is
    // written bare instead of recursing into ShowPage again.
    if (t_ErrorPageDepth > 0) {
        // The error page itself failed: say it plainly, once.
        request->Write("\r\n");
        request->Write(text);
        request->Finish();
        return;
    }
    setFormVariable(request, "what", kErrorPage);
    setFormVariable(request, "error", text);
    ++t_ErrorPageDepth;
    try {
        ShowPage(request, true);
    } catch (...) {
        --t_ErrorPageDepth;
        throw;
    }
    --t_ErrorPageDepth;
}
