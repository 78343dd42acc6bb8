// The anti-virus report (see webadmin/antivirus_report.h).
#include "webadmin/antivirus_report.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "config/activity_log.h"
#include "config/activity_search.h"
#include "core/clock.h"
#include "core/message_catalog.h"
#include "core/vorn_date.h"
#include "net/http_request.h"
#include "templates/hidden_vars.h"
#include "templates/tag_support.h"
#include "webadmin/access_report.h"
#include "webadmin/page_tags.h"
#include "webadmin/web_pages.h"

namespace {

// Event ids (field 2) the report counts.
enum : int {
    kEventQueued = 5,
    kEventDelivered = 6,
    kEventReturned = 7,
    kEventLocalError = 19,
    kEventFinished = 20,
    kEventDeferred = 21,
    kEventLeft = 300,
    kEventRepaired = 301,
    kEventDeleted = 302,
    kEventQuarantineSend = 303,
    kEventBlocked = 305,
};

// Field numbers of the activity log records the report reads; kStatusSent is the value of field 3
// that lets a quarantine event (303) count.
const int kEventField = 2;
const int kStatusField = 3;
const int kSizeField = 23;
const int kMessageField = 52;
const int kVirusNameField = 1100;
const int kVirusIdField = 1101;
const int kObjectField = 1102;
const int kStatusSent = 1;
// The virus table's key: at most this many bytes of the name, and its NUL.
const int kVirusNameSize = 64;
// Seconds of searching between two dot lines.
const time_t kDotInterval = 10;

const char* const kFont = "<font size=2 face=\"Arial, Helvetica\">";
const char* const kSpacerRow = "<tr><td>&nbsp;</td></tr>";
const char* const kRuleRow = "<tr><td colspan=3><hr></td></tr>";

// A missing catalogue text becomes an empty string, so every row and heading is still built when
// the catalogue lacks a number.
CVornString catalogText(int number) {
    const char* text = GetCatalogText(number);
    return CVornString(text ? text : "", CVornString::kUnlocked);
}

// The heading spans all three columns that the report's tables use: label, spacer cell and
// right-aligned value.
void appendHeadingRow(CVornString& out, int number) {
    out.Append("<tr><td align=center colspan=3>");
    out.Append(kFont);
    out.Append("<b>");
    out.Append(catalogText(number));
    out.Append("</b></font></td></tr>");
}

// A row of a label and a value; the column row of the virus list ends in
// "</th></tr>".
void appendRow(CVornString& out, const CVornString& label, const char* value,
               const char* end = "</td></tr>") {
    out.Append("<tr><td align=left>");
    out.Append(kFont);
    out.Append(label);
    out.Append("</font></td><td width=10>&nbsp;</td><td align=right>");
    out.Append(kFont);
    out.Append(value);
    out.Append("</font>");
    out.Append(end);
}

// Each counter is printed with %lu into a 32-byte buffer, which is wide enough for the decimal
// digits of any unsigned long.
void appendCounterRow(CVornString& out, int number, unsigned long value) {
    char text[32];
    snprintf(text, sizeof text, "%lu", value);
    appendRow(out, catalogText(number), text);
}

void appendVirusRow(CVornString& out, const CVornString& name, const CRazoVidezVirus& virus) {
    CVornString format("http://", CVornString::kUnlocked);
    format.Append(kVirusInfoHost);
    format.Append(kVirusInfoPath);
    CVornString link(CVornString::kUnlocked);
    link.Format(format.CStr(), virus.m_Id);
    out.Append("<tr><td align=left>");
    out.Append(kFont);
    out.Append("<a href=\"");
    out.Append(link);
    out.Append("\" target=\"new\">");
    // The name is the engine's, read back from a file: escaped like every
    // other text of the log.
    AppendHtml(out, name);
    out.Append("</a></font></td><td width=10>&nbsp;</td><td align=right>");
    out.Append(kFont);
    char count[32];
    snprintf(count, sizeof count, "%d", virus.m_Count);
    out.Append(count);
    out.Append("</font></td></tr>");
}

// The date in the report format.
CVornString reportDate(const CVornDate& date) {
    CVornString text(CVornString::kUnlocked);
    date.FormatReport(text);
    return text;
}

}  // namespace

