// The diagnostics page and the page of effective settings (see
// diagnostics_pages.h).
#include "webadmin/diagnostics_pages.h"

#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.h"
#include "core/compare_no_case.h"
#include "core/disk_file.h"
#include "core/file_system.h"
#include "core/message_catalog.h"
#include "core/registry.h"
#include "core/vorn_date.h"
#include "gateway/mail_users.h"
#include "gateway/service_names.h"
#include "gateway/service_objects.h"
#include "net/dns_resolver.h"
#include "net/http_request.h"
#include "templates/conditions.h"
#include "templates/tag_support.h"
#include "webadmin/page_tags.h"
#include "webadmin/service_tags.h"
#include "webadmin/web_admin.h"
#include "webadmin/web_pages.h"

namespace {

// The permission pair that shows the files and lets a user name the user
// and client of the settings page.
constexpr const char* kDiagPermission = "RS";
// What Diag shows in place of a password's value (its hash is as good as
// the password to anyone who can try guesses offline).
constexpr const char* kMaskedValue = "********";
// A file's table goes out in pieces of about this size, so a large file
// never sits whole in memory.
constexpr int kFileChunk = 16384;

// The diagnostics page's name in its title (base catalogue).
constexpr int kMsgDiagTitle = 933;

// Catalogue numbers of the settings page (base catalogue).
enum : int {
    kMsgSettingsTitle = 459,
    kMsgSettingsHeading = 460,
    kMsgLabelClient = 626,
    kMsgLabelClientGroup = 461,
    kMsgLabelUser = 629,
    kMsgLabelUserGroup = 462,
    kMsgVirtualAccount = 410,
    kMsgNoAccount = 509,
    kMsgLabelTime = 294,
    kMsgLabelVersion = 514,
    kMsgLabelWhere = 510,
    kMsgLabelQuota = 458,
    kMsgNoQuota = 478,
    kMsgLabelAllowed = 464,
    kMsgAllowWeb = 268,
    kMsgAllowSmtp = 277,
    kMsgAllowPop = 278,
    kMsgLabelForbidden = 465,
    kMsgForbiddenDiscard = 467,
    kMsgForbiddenKeep = 466,
    kMsgForbiddenOther = 437,
    kMsgLabelFilter = 463,
    kMsgFilterAllow = 273,
    kMsgFilterForbid = 272,
    kMsgFilterOff = 271,
    kMsgLabelSendDenied = 468,
    kMsgLabelReceiveDenied = 469,
    kMsgLabelSendAllowed = 470,
    kMsgLabelReceiveAllowed = 471,
    kMsgLabelDictionaries = 472,
    kMsgLabelThreshold = 473,
    kMsgLabelMimeTypes = 474,
    kMsgLabelAutoLock = 477,
    kMsgAutoLockFormat = 475,
    // The same text where one of the two counts, or both, is 1.
    kMsgAutoLockOneMessage = 905,
    kMsgAutoLockOneMinute = 906,
    kMsgAutoLockOneOfEach = 907,
};

// Looked-up texts: a missing catalogue text reads as empty.
void appendText(CVornString& out, const char* text) {
    if (text != nullptr)
        out.Append(text);
}

CVornString textOf(const char* text) {
    return CVornString(text != nullptr ? text : "", CVornString::kUnlocked);
}

// value of the product key (or of the maker's key when product is null),
// else def; a value that cannot be read is reported by the registry.
CVornString registryPath(const char* product, const char* name, const char* def) {
    CVornString value(CVornString::kUnlocked);
    if (GetProductRegValue(product, name, value, true) != 0 || value.IsEmpty())
        value.Assign(def);
    return value;
}

bool grantsDiag(const CVornString& permissions) {
    CVornString required(kDiagPermission, CVornString::kUnlocked);
    return MatchPerms(required, permissions);
}

// True when an attribute's name (as written in the file) names a password.
bool isPasswordName(const std::string& name) {
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower.find("password") != std::string::npos;
}

// Replaces the value of every attribute whose name holds "password" (any
// letter case) by kMaskedValue. The line is cut at every comma, escaped or
// not: a cut too many only makes more names to look at, so an escape
// misread (a double-byte character ending in a backslash) never lets a
// hash through. A masked value that ends in an escaping backslash goes on
// past its comma, and so does the mask.
void maskPasswords(CVornString& line) {
    CVornString copy(line, CVornString::kUnlocked);
    std::string text(copy.CStr(), static_cast<size_t>(copy.Length()));
    std::string ending;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        ending.insert(ending.begin(), text.back());
        text.pop_back();
    }
    std::string out;
    bool changed = false;
    bool inMaskedValue = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string piece = text.substr(start, end - start);
        std::string value;
        if (inMaskedValue) {
            value = piece;  // the rest of a masked value: shown as nothing
        } else {
            const size_t equals = piece.find('=');
            if (equals != std::string::npos && isPasswordName(piece.substr(0, equals))) {
                value = piece.substr(equals + 1);
                if (!out.empty() || start > 0)
                    out += ',';
                out += piece.substr(0, equals + 1);
                out += kMaskedValue;
                changed = true;
                inMaskedValue = true;
            } else {
                if (start > 0)
                    out += ',';
                out += piece;
            }
        }
        if (inMaskedValue) {
            size_t backslashes = 0;
            while (backslashes < value.size() && value[value.size() - 1 - backslashes] == '\\')
                ++backslashes;
            inMaskedValue = backslashes % 2 == 1;
        }
        start = end + 1;
    }
    if (changed)
        line.Assign((out + ending).c_str(), static_cast<int>(out.size() + ending.size()));
}

