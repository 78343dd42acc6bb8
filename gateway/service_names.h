// The names and the version by which the gateway service presents itself
// (to the service manager, in the event log, in its SMTP greeting and trace
// headers, on the administration pages), and the program's exit codes.
// Constants only.
#pragma once

// Fixed names of the service.
inline constexpr const char* kServiceName = "zelorm";
inline constexpr const char* kServiceDisplayName = "ZEL for Dozoruve";
inline constexpr const char* kServiceEventSource = "Velmar RazoVidez for Dozoruve";
inline constexpr const char* kServiceShortProductName = "ZELGW";
// The version the service shows: SMTP greeting, received lines, the
// administration pages.
inline constexpr const char* kServiceVersionText = "2.1 bld 63";

// The program's exit codes (see gateway/main/main.cpp).
enum : int {
    kExitNormal = 0,
    kExitFailure = 1,
    kExitNoCatalog = 2,
    kExitStartupFailed = 3,
};
