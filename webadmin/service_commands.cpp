// The service commands of the web administration (see service_commands.h).
#include "webadmin/service_commands.h"

#include <errno.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include <mutex>
#include <string>

#include "config/activity_log.h"
#include "config/config_store.h"
#include "config/setting_checks.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/format_check.h"
#include "core/message_catalog.h"
#include "core/threads.h"
#include "core/vorn_buffer.h"
#include "core/vorn_string.h"
#include "gateway/relay_routes.h"
#include "gateway/service_objects.h"
#include "gateway/update_scheduler.h"
#include "net/http_request.h"
#include "net/tcp_socket.h"
#include "net/uri.h"
#include "templates/conditions.h"
#include "templates/form_overlay.h"
#include "templates/hidden_vars.h"
#include "webadmin/object_modification.h"
#include "webadmin/web_admin.h"
#include "webadmin/web_pages.h"

namespace {

constexpr int kDebugDefaultLevel = kLogWarning;

// The form variables of EditRoutingList, carried back on a refusal.
const char* const kRouteVariables[] = {"RouteHost", "OldRouteHost", "TargetHost", "TargetPort"};
// The password variables of ChangePassword: read once, then removed.
const char* const kPasswordVariables[] = {"Oldpass", "Newpass", "Newpass2"};

CVornString formVariable(CVornHTTPRequest* request, const char* name) {
    CVornString value(CVornString::kUnlocked);
    (void)request->m_FormVariables.Get(name, value);
    return value;
}

void setFormVariable(CVornHTTPRequest* request, const char* name, const char* value) {
    request->m_FormVariables.Set(name, CVornString(value, CVornString::kUnlocked));
}

// All of length bytes reached the connection.
bool sendAll(CVornTCPSocket* connection, const char* bytes, int length) {
    return connection != nullptr && connection->Write(bytes, length) == length;
}

bool sendAll(CVornTCPSocket* connection, const char* text) {
    CVornString copy(text, CVornString::kUnlocked);
    return sendAll(connection, copy.CStr(), copy.Length());
}

// The stream's level from the form variable "level": 4 when missing, not a
// number or 0 or less; 7 above 7.
int debugLevel(CVornHTTPRequest* request) {
    CVornString text(CVornString::kUnlocked);
    if (!request->m_FormVariables.Get("level", text))
        return kDebugDefaultLevel;
    errno = 0;
    const long value = strtol(text.CStr(), nullptr, 10);
    if (errno == ERANGE)
        return value > 0 ? kLogDebug : kDebugDefaultLevel;
    if (value <= 0)
        return kDebugDefaultLevel;
    return value > kLogDebug ? kLogDebug : static_cast<int>(value);
}

// Whether the user may act for the whole system (the system object's modify
// permission, which ModifyObj asks for the routes too); a refusal is
// recorded (3, 16, 0) and shown.
bool mayModifySystem(CVornHTTPRequest* request, const CVornString& user,
                     const CVornString& permissions) {
    CVornString required("MS", CVornString::kUnlocked);
    if (MatchPerms(required, permissions))
        return true;
    CVornString client(CVornString::kUnlocked);
    request->GetClientAddress(client);
    CVornString userCopy(user, CVornString::kUnlocked);
    CVornStringMap record;
    ActivityRecordStart(record, 3, 16, 0, userCopy.CStr(), client.CStr());
    ActivityRecordSetString(record, 40, CVornString("S", CVornString::kUnlocked));
    if (const char* text = GetCatalogText(kMsgServiceRefusalText))
        ActivityRecordSetText(record, 100, text);
    ActivityLogWrite(record);
    ShowErrorMessage(request, kMsgServiceNoPermission);
    return false;
}

// The refusal of EditRoutingList. A value typed into field: the route
// form's page again, its values as typed (the page shows them from the
// request), the field marked and the text above the form (ShowFormAgain).
// No field (the route could not be written), or a referer whose page cannot
// show why: the error page, whose way back carries the values. text is
// HTML (catalogue texts, filled with no request text).
void refuseRoute(CVornHTTPRequest* request, const CVornString& text, const char* field) {
    KeepHiddenVarAs(request, "referer", "what");
    for (const char* name : kRouteVariables) KeepHiddenVar(request, name);
    if (field == nullptr) {
        ShowErrorText(request, text);
        return;
    }
    CFormOverlay overlay;
    overlay.Refuse(CVornString(field, CVornString::kUnlocked));
    overlay.SetError(text);
    ShowFormAgain(request, overlay);
}

void refuseRoute(CVornHTTPRequest* request, int number, const char* field) {
    CVornString text(CVornString::kUnlocked);
    CProductMessageCatalog catalog;  // base texts below its numbers
    if (const char* found = catalog.GetText(number))
        text.Assign(found);
    refuseRoute(request, text, field);
}

// Only this many characters of a password count: the stored hash is DES
// crypt(3).
constexpr int kCountedPasswordLength = 8;

// True when the part of password that counts is weak: the account's own
// name (its counted part, any letter case) or one class of characters only
// (small letters, capitals, digits or the rest), so that the 8 characters
// do not stand against a guess of the name or an exhaustive search of one
// class.
bool isWeakPassword(CVornString& password, CVornString& user) {
    const int length =
        password.Length() < kCountedPasswordLength ? password.Length() : kCountedPasswordLength;
    const char* p = password.CStr();
    const int userLength =
        user.Length() < kCountedPasswordLength ? user.Length() : kCountedPasswordLength;
    if (length == userLength && strncasecmp(p, user.CStr(), static_cast<size_t>(length)) == 0)
        return true;
    auto classOf = [](unsigned char c) {
        if (c >= 'a' && c <= 'z')
            return 0;
        if (c >= 'A' && c <= 'Z')
            return 1;
        return c >= '0' && c <= '9' ? 2 : 3;
    };
    for (int i = 1; i < length; ++i)
        if (classOf(static_cast<unsigned char>(p[i])) != classOf(static_cast<unsigned char>(p[0])))
            return false;
    return true;
}

// The refusal of ChangePassword: the referring page with "loginerror".
void refusePassword(CVornHTTPRequest* request, const CVornString& text, bool inlineError) {
    request->m_FormVariables.Set("loginerror", text);
    ShowPage(request, inlineError);
}

void refusePassword(CVornHTTPRequest* request, int number, bool inlineError) {
    CVornString text(CVornString::kUnlocked);
    CProductMessageCatalog catalog;
    if (const char* found = catalog.GetText(number))
        text.Assign(found);
    refusePassword(request, text, inlineError);
}

// Product text 2000008 filled with the store's reason; a text that does not
// take exactly one string is shown with the reason after it.
void passwordNotChangedText(const CVornString& reason, CVornString& out) {
    CProductMessageCatalog catalog;
    const char* format = catalog.GetText(kMsgPasswordNotChanged);
    if (format == nullptr) {
        out.Assign(reason);
        return;
    }
    CVornString reasonCopy(reason, CVornString::kUnlocked);
    if (FormatMatches(format, "s")) {
        out.Format(format, reasonCopy.CStr());
        return;
    }
    out.Assign(format);
    if (!reasonCopy.IsEmpty()) {
        out.Append(" ");
        out.Append(reasonCopy);
    }
}

// The running debug streams: one slot each, with the session it was
// opened with and whether that session has logged out since.
struct DebugStreamSlot {
    bool m_Used = false;
    bool m_Ended = false;
    std::string m_Session;
};

struct DebugStreams {
    std::mutex m_Lock;
    DebugStreamSlot m_Slots[kMaxDebugStreams];
};

// Never destroyed: a stream's worker may still run while the process ends.
DebugStreams& debugStreams() {
    static DebugStreams& streams = *new DebugStreams;
    return streams;
}

// One stream's slot, held for the stream's life (none when every slot is
// taken). Used by one thread; not copyable.
class DebugStreamTicket {
public:
    explicit DebugStreamTicket(const CVornString& sessionId) {
        CVornString copy(sessionId, CVornString::kUnlocked);
        DebugStreams& streams = debugStreams();
        std::lock_guard<std::mutex> guard(streams.m_Lock);
        for (DebugStreamSlot& slot : streams.m_Slots) {
            if (slot.m_Used)
                continue;
            slot.m_Used = true;
            slot.m_Ended = false;
            slot.m_Session.assign(copy.CStr(), static_cast<size_t>(copy.Length()));
            m_Slot = &slot;
            return;
        }
    }
    ~DebugStreamTicket() {
        if (m_Slot == nullptr)
            return;
        DebugStreams& streams = debugStreams();
        std::lock_guard<std::mutex> guard(streams.m_Lock);
        m_Slot->m_Used = false;
        m_Slot->m_Session.clear();
    }
    DebugStreamTicket(const DebugStreamTicket&) = delete;
    DebugStreamTicket& operator=(const DebugStreamTicket&) = delete;

