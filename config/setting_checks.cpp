// The checks of setting values (see config/setting_checks.h).
//
// The table names every setting the service reads as a number, a host or a
// list of mail addresses, with the range it can use. Selections of the
// pages are in it too: a hand-made request could send any text for them.
#include "config/setting_checks.h"

#include <strings.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "core/event_log.h"
#include "core/host_address.h"
#include "core/message_catalog.h"
#include "core/vorn_string.h"

namespace {

constexpr char kEntrySeparator = '\x1C';
constexpr size_t kMostLabel = 63;
constexpr size_t kMostHostName = 253;

const SettingRule kRules[] = {
    // Mail delivery and relaying.
    {"RelayHost", "Next hop (relay host)", SettingKind::kHost, 0, 0, false},
    {"RelayHostPort", "Port of the next hop", SettingKind::kNumber, 1, kHighestPort, false},
    {"SMTPPort", "SMTP port", SettingKind::kNumber, 1, kHighestPort, true},
    {"SMTPIncoming", "Connections received at once", SettingKind::kNumber, 1, kMostWorkers, false},
    {"SMTPOutgoing", "Deliveries at once", SettingKind::kNumber, 1, kMostWorkers, false},
    {"Domain", "Domain of this gateway", SettingKind::kHostList, 0, 0, false},
    {"OtherDomains", "Other domains of this gateway", SettingKind::kHostList, 0, 0, false},
    {"RelayAllowHosts", "Hosts that may relay", SettingKind::kHostList, 0, 0, false},
    // Web administration and the activity log.
    {"HTTPIncoming", "Requests served at once", SettingKind::kNumber, 1, kMostWorkers, false},
    {"ZELORMLogging", "Months the activity log is kept", SettingKind::kNumber, 0, kMostLogMonths,
     false},
    {"CanChangePassword", "Accounts may change their own password", SettingKind::kNumber, 0, 1,
     false},
    {"MailVornAllowDebug", "Debug log", SettingKind::kNumber, 0, 1, false},
    // Scanning and the quarantine server.
    {"ZELORMRazoVidezScan", "Scan mail for viruses", SettingKind::kNumber, 0, 1, false},
    {"ZELORMRazoVidezSelect", "Which attachments are scanned", SettingKind::kNumber, 0, 2, false},
    {"ZELORMRazoVidezTracerra", "Heuristic level", SettingKind::kNumber, 0, 3, false},
    {"ZELORMRazoVidezResponse1", "What happens to an infected part", SettingKind::kNumber, 0, 2,
     false},
    {"ZELORMRazoVidezResponse2", "When a part cannot be repaired", SettingKind::kNumber, 0, 2,
     false},
    {"ZELORMRazoVidezQuarantineAction", "Quarantine", SettingKind::kNumber, 0, 2, false},
    {"ZELORMRazoVidezQuarantineServerAddress", "Quarantine server address", SettingKind::kHost, 0,
     0, false},
    {"ZELORMRazoVidezQuarantineServerPort", "Quarantine server port", SettingKind::kNumber, 1,
     kHighestPort, false},
    {"ZELORMStripAttachments", "Remove attachments with the extensions below", SettingKind::kNumber,
     0, 1, false},
    // Virus notices.
    {"ZELORMRazoVidezNotifyAdmins", "Send a notice to the administrators", SettingKind::kNumber, 0,
     1, false},
    {"ZELORMRazoVidezNotifySender", "Send a notice to the sender", SettingKind::kNumber, 0, 1,
     false},
    {"ZELORMRazoVidezAdmins", "Addresses of the administrators", SettingKind::kAddressList, 0, 0,
     false},
    // The update schedule: its switch, "*" or hours 0-23, weekdays 0
    // (Sunday) to 6.
    {"ZELORMKBEnableSched", "Update the definitions on the day and at the hour below",
     SettingKind::kNumber, 0, 1, false},
    {"ZELORMKBSchedHours", "Hour of the update", SettingKind::kSchedule, 0, 23, false},
    {"ZELORMKBSchedWeekdays", "Day of the update", SettingKind::kSchedule, 0, 6, false},
    // Users and groups.
    {"MailQuota", "Mail quota", SettingKind::kNumber, 0, kMostQuotaMegabytes, false},
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLetterOrDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The characters of a local part's words (RFC 5322 atext).
bool isAtext(char c) {
    if (isLetterOrDigit(c))
        return true;
    for (const char* p = "!#$%&'*+-/=?^_`{|}~"; *p != '\0'; ++p)
        if (*p == c)
            return true;
    return false;
}

bool checkEntries(const std::string& value, const std::function<bool(const std::string&)>& fits,
                  std::string* bad) {
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(kEntrySeparator, start);
        if (end == std::string::npos)
            end = value.size();
        const std::string entry = value.substr(start, end - start);
        if (!entry.empty() && !fits(entry)) {
            if (bad != nullptr)
                *bad = entry;
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool isListedHost(const std::string& entry) {
    return IsHostOrAddress(entry, false);
}

// The host forms, each taken only where its reader understands it.
bool isHostOrAddress(const std::string& text, bool brackets, bool rootDot) {
    if (brackets && text.size() > 2 && text.front() == '[' && text.back() == ']')
        return IsAddressLiteral(text.substr(1, text.size() - 2));
    if (IsAddressLiteral(text) || IsHostName(text))
        return true;
    // One root dot ends an absolute name; what is left must be a name.
    return rootDot && text.size() > 1 && text.back() == '.' &&
           IsHostName(text.substr(0, text.size() - 1));
}

}  // namespace

const SettingRule* FindSettingRule(const char* attribute) {
    if (attribute == nullptr)
        return nullptr;
    for (const SettingRule& rule : kRules)
        if (strcasecmp(rule.m_Name, attribute) == 0)
            return &rule;
    return nullptr;
}

bool CheckSettingValue(const SettingRule& rule, const std::string& value, std::string* bad) {
    if (bad != nullptr)
        *bad = value;
    if (value.empty())
        return !rule.m_Required;
    switch (rule.m_Kind) {
        case SettingKind::kNumber:
            return IsNumberInRange(value, rule.m_Low, rule.m_High);
        case SettingKind::kHost:
            return IsHostOrAddress(value, true);
        case SettingKind::kHostList:
            return checkEntries(value, isListedHost, bad);
        case SettingKind::kAddressList:
            return checkEntries(value, IsMailAddress, bad);
        case SettingKind::kSchedule: {
            const auto inRange = [&rule](const std::string& entry) {
                return IsNumberInRange(entry, rule.m_Low, rule.m_High);
            };
            return value == "*" || checkEntries(value, inRange, bad);
        }
    }
    return false;
}

bool ReadDigits(const std::string& text, long cap, long* value) {
    if (text.empty())
        return false;
    long n = 0;
    for (char c : text) {
        if (!isDigit(c))
            return false;
        if (n <= cap)
            n = n * 10 + (c - '0');
    }
    *value = n > cap ? cap + 1 : n;
    return true;
}

bool IsNumberInRange(const std::string& text, long low, long high) {
    long n = 0;
    return ReadDigits(text, high, &n) && n >= low && n <= high;
}

bool IsSettingPort(const std::string& text) {
    return IsNumberInRange(text, 1, kHighestPort);
}

bool IsHostName(const std::string& text) {
    if (text.empty() || text.size() > kMostHostName)
        return false;
    size_t start = 0;
    bool allDigits = true;
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string::npos)
            end = text.size();
        const size_t length = end - start;
        if (length == 0 || length > kMostLabel)
            return false;
        if (text[start] == '-' || text[end - 1] == '-')
            return false;
        for (size_t i = start; i < end; ++i) {
            if (!isLetterOrDigit(text[i]) && text[i] != '-')
                return false;
            allDigits = allDigits && isDigit(text[i]);
        }
        start = end + 1;
    }
    // Digits and dots alone are an address, or nothing: "10.0.0.300" is no
    // name the resolver would look up.
    return !allDigits;
}

bool IsAddressLiteral(const std::string& text) {
    // The dotted quad as the service reads it, but all four numbers: the
    // short forms ("10.5") are legal there, yet nobody means them.
    if (std::count(text.begin(), text.end(), '.') != 3)
        return false;
    const CVornString quad(text.c_str(), static_cast<int>(text.size()), CVornString::kUnlocked);
    return ParseDottedQuad(quad, nullptr);
}

bool IsHostOrAddress(const std::string& text, bool toConnect) {
    return isHostOrAddress(text, toConnect, toConnect);
}

bool IsMailAddress(const std::string& text) {
    const size_t at = text.rfind('@');
    const std::string local = at == std::string::npos ? text : text.substr(0, at);
    // An address literal is a legal domain of an address; a root dot is not.
    if (at != std::string::npos && !isHostOrAddress(text.substr(at + 1), true, false))
        return false;
    // Dot-separated words: no empty word, so no leading, trailing or double dot.
    if (local.empty() || local.front() == '.' || local.back() == '.')
        return false;
    for (size_t i = 0; i < local.size(); ++i) {
        if (local[i] == '.') {
            if (local[i + 1] == '.')
                return false;
        } else if (!isAtext(local[i])) {
            return false;
        }
    }
    return true;
}

void ReportUnusableSetting(const char* name, const std::string& value, bool port,
                           std::string* text) {
    const char* setting = name != nullptr ? name : "";
    const int number = port ? kMsgSettingNotPort : kMsgSettingNotHost;
    if (text != nullptr) {
        CVornString formatted(CVornString::kUnlocked);
        if (const char* format = GetCatalogText(number))
            formatted.Format(format, setting, value.c_str());
        *text = formatted.CStr() != nullptr ? formatted.CStr() : "";
        // Without the catalogue's text the status still names the setting.
        if (text->empty())
            *text = std::string(setting) + " = \"" + value + "\"";
    }
    // Made on first use and never destroyed: detached threads may report
    // while the process ends.
    static std::mutex& lock = *new std::mutex;
    static std::map<std::string, std::string>& reported =
        *new std::map<std::string, std::string>;  // setting -> value
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = reported.find(setting);
        if (found != reported.end() && found->second == value)
            return;
        reported[setting] = value;
    }
    constexpr int kEventWarning = 2;
    const CVornString shown(value.c_str(), static_cast<int>(value.size()), CVornString::kUnlocked);
    LogEventStrString(number, kEventWarning, setting, shown);
}
