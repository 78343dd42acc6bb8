// The folders the gateway's service writes, for the sandbox of its unit:
// the service runs as root and parses hostile mail, so its unit keeps the
// file system read-only to it but for these. Used by both installers
// (`zelorm -install`, libBramlet.so's InstallService).
//
//   ServiceWritableFolders  the folders, from the registry and the instance
//   AddServiceSandbox       those folders and the service's own folders
//                           into a service definition
//
// Folders, as the service and the update launcher it starts find them:
//   "InstallDir", "MailDir" (spool, scan and quarantine folders), "LocalDir"
//       (configuration), "LogDir" under SOFTWARE\Quorvane\ZELORM;
//   the folder of "SharedConfigFile" (SOFTWARE\Quorvane);
//   the definitions store: "CommonFilesDir" (...\Windows\CurrentVersion)
//       and the store's root "MORAQDEFS" (SOFTWARE\Quorvane\InstalledApps),
//       written by the update launcher;
//   the folders of the registry file and of the event-log file, and the
//       lock directory.
// A missing or empty value is the service's default, /var/lib/zelorm,
// which the unit makes and keeps as its state directory; the default lock
// directory lies in its runtime directory /run/zelorm. Neither is listed.
//
// Bad input: a value that is relative, comes to "/" or holds a control
// character is left out (the service cannot use it either; "/" would undo
// the read-only system).
#pragma once

#include <string>
#include <vector>

#include "platform/service_manager.h"

// The service's state directory under /var/lib and runtime directory under /run.
constexpr const char* kServiceStateName = "zelorm";
constexpr const char* kServiceRuntimeName = "zelorm";

// The folders, absolute and normalised, each once, none inside another one
// or inside the state or runtime directory, in the order listed above.
std::vector<std::string> ServiceWritableFolders();

// Sets definition's writablePaths (ServiceWritableFolders), stateDirectory
// and runtimeDirectory.
void AddServiceSandbox(platform::ServiceDefinition& definition);