// One line of a configuration file for a code cell: "&", "<", ">" and '"'
// as entities, and a blank after every comma, so that long lists of
// attributes can wrap.
void appendFileLine(CVornString& out, CVornString& line) {
    maskPasswords(line);
    CVornString escaped(CVornString::kUnlocked);
    AppendHtmlEscaped(escaped, line);
    // No entity holds a comma.
    escaped.ReplaceCharWithText(',', ", ");
    out.Append(escaped);
}

// In place of a file's lines: a missing file is a normal sight (no list or
// dictionary made yet), unlike one that is there and cannot be read.
enum : int {
    kMsgFileNoneYet = 2000055,
    kMsgFileCannotOpen = 2000056,
};

void appendFileState(CVornString& text, int number) {
    CProductMessageCatalog catalog;
    text.Append("<i>");
    appendText(text, catalog.GetText(number));
    text.Append("</i><br><br>");
}

// The block of one file: its path, then its lines in a table; "none yet"
// for a file that does not exist, "Cannot open" for one that cannot be
// opened or whose first read fails (a directory in its place opens but
// cannot be read).
void writeFile(CVornHTTPRequest* request, CVornString& path) {
    CVornString text("<br>File <b>", CVornString::kUnlocked);
    AppendHtml(text, path);
    text.Append("</b>:<br>\r\n");
    // A missing file is not tried, so the event log gets no open error for
    // what is no fault.
    if (!FileExists(path.CStr(), false)) {
        appendFileState(text, kMsgFileNoneYet);
        request->Write(text);
        return;
    }
    CVornDiskFile file(path.CStr(), kFileReadOnly | kFileNoPathLock);
    CVornString line(CVornString::kUnlocked);
    // A line ends at LF, so a file with bare LF line ends shows line by
    // line too; a CR LF line keeps both bytes.
    int read = file.Open() ? file.ReadLine(line, "\n") : -1;
    if (read < 0) {
        appendFileState(text, kMsgFileCannotOpen);
        request->Write(text);
        return;
    }
    text.Append("<table noborder>");
    for (; read > 0; read = file.ReadLine(line, "\n")) {
        text.Append("<tr><td><code>");
        appendFileLine(text, line);
        text.Append("</code></td></tr>");
        if (text.Length() >= kFileChunk) {
            request->Write(text);
            text.Clear();
        }
    }
    text.Append("</table>");
    file.Close();
    request->Write(text);
}

// ---- The settings page