    bool Held() const { return m_Slot != nullptr; }
    // The stream's session has logged out.
    bool Ended() {
        DebugStreams& streams = debugStreams();
        std::lock_guard<std::mutex> guard(streams.m_Lock);
        return m_Slot->m_Ended;
    }

private:
    DebugStreamSlot* m_Slot = nullptr;
};

}  // namespace

void Debug(CVornHTTPRequest* request) {
    CVornString user(CVornString::kUnlocked);
    CVornString permissions(CVornString::kUnlocked);
    // The log tells much about the mail that passes: a visitor gets the
    // login page, and the stream follows the login.
    if (!RequireLogin(request, "Debug", kAdminLoginPage, user, permissions))
        return;
    // Everything goes straight to the connection: the request's response
    // must never add a status line of its own after the stream.
    request->Abandon();
    CVornTCPSocket* connection = request->m_Connection;
    const bool headOnly = request->m_Method == kHttpMethodHead;

    CVornString allow(CVornString::kUnlocked);
    if (CVornConfigStore::GetObjectSetting('S', nullptr, kAllowDebugSetting, allow) != 0 ||
        allow.ToLong() != 1) {
        if (sendAll(connection, kDebugHeaderBlock) && !headOnly)
            (void)sendAll(connection, kDebugRefusal);
        return;
    }
    const int level = debugLevel(request);
    if (headOnly) {
        (void)sendAll(connection, kDebugHeaderBlock);
        return;
    }
    CVornString id(CVornString::kUnlocked);
    GetSessionCookie(request, id);
    // The stream's ten minutes start before it counts as running: one seen
    // running has its start behind it.
    const time_t started = Now();
    DebugStreamTicket ticket(id);
    if (!ticket.Held()) {
        if (sendAll(connection, kDebugBusyHeaderBlock))
            (void)sendAll(connection, kDebugBusy);
        return;
    }
    if (!sendAll(connection, kDebugHeaderBlock))
        return;

    CVornLogSink sink(level);
    CVornBuffer captured;
    CVornString text(CVornString::kUnlocked);
    int idle = 0;
    while (DebugStopFlag.load() == 0) {
        if (ticket.Ended()) {
            (void)sendAll(connection, kDebugLoggedOut);
            break;
        }
        // The library clock, so that a test can move it on.
        if (Now() - started >= kDebugStreamSeconds) {
            (void)sendAll(connection, kDebugTimeUp);
            break;
        }
        if (sink.TakeText(captured)) {
            idle = 0;
            captured.TakeAll(text);
            // A short write: the browser went away, or the server is
            // stopping and has shut the connection down.
            if (!text.IsEmpty() && !sendAll(connection, text.CStr(), text.Length()))
                break;
        } else if (++idle > kDebugIdlePolls) {
            idle = 0;
            if (!sendAll(connection, kDebugKeepAlive))
                break;
        }
        SleepSeconds(1);
    }
}