// Adding 1500 bytes to an empty sum leaves 1 kilobyte and 476 bytes. Adding 600 more makes 1076
// bytes, which carries to 2 kilobytes and 52 bytes. A sum of exactly 1024 bytes stays in m_Bytes,
// because the carry needs more than 1024.
void CReportKilobytes::Add(long long size) {
    if (size > 0)
        m_Bytes += size;
    if (m_Bytes > 1024) {
        m_Kilobytes += static_cast<unsigned long>(m_Bytes / 1024);
        m_Bytes %= 1024;
    }
}

// The remainder is rounded: 2 kilobytes and 52 bytes give 2, and 1 kilobyte and 600 bytes give 2.
// A lone remainder of 1024 bytes counts as 1.
unsigned long CReportKilobytes::Kilobytes() const {
    return m_Kilobytes + (m_Bytes >= 512 ? 1 : 0);
}

// A record whose event id cannot be read counts nothing. Message events and events 303 and 305
// each raise their counter and return. The three finding events leave the switch by break and
// reach the finding code below it.
void CRazoVidezCounts::Count(CActivityLogRecord& record) {
    int event = 0;
    if (!record.GetFieldNumber(kEventField, event))
        return;
    switch (event) {
        // The size is read as text and parsed by strtoll. An empty or non-numeric field parses to
        // 0, which Add ignores as it ignores a negative size.
        case kEventQueued: {
            ++m_Messages;
            char size[kVirusNameSize] = "";
            (void)record.GetField(kSizeField, size, sizeof size);
            m_Kilobytes.Add(strtoll(size, nullptr, 10));
            return;
        }
        case kEventDelivered:
            ++m_Delivered;
            return;
        case kEventReturned:
            ++m_Returned;
            return;
        case kEventLocalError:
            ++m_Errors;
            return;
        case kEventFinished:
            ++m_Finished;
            return;
        case kEventDeferred:
            ++m_Deferred;
            return;
        case kEventLeft:
            ++m_Left;
            break;
        case kEventRepaired:
            ++m_Repaired;
            break;
        case kEventDeleted:
            ++m_Deleted;
            break;
        // Only a quarantine record whose field 3 equals kStatusSent is counted; any other status
        // of event 303 counts nothing.
        case kEventQuarantineSend:
            if (record.FieldEquals(kStatusField, kStatusSent))
                ++m_Quarantined;
            return;
        case kEventBlocked:
            ++m_Blocked;
            return;
        default:
            return;
    }
    // A finding: 300, 301 or 302.
    ++m_Findings;
    char name[kVirusNameSize] = "";
    (void)record.GetField(kVirusNameField, name, sizeof name);
    if (name[0] == '\0')
        return;
    CRazoVidezVirus* virus = nullptr;
    // For a name already in the table only the count rises; the id stays the one read from the
    // name's first finding.
    if (m_Viruses.Get(name, &virus)) {
        ++virus->m_Count;
        return;
    }
    // A new entry reads its id from field 1101 and starts at one finding; the table is given
    // DeleteObject as the entry's deleter.
    virus = new CRazoVidezVirus;
    (void)record.GetFieldNumber(kVirusIdField, virus->m_Id);
    virus->m_Count = 1;
    m_Viruses.Insert(CVornString(name, CVornString::kUnlocked), virus,
                     &DeleteObject<CRazoVidezVirus>);
}

