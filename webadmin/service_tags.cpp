// The page tags of the service's state (see service_tags.h).
#include "webadmin/service_tags.h"

#include <time.h>

#include <string>

#include "core/clock.h"
#include "core/message_catalog.h"
#include "core/vorn_date.h"
#include "core/vorn_list.h"
#include "gateway/relay_routes.h"
#include "gateway/scanner_manager.h"
#include "gateway/service_objects.h"
#include "gateway/smtp_server.h"
#include "gateway/update_scheduler.h"
#include "net/http_request.h"
#include "templates/select_boxes.h"
#include "templates/tag_support.h"
#include "webadmin/web_admin.h"

namespace {

// Update results that the launcher's exit codes and the scheduler give and
// that have a text of their own (gateway/update_scheduler.h names the
// scheduler's own codes 103 to 107).
constexpr int kResultAlreadyCurrent = 1;
constexpr int kResultServerBusy = 2;
constexpr int kResultNotRun = 4;
constexpr int kResultClientFailed = 5;
constexpr int kResultClientUnknown = 6;
constexpr int kResultClientError100 = 100;
constexpr int kResultClientError101 = 101;

void AppendCatalogText(CVornString& out, int number) {
    if (const char* text = GetCatalogText(number))
        out.Append(text);
}

// The last update's start, finish and result, and the reason of a failed
// one (may be null); false without a scheduler.
bool LastRun(time_t& start, time_t& finish, int& result, std::string* reason = nullptr) {
    CUpdateScheduler* scheduler = g_UpdateScheduler;
    if (scheduler == nullptr)
        return false;
    scheduler->GetLastRun(start, finish, result);
    if (reason != nullptr)
        *reason = scheduler->GetLastReason();
    return true;
}

// The parenthesised detail of a failed update: the result's text, or the
// result in decimal when it has none; then, when the update client or the
// launcher said why, ": " and its words (HTML-escaped: they hold file names
// and the engine's messages).
void AppendFailureDetail(CVornString& out, int result, const std::string& reason) {
    if (result == kResultServerBusy)
        AppendCatalogText(out, kMsgUpdateServerBusy);
    else if (result == kResultClientFailed)
        AppendCatalogText(out, kMsgUpdateClientFailed);
    else if (result == kResultNotRun || result == kResultClientUnknown)
        AppendCatalogText(out, kMsgUpdateNotRun);
    else if (result == kResultClientError100)
        AppendCatalogText(out, kMsgUpdateClientError100);
    else if (result == kResultClientError101)
        AppendCatalogText(out, kMsgUpdateClientError101);
    else if (result == kUpdateNoLauncherPath)
        AppendCatalogText(out, kMsgUpdateNoLauncher);
    else if (result == kUpdateLauncherNotRun)
        AppendCatalogText(out, kMsgUpdateClientError105);
    else
        out.AppendInt(result);
    if (!reason.empty()) {
        out.Append(": ");
        CVornString text(CVornString::kUnlocked);
        text.Assign(reason.c_str());
        AppendHtml(out, text);
    }
}

}  // namespace

void VirusDefVersion(CVornHTTPRequest* request) {
    CScannerManager* scanner = g_ScannerManager;
    IDefsInfo* info = nullptr;
    if (scanner == nullptr || !scanner->GetDefsInfo(&info))
        return;
    struct tm local = {};
    const bool converted = SafeLocalTime(static_cast<time_t>(info->GetDate()), &local) == 0;
    const unsigned long revision = info->GetRevision();
    info->Release();
    if (!converted)
        return;
    char text[64];
    snprintf(text, sizeof text, "%4d-%02d-%02d (%lu)", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, revision);
    request->Write(text);
}

void LastKelbrookAttempt(CVornHTTPRequest* request) {
    time_t start = 0;
    time_t finish = 0;
    int result = 0;
    if (!LastRun(start, finish, result))
        return;
    CVornString out(CVornString::kUnlocked);
    if (start == 0)
        AppendCatalogText(out, kMsgUpdateNever);
    else
        CVornDate(start).FormatDisplay(out);
    request->Write(out);
}

void LastKelbrookStatus(CVornHTTPRequest* request) {
    time_t start = 0;
    time_t finish = 0;
    int result = 0;
    std::string reason;
    if (!LastRun(start, finish, result, &reason))
        return;
    CVornString out(CVornString::kUnlocked);
    if (start == 0) {
        AppendCatalogText(out, kMsgUpdateNoneRun);
    } else if (finish == 0) {
        AppendCatalogText(out, kMsgUpdateRunning);
    } else if (result == kUpdateSucceeded) {
        AppendCatalogText(out, kMsgUpdateSucceeded);
    } else if (result == kResultAlreadyCurrent) {
        AppendCatalogText(out, kMsgUpdateSucceeded);
        out.Append(" (");
        AppendCatalogText(out, kMsgUpdateAlreadyCurrent);
        out.Append(")");
    } else {
        AppendCatalogText(out, kMsgUpdateFailed);
        out.Append(" (");
        AppendFailureDetail(out, result, reason);
        out.Append(")");
    }
    request->Write(out);
}

void SmtpListenState(CVornHTTPRequest* request) {
    SMTP* smtp = g_WebSMTPServer;
    if (smtp == nullptr)
        return;
    const SMTP::ListenState state = smtp->GetListenState();
    if (state.m_Listening)
        return;
    CProductMessageCatalog catalog;
    const char* form = catalog.GetText(kMsgSmtpNotListening);
    const char* notStarted = catalog.GetText(kMsgSmtpNotStarted);
    CVornString text(CVornString::kUnlocked);
    text.Format(form, state.m_Port,
                !state.m_Reason.empty() ? state.m_Reason.c_str() : notStarted);
    // The reason is the server's words (they may quote the system's).
    CVornString out("<p class=\"message\" role=\"alert\">", CVornString::kUnlocked);
    AppendHtml(out, text);
    // Only a server that tries again says so: one held back never does.
    const char* retrying = catalog.GetText(kMsgSmtpRetrying);
    if (state.m_Retrying && retrying != nullptr) {
        out.Append(" ");
        AppendHtml(out, CVornString(retrying, CVornString::kUnlocked));
    }
    out.Append("</p>\r\n");
    request->Write(out);
}

void RouteBox(CVornHTTPRequest* request, CVornStringMap& attributes) {
    WriteSelectStart(request, attributes);
    CVornSortedList<CRelayRoute> routes(&CompareRoutes);
    {
        CRelayRoutingTable table;
        table.GetSorted(routes);
    }
    CVornString out(CVornString::kUnlocked);
    CVornString text(CVornString::kUnlocked);
    {
        CVornLockGuard guard(routes.m_List.m_Lock);
        for (auto* node = routes.m_List.m_Head; node; node = node->m_Next) {
            node->m_Element.Format(text);
            // The routes are configuration text: a domain may hold a quote
            // or markup, which must not leave the option's value.
            out.Append("<option value=\"");
            AppendHtml(out, text);
            out.Append("\">");
            AppendHtml(out, text);
            out.Append("\r\n");
        }
    }
    out.Append("</select>\r\n");
    request->Write(out);
}

int CompareRoutes(const CRelayRoute* a, const CRelayRoute* b) {
    // Copies under each route's lock in turn compare the same as holding
    // both locks, and never hold two route locks at once.
    CVornString first(CVornString::kUnlocked);
    CVornString second(CVornString::kUnlocked);
    a->GetDomain(first);
    b->GetDomain(second);
    return first.Compare(second, 0);
}