void EndDebugStreamsOf(const char* sessionId) {
    if (sessionId == nullptr || *sessionId == '\0')
        return;
    DebugStreams& streams = debugStreams();
    std::lock_guard<std::mutex> guard(streams.m_Lock);
    for (DebugStreamSlot& slot : streams.m_Slots)
        if (slot.m_Used && slot.m_Session == sessionId)
            slot.m_Ended = true;
}

int RunningDebugStreams() {
    DebugStreams& streams = debugStreams();
    std::lock_guard<std::mutex> guard(streams.m_Lock);
    int count = 0;
    for (const DebugStreamSlot& slot : streams.m_Slots)
        if (slot.m_Used)
            ++count;
    return count;
}

void StopDebugStreams() {
    // The flag is atomic: waiting for PageLock here could hold the service
    // stop behind an object command writing to a slow browser.
    DebugStopFlag.store(1);
}

void VirusDefDownload(CVornHTTPRequest* request) {
    CVornString user(CVornString::kUnlocked);
    CVornString permissions(CVornString::kUnlocked);
    if (!RequireLogin(request, "VirusDefDownload", kAdminLoginPage, user, permissions))
        return;
    if (!mayModifySystem(request, user, permissions))
        return;
    // Start-up makes the scheduler after the web server listens, and stops
    // before it when the scanner does not load: then there is none to ask.
    CUpdateScheduler* scheduler = g_UpdateScheduler;
    if (scheduler == nullptr) {
        ShowErrorMessage(request, kMsgUpdateNoScheduler);
        return;
    }
    // The update starts at the scheduler's next check; this page does not
    // wait for it.
    scheduler->RunNow();
    setFormVariable(request, "what", kSuccessPage);
    CVornString message(CVornString::kUnlocked);
    if (const char* found = GetCatalogText(kMsgUpdateRequested))
        message.Assign(found);
    request->m_FormVariables.Set("Message", message);
    ShowPage(request, false);
}

