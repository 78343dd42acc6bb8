// Two commands of the web administration that write their pages themselves,
// without a template.
//
//   Diag          a warning while the SMTP server takes no mail (its port
//                 and why: SmtpListenState, webadmin/service_tags.h), the
//                 service's version, when the web administration started,
//                 the DNS cache's counters and the messages held by the local
//                 mail store; to a user granted "RS" also the text of four
//                 configuration files ("lists", "dictionaries" and
//                 "local-config" of LocalDir, and the shared configuration
//                 file named by the maker's "SharedConfigFile"), every
//                 password's value shown as "********"
//   ShowSettings  the settings that take effect for one user on one client,
//                 resolved along system, groups, user and client: for the
//                 requesting address and the session's user, while a user
//                 granted "RS" may name both ("User", "Client")
//
// Both need a logged-in session: without one the request gets the login
// page (with "action" set to the command, so the page follows the login).
// Nothing of the service (version, start time, DNS cache, settings) is shown
// to a visitor.
//
// Output: the header line "Pragma: No-Cache", then the page head of
// AdminHeader, whose first line ("<!--") ends the header part; the HTTP layer
// adds the empty line before it. Their titles take the form of the template
// pages' ("Diagnostics - zelorm administration", AdminPageTitle). Both pages
// end with the navigation bar and the footer (AdminFooter). Everything shown
// that comes from the request, the configuration or a file is HTML-escaped.
//
// Bad input: without "RS", Diag leaves the files out and ShowSettings
// ignores "User" and "Client", without an error. A file that does not exist
// shows "none yet" (product text 2000055) and is not opened; one that exists
// but cannot be opened or read shows "Cannot open" (2000056). A missing
// registry value takes the service's default path; unknown user or client
// names show empty groups and the settings of the objects that exist.
//
// Threads: the web server's connection workers, several at once; nothing
// here takes a lock of the web administration (the configuration store and
// the DNS cache have their own).
#pragma once

class CVornHTTPRequest;

void Diag(CVornHTTPRequest* request);
void ShowSettings(CVornHTTPRequest* request);