// The setting is present and does not begin with "0".
bool isOn(const CVornStringMap& settings, const char* name) {
    CVornString value(CVornString::kUnlocked);
    return settings.Get(name, value) && value.CharAt(0) != '0';
}

CVornString settingOf(const CVornStringMap& settings, const char* name) {
    CVornString value(CVornString::kUnlocked);
    (void)settings.Get(name, value);
    return value;
}

// A count that takes the singular: the digits of the number 1 ("1", "01").
bool isOne(CVornString& value) {
    const std::string_view text(value.CStr(), static_cast<size_t>(value.Length()));
    const size_t first = text.find_first_not_of('0');
    return first != std::string_view::npos && text.substr(first) == "1";
}

// The unit after a mail quota, and after a quota of one megabyte.
constexpr const char* kMegabytes = " MBs";
constexpr const char* kOneMegabyte = " MB";

// One line of the settings table; value is HTML already.
void appendLine(CVornString& out, const char* label, const CVornString& value) {
    out.Append("<tr><th colspan=2 align=left>");
    appendText(out, label);
    out.Append(":</th><td colspan=2>");
    out.Append(value);
    out.Append("</td></tr>");
}

// The escaped text of a setting whose items are joined by 0x1C, the items
// separated by ", ".
CVornString listText(const CVornString& value) {
    CVornString escaped(CVornString::kUnlocked);
    AppendHtml(escaped, value);
    escaped.ReplaceCharWithText(kFormValueSeparator, ", ");
    return escaped;
}

// The names of the mailing lists for which the settings hold "SL" + name or
// "RL" + name, sorted into the four lists by the value's first letter.
struct ListRules {
    std::vector<CVornString> m_SendDenied, m_ReceiveDenied, m_SendAllowed, m_ReceiveAllowed;
};

void sortIn(const CVornStringMap& settings, const char* prefix, const CVornString& name,
            std::vector<CVornString>& denied, std::vector<CVornString>& allowed) {
    CVornString key(prefix, CVornString::kUnlocked);
    key.Append(name);
    CVornString value(CVornString::kUnlocked);
    if (!settings.Get(key, value))
        return;
    const char first = value.CharAt(0);
    if (first == 'D')
        denied.emplace_back(name, CVornString::kUnlocked);
    else if (first == 'A' || first == 'a')
        allowed.emplace_back(name, CVornString::kUnlocked);
}

ListRules listRules(const CVornStringMap& settings) {
    CVornSortedList<CVornString> sorted(&CompareNoCase);
    CVornConfigStore::GetSortedNames('L', sorted);
    std::vector<CVornString> names;
    {
        CVornLockGuard guard(sorted.m_List.m_Lock);
        for (auto* node = sorted.m_List.m_Head; node; node = node->m_Next)
            names.emplace_back(node->m_Element, CVornString::kUnlocked);
    }
    // The names come in CompareNoCase order, so each list is sorted too.
    ListRules rules;
    for (const CVornString& name : names) {
        // The owner addresses of the lists are not lists of their own.
        if (name.StartsWith("owner-", 2))
            continue;
        sortIn(settings, "SL", name, rules.m_SendDenied, rules.m_SendAllowed);
        sortIn(settings, "RL", name, rules.m_ReceiveDenied, rules.m_ReceiveAllowed);
    }
    return rules;
}

void appendListLine(CVornString& out, const char* label, const std::vector<CVornString>& names) {
    if (names.empty())
        return;
    CVornString value(CVornString::kUnlocked);
    for (const CVornString& name : names) {
        AppendHtml(value, name);
        value.Append(", ");
    }
    appendLine(out, label, value);
}

