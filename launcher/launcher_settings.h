// The registry values an instance needs so that the update launcher finds
// its client and the client its source: written by the installation
// (`zelorm -install`, libBramlet.so's InstallService) and by scripts/run
// (through `kbsetup`).
//
//   WriteLauncherSettings  "Kelbrook1", the source switch, the package entry
//   DefaultUpdateSource    clamav-freshclam's directory when it holds a
//                          database, else the given fallback
//
// Values written (HKEY_LOCAL_MACHINE, all REG_SZ):
//   SOFTWARE\Quorvane\SharedUsage  "Kelbrook1"  the client's directory
//   SOFTWARE\Quorvane\ZELORM\Kelbrook\CmdLines  "OtherSwitches"  -d"<source>"
//   ...\CmdLines\CmdLine1  "ProductName" "RazoVidez", "ProductType"
//       "VirusDef", "ProductLanguage" "English", "ProductVersion" "2.1"
// An existing CmdLine1 is left as it is (an administrator's package
// entry); the client's directory and the source are written every time, so
// a moved installation and a source that changed are followed.
//
// Bad input: a directory that is not absolute, holds a double quote (it
// would end the quoted switch), a control character, or does not fit the
// launcher's buffers (260 bytes) is refused with a reason before anything
// is written.
#pragma once

#include <string>

// The directory clamav-freshclam keeps current.
constexpr const char* kClamDatabaseDir = "/var/lib/clamav";

// An empty text when the values were written, else why not.
std::string WriteLauncherSettings(const std::string& clientDir, const std::string& source);

// kClamDatabaseDir when it holds at least one database file (by name,
// IsClamDatabaseName), else fallback.
std::string DefaultUpdateSource(const std::string& fallback);
