// Which values the service can use for the settings it reads as numbers,
// host names or mail addresses, and the checks of such values. The web
// administration refuses a form whose value the service could not use, the
// route form checks its target host, and the gateway refuses (and reports) a
// stored value that is unusable all the same, for example one written into
// the files by hand.
//
//   FindSettingRule      the rule of a setting, or null for a free text
//   CheckSettingValue    does a value (as stored) fit its rule
//   ReadDigits           the value of a text of decimal digits only
//   IsNumberInRange      decimal digits only, within a range
//   IsSettingPort        a TCP port, 1 to 65535
//   IsHostName           letters, digits, hyphens and dots, labels of 1-63
//   IsAddressLiteral     an IPv4 address in dotted form
//   IsHostOrAddress      a host name or an address literal; for a host the
//                        service connects to, also bracketed or with a root dot
//   IsMailAddress        local part, optionally "@" and a host
//   ReportUnusableSetting  the warning event of an unusable stored value
//
// Bad input: every function answers false for a value it refuses; none
// throws, none looks a name up in the DNS, none reads the configuration.
// ReportUnusableSetting writes to the event log (and so the debug log).
//
// Threads: the checks are pure functions over constant tables; the report
// keeps the values it has reported under its own lock. Any thread.
#pragma once

#include <string>

// What a setting takes. Lists are stored with their entries separated by
// 0x1C; empty entries of a list are passed over.
enum class SettingKind : int {
    kNumber = 0,       // decimal digits, within m_Low..m_High (a port is 1..65535)
    kHost = 1,         // one host to connect to: IsHostOrAddress(value, true)
    kHostList = 2,     // host names or address literals, one an entry
    kAddressList = 3,  // mail addresses, one an entry
    kSchedule = 4,     // "*" (every one), or numbers within m_Low..m_High, one an entry
};

struct SettingRule {
    const char* m_Name;   // the attribute, as the service reads it
    const char* m_Label;  // the field as the administration's pages name it
    SettingKind m_Kind;
    long m_Low;       // kNumber and kSchedule only
    long m_High;      // kNumber and kSchedule only
    bool m_Required;  // the empty value is refused (else it means "the default")
};

// The highest port and the bounds of the numbers the table uses.
inline constexpr long kHighestPort = 65535;
// Worker counts: each worker is a thread of its own.
inline constexpr long kMostWorkers = 1000;
// Months the activity log is kept (0: no log is written).
inline constexpr long kMostLogMonths = 1200;
// A mail quota in megabytes; the service reads it as an int.
inline constexpr long kMostQuotaMegabytes = 2147483647;

// The rule of the attribute (name compared without regard to case); null
// for an attribute that is a free text to the service.
const SettingRule* FindSettingRule(const char* attribute);

// True when value, as it would be stored, is one the service can use under
// rule. The empty value passes unless the rule requires one (the service then
// takes its default). When false, *bad (if not null) is the entry refused:
// the whole value for kNumber, kHost and a "*" among entries, the first bad
// entry of a list.
bool CheckSettingValue(const SettingRule& rule, const std::string& value, std::string* bad);

// Reads a text of decimal digits only (no sign, no blanks): false for an
// empty text or any other byte. *value saturates at cap + 1, so a long run
// of digits never overflows.
bool ReadDigits(const std::string& text, long cap, long* value);
bool IsNumberInRange(const std::string& text, long low, long high);
bool IsSettingPort(const std::string& text);
bool IsHostName(const std::string& text);
bool IsAddressLiteral(const std::string& text);
// toConnect: the text names a host the service connects to (a next hop, a
// relay route's target, the quarantine server); "[192.0.2.1]" is taken as
// well (the reader strips the brackets), and so is a host name written with
// its root dot ("mail.example.org."), which the resolver takes as the same
// name. A lone "." and a dotted quad with a root dot stay refused. Without
// toConnect (entries of a list, compared as they stand) neither is taken.
bool IsHostOrAddress(const std::string& text, bool toConnect);
bool IsMailAddress(const std::string& text);

// Catalogue texts (base catalogue) of a stored value the gateway cannot use;
// each takes the setting's name and its value.
enum : int {
    kMsgSettingNotPort = 920,
    kMsgSettingNotHost = 921,
};

// Reports a stored value that the gateway cannot use and so does not use:
// a warning event (920 for a port, 921 for a host) naming the setting and
// the value, written once for each value the setting takes, so that a queue
// retried every few minutes does not fill the log. *text (when not null)
// := the event's text, for the status of what waits for the setting. Any
// thread.
void ReportUnusableSetting(const char* name, const std::string& value, bool port,
                           std::string* text);