// The lines that only a filtering user has: list rules, dictionaries, MIME
// types and the automatic lock.
void appendFilterLines(CVornString& out, const CVornStringMap& settings) {
    const ListRules rules = listRules(settings);
    appendListLine(out, GetCatalogText(kMsgLabelSendDenied), rules.m_SendDenied);
    appendListLine(out, GetCatalogText(kMsgLabelReceiveDenied), rules.m_ReceiveDenied);
    appendListLine(out, GetCatalogText(kMsgLabelSendAllowed), rules.m_SendAllowed);
    appendListLine(out, GetCatalogText(kMsgLabelReceiveAllowed), rules.m_ReceiveAllowed);

    CVornString dictionaries = settingOf(settings, "DictsToUse");
    if (!dictionaries.IsEmpty()) {
        const char lead[] = {' ', '\t', '\r', '\n', kFormValueSeparator, '\0'};
        dictionaries.TrimLeft(lead);
        appendLine(out, GetCatalogText(kMsgLabelDictionaries), listText(dictionaries));
        CVornString threshold(CVornString::kUnlocked);
        AppendHtml(threshold, settingOf(settings, "DDRThreshold"));
        appendLine(out, GetCatalogText(kMsgLabelThreshold), threshold);
    }
    const CVornString mimeTypes = settingOf(settings, "BlockedMIMETypes");
    if (!mimeTypes.IsEmpty())
        appendLine(out, GetCatalogText(kMsgLabelMimeTypes), listText(mimeTypes));
    if (isOn(settings, "AutoLock")) {
        // The values are escaped before they fill the catalogue's format,
        // which is checked against the two strings.
        CVornString countValue = settingOf(settings, "AutoLockX");
        CVornString minutesValue = settingOf(settings, "AutoLockY");
        const bool oneMessage = isOne(countValue);
        const bool oneMinute = isOne(minutesValue);
        const int format = oneMessage && oneMinute ? kMsgAutoLockOneOfEach
                           : oneMessage            ? kMsgAutoLockOneMessage
                           : oneMinute             ? kMsgAutoLockOneMinute
                                                   : kMsgAutoLockFormat;
        CVornString count(CVornString::kUnlocked);
        CVornString minutes(CVornString::kUnlocked);
        AppendHtml(count, countValue);
        AppendHtml(minutes, minutesValue);
        CVornString text(CVornString::kUnlocked);
        text.Format(GetCatalogText(format), count.CStr(), minutes.CStr());
        appendLine(out, GetCatalogText(kMsgLabelAutoLock), text);
    }
}

// The account note after the user's name.
void appendAccountNote(CVornString& out, const CVornStringMap& settings, const CVornString& user) {
    CVornString value(CVornString::kUnlocked);
    if (settings.Get("VirtualAcct", value)) {
        if (value.ToInt() > 0) {
            out.Append(" (<i>");
            appendText(out, GetCatalogText(kMsgVirtualAccount));
            out.Append("</i>)");
        }
    } else if (settings.Get("RealAcct", value)) {
        out.Append(" (");
        AppendHtml(out, value);
        out.Append(")");
    } else if (!user.IsEmpty()) {
        out.Append(" (<i>");
        appendText(out, GetCatalogText(kMsgNoAccount));
        out.Append("</i>)");
    }
}

// The effective settings of client and user (either may be empty) and the
// groups they are cast in. The settings come first: their look-up reloads a
// changed configuration, which the groups then come from too.
void lookUpSettings(CVornString& client, CVornString& user, CVornStringMap& settings,
                    CVornString& clientGroup, CVornString& userGroup) {
    CVornConfigStore::GetEffectiveSettings(client.IsEmpty() ? nullptr : client.CStr(),
                                           user.IsEmpty() ? nullptr : user.CStr(), 0, settings);
    if (!user.IsEmpty() &&
        CVornConfigStore::GetObjectSetting('U', user.CStr(), "Cast", userGroup) != 0)
        userGroup.Clear();
    if (!client.IsEmpty() &&
        CVornConfigStore::GetObjectSetting('C', client.CStr(), "Cast", clientGroup) != 0)
        clientGroup.Clear();
}

