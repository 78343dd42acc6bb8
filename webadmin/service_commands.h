// The service commands of the web administration: commands that act on the
// running service rather than on one configuration object.
//
//   Debug             streams the debug log live to the browser
//   VirusDefDownload  asks the update scheduler for a definition update now
//   EditRoutingList   adds or replaces a relay route (or cancels the form)
//   ChangePassword    the logged-in user changes his own password
//   StopDebugStreams  ends every running debug stream (the service stop)
//
// Debug needs a logged-in session (without one: the login page, with
// "action" "Debug", so the stream follows the login), and the system
// setting "MailVornAllowDebug" at exactly 1; otherwise the browser gets the
// plain-text refusal. At most kMaxDebugStreams streams run at once: one
// more gets kDebugBusy with status 503, since every stream holds a worker
// of the web server for its whole life. The stream is written straight to
// the connection (the request's own response stays empty and is never
// sent): the header block, then every debug-log line of level 1 to the form
// variable "level" (4 when missing or 0 or less, 7 above 7), polled once a
// second, and a keep-alive line after 21 polls without a line. It ends
// after kDebugStreamSeconds of the library clock (kDebugTimeUp), when the
// session it was opened with logs out (kDebugLoggedOut; EndDebugStreamsOf),
// when a write does not go through (the browser went away, or the web
// server is stopping and shut the connection down) or at the next poll
// after StopDebugStreams; a browser that stops reading holds it at most the
// socket's send time-out. A HEAD request gets the header block alone.
//
// Bad input: the other three commands need a logged-in session and change
// nothing without one (the login page comes back with "action" set to the
// command). VirusDefDownload and EditRoutingList act for the whole system:
// both need the system object's modify permission ("MS"), as ModifyObj of
// the routes does; without it they show the error page with text 84, write
// record (3, 16, 0) with 40 = "S" and 100 = text 412, and change nothing.
// EditRoutingList refuses an empty route domain (2000016), a port
// without a target host (2000018), a port that is not a decimal number from
// 1 to 65535 (2000017), a target host that is neither a host name nor an
// address (2000035, config/setting_checks.h), and a route holding a line
// break or the list separator, which the routing setting cannot store (90);
// each refusal changes nothing. A refused value shows the referring form
// page again with the values as typed and the field marked, when that page
// can show why (ShowFormAgain); otherwise, and for 90, the error page with
// the form's four values carried as hidden variables and the referring page
// as the hidden "what". A failed
// save of the configuration reloads the files and says so (2000000).
// ChangePassword refuses, in this order, a user whose "CanChangePassword" is
// not above 0 (2000009), an empty new password (2000005), two new passwords
// that differ (2000006), a weak new password (612: its first 8 characters,
// the only ones the stored hash reads, are the account's name in any letter
// case, or all of one class of small letters, capitals, digits or other
// characters), a wrong old password (2000007) and a change the
// store refuses (2000008 with the store's reason); each shows the referring
// page with "loginerror". The three password variables are removed from the
// request once read, so no page shows them. VirusDefDownload without an
// update scheduler (start-up stopped before it was made) shows the error
// page with text 833.
//
// Threads: the web server's connection workers, several at once. A debug
// stream occupies its worker for its whole life, with a capture sink of
// its own; the table of running streams has a lock of its own, never held
// while a stream writes. DebugStopFlag is atomic: the streams read it
// without a lock, and StopDebugStreams sets it without waiting for
// PageLock, so a stop is never held behind an object command. The routing
// table and the configuration store have their own locks. EditRoutingList
// and ChangePassword save the configuration files, so they take PageLock
// around their change and save: an object command holds unsaved changes
// of its own under it, which a save in between would write half made.
// Debug and VirusDefDownload never take it.
#pragma once

class CVornHTTPRequest;

// Catalogue numbers of the service commands.
enum : int {
    kMsgWebNotWritten = 90,               // base: a setting could not be written
    kMsgServiceNoPermission = 84,         // base: the permission is refused
    kMsgServiceRefusalText = 412,         // base: field 100 of the refusal record
    kMsgUpdateNoScheduler = 833,          // base: no update scheduler to ask
    kMsgUpdateRequested = 834,            // base: the definition update was requested
    kMsgWeakPassword = 612,               // base: the new password is weak
    kMsgNewPasswordEmpty = 2000005,       // the new password is empty
    kMsgNewPasswordsDiffer = 2000006,     // the two new passwords differ
    kMsgOldPasswordWrong = 2000007,       // the old password is wrong
    kMsgPasswordNotChanged = 2000008,     // the store refused; one %s: its reason
    kMsgPasswordChangeRefused = 2000009,  // the user may not change his password
    kMsgRouteNoDomain = 2000016,          // no route domain
    kMsgRouteBadPort = 2000017,           // the port is not 1 to 65535
    kMsgRoutePortWithoutHost = 2000018,   // a port without a target host
};

// The setting that allows the debug stream (exactly 1).
constexpr const char* kAllowDebugSetting = "MailVornAllowDebug";
// The fixed texts of the debug stream, sent as they are.
constexpr const char* kDebugHeaderBlock =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nPragma: No-Cache\r\n\r\n";
constexpr const char* kDebugRefusal = "Sorry... Debugging is not enabled.\r\n";
constexpr const char* kDebugKeepAlive = "...\r\n";
constexpr const char* kDebugBusyHeaderBlock =
    "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain\r\nPragma: No-Cache\r\n\r\n";
constexpr const char* kDebugBusy =
    "Sorry... two debug streams are running already. Close one of them and try again.\r\n";
constexpr const char* kDebugTimeUp =
    "--- The debug stream ends after 10 minutes. Open it again to read on. ---\r\n";
constexpr const char* kDebugLoggedOut =
    "--- The debug stream ends: its session logged out. ---\r\n";
// Debug streams that may run at once: each holds a worker of the web
// server, which must keep workers for the administrator's pages.
constexpr int kMaxDebugStreams = 2;
// Seconds (library clock) a debug stream runs at most; the administrator
// opens a new one to read on, after a login if his session has ended.
constexpr int kDebugStreamSeconds = 600;
// Polls without a line after which the keep-alive line is sent: it goes
// out at the (kDebugIdlePolls + 1)th empty poll in a row.
constexpr int kDebugIdlePolls = 20;

// The pages the commands show.
constexpr const char* kSuccessPage = "ormadmin_success.mhtml";
constexpr const char* kRelayListPage = "configrelay_a_l.mhtml";
constexpr const char* kUserSuccessPage = "user_success.mhtml";

void Debug(CVornHTTPRequest* request);
void VirusDefDownload(CVornHTTPRequest* request);
void EditRoutingList(CVornHTTPRequest* request);
void ChangePassword(CVornHTTPRequest* request);

// Ends the running debug streams opened with session id sessionId at their
// next poll (the logout of that session). An empty id ends none.
void EndDebugStreamsOf(const char* sessionId);

// The number of debug streams running now.
int RunningDebugStreams();

// Ends every running debug stream at its next poll (within about a
// second); streams started later end at once. Nothing clears it: called
// once, by the service stop, before the web server stops.
void StopDebugStreams();