void EditRoutingList(CVornHTTPRequest* request) {
    CVornString user(CVornString::kUnlocked);
    CVornString permissions(CVornString::kUnlocked);
    if (!RequireLogin(request, "EditRoutingList", kAdminLoginPage, user, permissions))
        return;
    // A route decides where the whole system's mail goes.
    if (!mayModifySystem(request, user, permissions))
        return;
    // The object commands change the configuration in memory under
    // PageLock and save once at their end: a save of ours in between would
    // write their half-made (perhaps refused) changes to the files.
    CVornLockGuard pageGuard(PageLock);
    CVornString cancel(CVornString::kUnlocked);
    if (!request->m_FormVariables.Get("CancelRoute", cancel)) {
        CVornString routeHost = formVariable(request, "RouteHost");
        CVornString oldRouteHost = formVariable(request, "OldRouteHost");
        CVornString targetHost = formVariable(request, "TargetHost");
        CVornString targetPort = formVariable(request, "TargetPort");
        if (routeHost.IsEmpty()) {
            refuseRoute(request, kMsgRouteNoDomain, "RouteHost");
            return;
        }
        if (targetHost.IsEmpty() && !targetPort.IsEmpty()) {
            refuseRoute(request, kMsgRoutePortWithoutHost, "TargetHost");
            return;
        }
        if (!targetPort.IsEmpty() && !IsSettingPort(targetPort.CStr())) {
            refuseRoute(request, kMsgRouteBadPort, "TargetPort");
            return;
        }
        // A target the resolver cannot look up would hold the domain's mail
        // in the queue with nothing to say why.
        if (!targetHost.IsEmpty() && !IsHostOrAddress(targetHost.CStr(), true)) {
            CProductMessageCatalog catalog;
            CVornString text(CVornString::kUnlocked);
            if (const char* format = catalog.GetText(kMsgModifyBadHost))
                text.Format(format, "Host that receives their mail");
            refuseRoute(request, text, "TargetHost");
            return;
        }
        CRelayRoutingTable table;
        const CRelayRoute route(routeHost.CStr(), targetHost.CStr(), targetPort.CStr());
        // Both refuse a route whose text would split the setting into other
        // routes (a line break, or a value given twice and so joined with
        // the list separator), changing nothing.
        const bool stored =
            oldRouteHost.IsEmpty() ? table.Add(route) : table.Replace(oldRouteHost.CStr(), route);
        if (!stored) {
            refuseRoute(request, kMsgWebNotWritten, nullptr);
            return;
        }
        // The route is in memory only until the files are written: a failed
        // save reads them again, so that what the page says is what holds.
        if (CVornConfigStore::Save() != 0) {
            (void)CVornConfigStore::Load(1);
            ShowErrorMessage(request, kMsgConfigNotSaved);
            return;
        }
    } else {
        // Nothing changed here; the save keeps the files level with memory.
        (void)CVornConfigStore::Save();
    }
    setFormVariable(request, "what", kRelayListPage);
    ShowPage(request, false);
}

void ChangePassword(CVornHTTPRequest* request) {
    if (DefaultIfNoParams(request))
        return;
    CVornString user(CVornString::kUnlocked);
    CVornString permissions(CVornString::kUnlocked);
    if (!RequireLogin(request, "ChangePassword", kUserLoginPage, user, permissions))
        return;
    CVornString client(CVornString::kUnlocked);
    request->GetClientAddress(client);
    CopyFormVar(request, "referer", "what");

    // The passwords go no further than this command: no page shows them.
    CVornString oldPassword = formVariable(request, "Oldpass");
    CVornString newPassword = formVariable(request, "Newpass");
    CVornString newPassword2 = formVariable(request, "Newpass2");
    for (const char* name : kPasswordVariables) request->m_FormVariables.Remove(name);

    CVornString allowed(CVornString::kUnlocked);
    if (CVornConfigStore::GetSetting(client.CStr(), user.CStr(), "CanChangePassword", allowed) !=
            0 ||
        allowed.ToLong() <= 0) {
        refusePassword(request, kMsgPasswordChangeRefused, false);
        return;
    }
    if (newPassword.IsEmpty()) {
        refusePassword(request, kMsgNewPasswordEmpty, true);
        return;
    }
    if (!newPassword.Equals(newPassword2, 3)) {
        refusePassword(request, kMsgNewPasswordsDiffer, false);
        return;
    }
    if (isWeakPassword(newPassword, user)) {
        refusePassword(request, kMsgWeakPassword, false);
        return;
    }
    if (CVornConfigStore::CheckPassword(user.CStr(), oldPassword.CStr(), 0) != 0) {
        refusePassword(request, kMsgOldPasswordWrong, false);
        return;
    }
    CVornString reason(CVornString::kUnlocked);
    // The change saves the files: not while an object command holds
    // unsaved changes of its own (see EditRoutingList).
    CVornLockGuard pageGuard(PageLock);
    if (CVornConfigStore::ChangePassword(user.CStr(), oldPassword.CStr(), newPassword.CStr(), 1,
                                         reason, 1) != 0) {
        CVornString text(CVornString::kUnlocked);
        passwordNotChangedText(reason, text);
        refusePassword(request, text, false);
        return;
    }
    setFormVariable(request, "what", kUserSuccessPage);
    ShowPage(request, false);
}