// The logo, the heading and the table of whose settings these are: client
// and user with their groups, the time and the version.
void appendSettingsHead(CVornString& text, const CVornStringMap& settings,
                        const CVornString& client, const CVornString& clientGroup,
                        const CVornString& user, const CVornString& userGroup) {
    text.Append("<img src=\"/images/");
    text.Append(PageLanguageFolder());
    text.Append("/mailvorn.gif\" width=180 height=56><br><center><h3>");
    appendText(text, GetCatalogText(kMsgSettingsHeading));
    text.Append("</h3><hr width=\"75%\"></center><table noborder>");

    text.Append("<tr><th align=left>");
    appendText(text, GetCatalogText(kMsgLabelClient));
    text.Append(":</th><td>");
    AppendHtml(text, client);
    text.Append("</td><th align=left>");
    appendText(text, GetCatalogText(kMsgLabelClientGroup));
    text.Append(":</th><td>");
    AppendHtml(text, clientGroup);

    text.Append("</td></tr><tr><th align=left>");
    appendText(text, GetCatalogText(kMsgLabelUser));
    text.Append(":</th><td>");
    AppendHtml(text, user);
    appendAccountNote(text, settings, user);
    text.Append("</td><th align=left>");
    appendText(text, GetCatalogText(kMsgLabelUserGroup));
    text.Append(":</th><td>");
    AppendHtml(text, userGroup);

    text.Append("</td></tr><tr><th valign=top align=left>");
    appendText(text, GetCatalogText(kMsgLabelTime));
    text.Append(":</th><td valign=top>");
    CVornDate now;
    now.SetNow();
    CVornString time(CVornString::kUnlocked);
    now.FormatDisplay(time);
    text.Append(time);
    text.Append("</td><th align=left valign=top>");
    appendText(text, GetCatalogText(kMsgLabelVersion));
    text.Append(":</th><td valign=top>");
    text.Append(kServiceVersionText);
    text.Append("<br>&nbsp;</td></tr></table></center>");
}

// The table of the settings themselves: where they come from, the quota,
// the services allowed, what happens to forbidden mail and the filter.
void appendSettingsTable(CVornString& text, const CVornStringMap& settings) {
    // The table's first row is opened here; the "Where" line fills it and
    // opens the quota line's cell itself.
    text.Append("<table noborder><tr><th colspan=2 align=left>");
    CVornString where = settingOf(settings, "Where");
    where.TrimRight(", ");
    appendText(text, GetCatalogText(kMsgLabelWhere));
    text.Append(":</th><td colspan=2>");
    AppendHtml(text, where);
    text.Append("</td></tr></tr><th colspan=2 align=left>");

    CVornString value(CVornString::kUnlocked);
    if (isOn(settings, "MailQuota")) {
        CVornString quota = settingOf(settings, "MailQuota");
        AppendHtml(value, quota);
        value.Append(isOne(quota) ? kOneMegabyte : kMegabytes);
    } else {
        appendText(value, GetCatalogText(kMsgNoQuota));
    }
    appendText(text, GetCatalogText(kMsgLabelQuota));
    text.Append(":</th><td colspan=2>");
    text.Append(value);
    text.Append("</td></tr>");

    value.Clear();
    if (isOn(settings, "AllowZELORMUI")) {
        appendText(value, GetCatalogText(kMsgAllowWeb));
        value.Append(", ");
    }
    if (isOn(settings, "AllowSMTP")) {
        appendText(value, GetCatalogText(kMsgAllowSmtp));
        value.Append(", ");
    }
    if (isOn(settings, "AllowPOP"))
        appendText(value, GetCatalogText(kMsgAllowPop));
    appendLine(text, GetCatalogText(kMsgLabelAllowed), value);

    const char forbidden = settingOf(settings, "OnForbidden").CharAt(0);
    if (forbidden == 'D')
        value = textOf(GetCatalogText(kMsgForbiddenDiscard));
    else if (forbidden == 'S')
        value = textOf(GetCatalogText(kMsgForbiddenKeep));
    else
        value = textOf(GetCatalogText(kMsgForbiddenOther));
    appendLine(text, GetCatalogText(kMsgLabelForbidden), value);

    const char mode = settingOf(settings, "FilterMode").CharAt(0);
    if (mode == 'A')
        value = textOf(GetCatalogText(kMsgFilterAllow));
    else if (mode == 'F')
        value = textOf(GetCatalogText(kMsgFilterForbid));
    else
        value = textOf(GetCatalogText(kMsgFilterOff));
    appendLine(text, GetCatalogText(kMsgLabelFilter), value);
    if (mode == 'A' || mode == 'F')
        appendFilterLines(text, settings);
    text.Append("</table>");
}

}  // namespace

