// The pages of the web administration: the session cookie, the login
// hand-off and the page renderer.
//
//   ShowPage           render the template named by "what" into the response
//   ShowFormAgain      a refused form's page again, or the error page
//   PageLanguageFolder the language's folder of pages and images ("english")
//   FindLoggedInUser   the user of the request's logged-in session, if any
//   RequireLogin       the same, else the login page that runs a command after
//   IssueLogin         a fresh pending session, its cookie and a login page
//   WriteSessionCookie the header line that gives the browser a session id
//   GetSessionCookie   the value of the cookie "ZELORM"
//   WriteSessionCookie the header line that sets it
//   PageNameHas        a page mark ("_a", "_u") in a page name
//   ShowErrorMessage   the error page with a catalogue text
//   ShowErrorText      the error page with a text; the template error callback
//
// The session cookie is "ZELORM"; its value is a session id of SessionTable
// (decimal digits of 64 bits drawn from the kernel's random source; a
// login gives the browser a fresh one). It is set
// "HttpOnly" (no script of a page reads it) and "SameSite=Strict" (a
// browser sends it only with requests that pages of this site start, so a
// link or form of another site arrives without a login). A request without
// it, or with an unknown, pending or expired id, is not logged in; nothing is
// reported then (the table records an expiry itself).
//
// Pages: a name holding "_a" or "_u" followed by "." or "_" needs a logged-in
// session; without one the request gets a login page instead. Page names
// never leave the template folder (the template processor refuses ".." and
// NUL bytes, and a name is always joined below the folder).
//
// A refused form shown again: a command that refuses what was typed renders
// the form's page ("referer") with a CFormOverlay (templates/form_overlay.h),
// when that page holds the tag FormError, else the error page, so that no
// refusal passes unseen; the overlay lives for that one rendering.
//
// Error pages: the text of ShowErrorText is HTML; whatever in it came from
// the request has been escaped by the caller. An error page is rendered with
// the inline-error flag, and an error raised while an error page is being
// rendered is written inline, so errors never lead round in a circle.
//
// Threads: any connection worker; the session table has its own lock, and
// nothing here takes PageLock.
#pragma once

#include <string>

#include "core/vorn_string.h"

class CFormOverlay;
class CVornHTTPRequest;

// The name of the session cookie and what follows its value.
constexpr const char* kSessionCookieName = "ZELORM";
constexpr const char* kSessionCookieAttributes = "; path=/; HttpOnly; SameSite=Strict";
// The login pages.
constexpr const char* kAdminLoginPage = "ormadmin_login.mhtml";
constexpr const char* kUserLoginPage = "user_login_l.mhtml";
// The error page and the catalogue number of the language folder's name.
constexpr const char* kErrorPage = "ormadmin_error.mhtml";
enum : int {
    kMsgLanguageFolder = 2,
    kMsgConfigNotSaved = 2000000,  // product: the configuration could not be saved
};

// Renders the page named by the form variable "what" from the language
// folder of HtmlDir (see the header comment for the marks), with the header
// line "Pragma: No-Cache" first except for a few pages, then finishes the
// response. inlineError: a template that cannot be opened is reported in the
// response itself. overlay (may be null, borrowed for the call): the refused
// form whose page this is.
void ShowPage(CVornHTTPRequest* request, bool inlineError,
              const CFormOverlay* overlay = nullptr);

// The page named by the form variable "referer" again with overlay (its
// values as typed, its refused fields marked, overlay.ErrorText() above the
// form), when that page holds the tag FormError; otherwise (no referer, a
// name ShowPage would refuse, a missing page, a page without the tag) the
// error page with overlay.ErrorText(). Sets "what" to the page shown.
void ShowFormAgain(CVornHTTPRequest* request, const CFormOverlay& overlay);

// The name of the catalogue language's folder (text kMsgLanguageFolder),
// lower-cased: the pages are below HtmlDir in it, the images and the style
// sheet below "/images/" (empty when the catalogue has no such text).
CVornString PageLanguageFolder();

// true when the request carries a logged-in session: user := its user,
// permissions := the user's "ZELORMPerms" (empty when none); the session's
// last access is refreshed. false otherwise (user and permissions empty).
bool FindLoggedInUser(CVornHTTPRequest* request, CVornString& user, CVornString& permissions);

// The check every command that needs a login starts with: true when the
// request carries a logged-in session (user and permissions as
// FindLoggedInUser fills them). Otherwise the form variable "action" is set
// to command, so that the login runs it afterwards, the request gets a
// fresh pending session and loginPage (IssueLogin, which finishes the
// response), and the result is false: the caller returns at once.
bool RequireLogin(CVornHTTPRequest* request, const char* command, const char* loginPage,
                  CVornString& user, CVornString& permissions);

// Starts a pending session issued now, writes its cookie header line, sets
// "issued" to the issue time, keeps every form variable as a hidden one and
// renders loginPage; finishes the response. When no id can be drawn (the
// kernel's random source failed) no cookie is sent; the login then fails
// with its own message.
void IssueLogin(CVornHTTPRequest* request, const char* loginPage);

// Writes the header line that sets the session cookie to id, with
// kSessionCookieAttributes (nothing for an empty id). Every cookie of a
// session goes out through it. REQUIRES: the response's header is still
// being written.
void WriteSessionCookie(CVornHTTPRequest* request, const CVornString& id);

// While one lives, GetSessionCookie gives request the id id instead of the
// request's cookie: the login command's action runs in the request that
// carried the login page's cookie, whose id the login has just retired. Only
// the thread that made it sees it (a worker serves one request at a time).
class CLoggedInRequest {
public:
    CLoggedInRequest(CVornHTTPRequest* request, const CVornString& id);
    ~CLoggedInRequest();
    CLoggedInRequest(const CLoggedInRequest&) = delete;
    CLoggedInRequest& operator=(const CLoggedInRequest&) = delete;

private:
    CVornHTTPRequest* m_PreviousRequest;
    std::string* m_PreviousId;
    std::string m_Id;
};

// id := the value of the first part of the "Cookie" header whose name is
// "ZELORM" (any letter case); empty when there is none. Within a
// CLoggedInRequest of request: its id.
void GetSessionCookie(CVornHTTPRequest* request, CVornString& id);

// true when pageName contains mark + "." or mark + "_" (letter case counts).
bool PageNameHas(const CVornString& pageName, const char* mark);

// The error page showing the catalogue text of number (product catalogue
// from 2000000 up, base catalogue below).
void ShowErrorMessage(CVornHTTPRequest* request, int number);

// The error page showing text (HTML; see the header comment).
void ShowErrorText(CVornHTTPRequest* request, const CVornString& text);