// BeginReport answers a request that lacks a login, permission or valid range. After it come the
// page head, the search with its keep-alive dots, the counting, and then all tables written as one
// piece before the footer.
void RazoVidezReport(CVornHTTPRequest* request) {
    CVornDate from;
    CVornDate to;
    if (!BeginReport(request, "RazoVidezReport", from, to))
        return;

    CVornStringMap attributes;
    attributes.Set("title", AdminPageTitle(catalogText(kMsgVirusReportTitle).CStr()));
    attributes.Set("navbar", CVornString("RazoVidezReport", CVornString::kUnlocked));
    AdminHeader(request, attributes);
    // last holds the time of the last write, so the first dot goes out only after more than ten
    // seconds of searching.
    time_t last = Now();

    // A record is read when it names an object or a message, or is a local
    // error: every event the report counts is one of these.
    CActivityLogCriteria group;
    group.AddPresent(kObjectField);
    group.AddPresent(kMessageField);
    group.AddEquals(kEventField, kEventLocalError);
    CActivityLogCriteriaList criteria;
    criteria.AddGroup(group);
    CVornString directory(CVornString::kUnlocked);
    ActivityLogGetDirectory(directory);
    CActivityLogSearch search(from, to, criteria, directory.CStr());
    CActivityLogRecord record;
    CRazoVidezCounts counts;
    // Next returns 1 at the end of the range and 0 for a record it has read. Any other result is
    // not counted, but the dot check still runs for it.
    for (int result = search.Next(record); result != 1; result = search.Next(record)) {
        // The comparison is strict: with kDotInterval 10, a dot goes out at the first record seen
        // 11 or more seconds after the last write.
        if (Now() - last > kDotInterval) {
            // The browser keeps the connection while the search runs; one
            // that has gone ends the report, so no worker searches for it.
            if (request->Write("\r\n.\r\n") < 0 || !request->Flush()) {
                // Abandon drops the response in place of Finish, so no footer is written and the
                // counts are discarded.
                request->Abandon();
                return;
            }
            last = Now();
        }
        if (result == 0)
            counts.Count(record);
    }

    request->Write("<br>");
    CVornString text("<center><font size=3 face=\"Arial, Helvetica\"><b>", CVornString::kUnlocked);
    text.Append(catalogText(kMsgVirusReportHeading));
    text.Append("</b></font><hr width=\"75%\"><font face=\"Arial, Helvetica\" size=-1>");
    text.Append(reportDate(from));
    text.Append(" - ");
    text.Append(reportDate(to));
    text.Append("</font><br><br><font size=-1>");
    request->Write(text);

    // The text buffer is reused after the heading has gone out. Both count tables and the virus
    // list are built into it and written in one call further down.
    text.Assign("\r\n<table border=0>");
    appendHeadingRow(text, kMsgVirusReportStatistics);
    text.Append(kSpacerRow);
    appendCounterRow(text, kMsgVirusReportMessages, counts.m_Messages);
    appendCounterRow(text, kMsgVirusReportKilobytes, counts.m_Kilobytes.Kilobytes());
    appendCounterRow(text, kMsgVirusReportErrors, counts.m_Errors);
    appendCounterRow(text, kMsgVirusReportReturned, counts.m_Returned);
    appendCounterRow(text, kMsgVirusReportDelivered, counts.m_Delivered);
    appendCounterRow(text, kMsgVirusReportDeferred, counts.m_Deferred);
    appendCounterRow(text, kMsgVirusReportFinished, counts.m_Finished);
    appendCounterRow(text, kMsgVirusReportBlocked, counts.m_Blocked);
    text.Append("</table><br><br>");

    text.Append("\r\n<table border=0>");
    appendHeadingRow(text, kMsgVirusReportFindings);
    text.Append(kSpacerRow);
    appendCounterRow(text, kMsgVirusReportLeft, counts.m_Left);
    appendCounterRow(text, kMsgVirusReportRepaired, counts.m_Repaired);
    appendCounterRow(text, kMsgVirusReportDeleted, counts.m_Deleted);
    // The rule row separates the three finding counts from their total.
    text.Append(kRuleRow);
    appendCounterRow(text, kMsgVirusReportAllFindings, counts.m_Findings);
    text.Append("<tr><td colspan=3>&nbsp;</td></tr>");
    appendCounterRow(text, kMsgVirusReportQuarantined, counts.m_Quarantined);
    text.Append("</table>");

    // The virus list appears only when at least one named finding was counted.
    if (counts.m_Viruses.Count() > 0) {
        text.Append("<br><br>\r\n<table border=0>");
        appendHeadingRow(text, kMsgVirusReportList);
        text.Append(kSpacerRow);
        CVornString countColumn = catalogText(kMsgVirusReportCountColumn);
        // The column row reuses appendRow, with "</th></tr>" as its end.
        appendRow(text, catalogText(kMsgVirusReportNameColumn), countColumn.CStr(), "</th></tr>");
        text.Append(kRuleRow);
        CVornString name(CVornString::kUnlocked);
        void* value = nullptr;
        // The entries come in the table's own order, not sorted by name or count.
        for (bool more = counts.m_Viruses.First(name, &value); more;
             more = counts.m_Viruses.Next(name, &value))
            appendVirusRow(text, name, *static_cast<CRazoVidezVirus*>(value));
        text.Append("</table>");
    }
    text.Append("</font>");
    request->Write(text);
    AdminFooter(request, attributes);
    // Finish completes the response after the footer; it is reached only when no dot write failed
    // during the search.
    request->Finish();
}