void Diag(CVornHTTPRequest* request) {
    CVornString user(CVornString::kUnlocked);
    CVornString permissions(CVornString::kUnlocked);
    if (!RequireLogin(request, "Diag", kAdminLoginPage, user, permissions))
        return;
    request->Write("Pragma: No-Cache\r\n");
    CVornStringMap attributes(0, 0);
    attributes.Set("title", AdminPageTitle(GetCatalogText(kMsgDiagTitle)));
    attributes.Set("navbar", CVornString("Diag", CVornString::kUnlocked));
    AdminHeader(request, attributes);
    // First, so that a gateway that takes no mail is the first thing read.
    SmtpListenState(request);

    CVornString text("\r\n<b>Version: </b>", CVornString::kUnlocked);
    text.Append(kServiceVersionText);
    text.Append("</br>\r\n");
    request->Write(text);
    request->Flush();

    text.Assign("<b>Run Began: </b>");
    text.Append(StartTimeText);
    text.Append("<br>\r\n");
    request->Write(text);
    request->Flush();

    int chains = 0, records = 0, expired = 0, empty = 0, negative = 0;
    DnsCacheInfo(false, &chains, &records, &expired, &empty, &negative, false);
    text.Format(
        "<br><b>DNS Cache Info:</b> chains=%d, items=%d, expired=%d, null=%d, "
        "nxdomain=%d<br><br>\r\n",
        chains, records, expired, empty, negative);
    request->Write(text);

    text.Format("<b>Cached Messages: </b>%d<br>", CountCachedMessages());
    request->Write(text);

    if (grantsDiag(permissions)) {
        CVornString localDir = registryPath(kProductRegistryKey, "LocalDir", kDefaultDataDirectory);
        CVornString sharedDefault(CVornString::kUnlocked);
        JoinPath(sharedDefault, kDefaultDataDirectory, "shared-config");
        CVornString sharedConfig = registryPath(nullptr, "SharedConfigFile", sharedDefault.CStr());
        CVornString path(CVornString::kUnlocked);
        JoinPath(path, localDir.CStr(), "lists");
        writeFile(request, path);
        JoinPath(path, localDir.CStr(), "dictionaries");
        writeFile(request, path);
        writeFile(request, sharedConfig);
        JoinPath(path, localDir.CStr(), "local-config");
        writeFile(request, path);
    }

    AdminFooter(request, attributes);
    request->Finish();
}

void ShowSettings(CVornHTTPRequest* request) {
    CVornString user(CVornString::kUnlocked);
    CVornString permissions(CVornString::kUnlocked);
    if (!RequireLogin(request, "ShowSettings", kAdminLoginPage, user, permissions))
        return;
    request->Write("Pragma: No-Cache\r\n");
    CVornStringMap attributes(0, 0);
    attributes.Set("title", AdminPageTitle(GetCatalogText(kMsgSettingsTitle)));
    // The navigation bar is the page's way back to the others.
    attributes.Set("navbar", CVornString("ShowSettings", CVornString::kUnlocked));
    AdminHeader(request, attributes);

    // The session's own user and client, unless a user with Diag names others.
    CVornString client(CVornString::kUnlocked);
    request->GetClientAddress(client);
    if (grantsDiag(permissions)) {
        CVornString value(CVornString::kUnlocked);
        if (request->m_FormVariables.Get("User", value))
            user.Assign(value);
        if (request->m_FormVariables.Get("Client", value))
            client.Assign(value);
    }

    CVornStringMap settings(0, 0);
    CVornString userGroup(CVornString::kUnlocked);
    CVornString clientGroup(CVornString::kUnlocked);
    lookUpSettings(client, user, settings, clientGroup, userGroup);

    CVornString text(CVornString::kUnlocked);
    appendSettingsHead(text, settings, client, clientGroup, user, userGroup);
    appendSettingsTable(text, settings);
    request->Write(text);

    AdminFooter(request, attributes);
    request->Finish();
}
