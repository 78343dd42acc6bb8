// The page tags of the object pages (see object_tags.h).
#include "webadmin/object_tags.h"

#include <string_view>
#include <vector>

#include "config/config_store.h"
#include "config/time_event.h"
#include "core/message_catalog.h"
#include "core/registry.h"
#include "core/vorn_list.h"
#include "gateway/update_scheduler.h"
#include "net/http_request.h"
#include "templates/conditions.h"
#include "templates/select_boxes.h"
#include "templates/tag_support.h"

namespace {

// The separator of multi-valued settings and form variables.
constexpr char kValueSeparator = 0x1C;

// Event kinds of DescribeEvent.
constexpr int kEventDefault = 1;
constexpr int kEventWeekly = 2;
constexpr int kEventDated = 3;

// The table's sections in order: the kind each lists and its heading.
constexpr int kSectionKinds[] = {kEventDefault, kEventWeekly, kEventDated};
// Indexed in step with kSectionKinds, so heading i belongs to kind i; kSectionCount must stay
// equal to the length of both arrays.
constexpr int kSectionHeadings[] = {kMsgEventSectionDefault, kMsgEventSectionWeekly,
                                    kMsgEventSectionDated};
constexpr int kSectionCount = 3;

// A number without a catalogue text appends nothing, so a missing text leaves a gap rather than
// stopping the page.
void AppendCatalogText(CVornString& out, int number) {
    if (const char* text = GetCatalogText(number))
        out.Append(text);
}

// An empty name is handed to the store as a null pointer, not as an empty string.
const char* NameOrNull(CVornString& name) {
    return name.IsEmpty() ? nullptr : name.CStr();
}

// One event of the object, read once for all three sections.
struct EventRow {
    // The event id as the store lists it; it becomes the value of the row's input.
    CVornString m_Id{CVornString::kUnlocked};
    // The kind DescribeEvent returns; a row whose kind is not one of the three section kinds is
    // shown in no section.
    int m_Kind = 0;
    CVornString m_Text{CVornString::kUnlocked};
    // The text AppendPermSummary builds, written straight after the description.
    CVornString m_Summary{CVornString::kUnlocked};
};

// Fetches the object's event ids first and copies them while holding the list's own lock; each
// event's attributes are then read with no list lock held. The results of both store calls are
// ignored, so each row is built from whatever the calls left in the list and the map.
std::vector<EventRow> ReadEventRows(char type, CVornString& objectName) {
    CVornStringList ids;
    (void)CVornConfigStore::ListObjectEvents(type, NameOrNull(objectName), ids);
    std::vector<EventRow> rows;
    {
        CVornLockGuard guard(ids.m_Lock);
        for (auto* node = ids.m_Head; node; node = node->m_Next) {
            rows.emplace_back();
            rows.back().m_Id.Assign(node->m_Element);
        }
    }
    for (EventRow& row : rows) {
        CVornStringMap event;
        (void)CVornConfigStore::GetEventAttributes(type, NameOrNull(objectName), row.m_Id, event);
        // DescribeEvent fills the description and returns the kind that decides the row's section.
        row.m_Kind = DescribeEvent(event, row.m_Text);
        AppendPermSummary(row.m_Summary, event);
    }
    return rows;
}

void AppendSectionHeading(CVornString& out, int number) {
    out.Append("<tr><th align=center colspan=2><font size=\"-1\">");
    AppendCatalogText(out, number);
    out.Append("</font></th></tr>\r\n");
}

// True when the event has the attribute and its value begins with first.
bool BeginsWith(const CVornStringMap& event, const char* name, char first) {
    CVornString value(CVornString::kUnlocked);
    return event.Get(name, value) && value.CharAt(0) == first;
}

}  // namespace

// The rows are read once, then each section walks all of them and keeps those of its kind. Within
// a section, rows keep the order in which the store listed them.
void EventTable(CVornHTTPRequest* request, CVornStringMap& attributes) {
    const bool radio = HasAttribute(attributes, "radio");
    const bool skip = HasAttribute(attributes, "skipSysDefault");
    CVornString inputName(CVornString::kUnlocked);
    if (!attributes.Get("name", inputName))
        inputName.Assign("Event");
    const char type = FormVariable(request, "objtype").CharAt(0);
    CVornString objectName = FormVariable(request, "objname");
    const std::vector<EventRow> rows = ReadEventRows(type, objectName);

    CVornString out("<table width=\"100%\" border=1>", CVornString::kUnlocked);
    // Shared by all three sections, so only the first input of the whole table is checked. If the
    // system object's default row is skipped, the first input comes from the next row that has
    // one.
    bool checked = false;
    for (int section = 0; section < kSectionCount; ++section) {
        const int kind = kSectionKinds[section];
        AppendSectionHeading(out, kSectionHeadings[section]);
        bool any = false;
        for (const EventRow& row : rows) {
            if (row.m_Kind != kind)
                continue;
            any = true;
            // Only the system object's default event loses its input; its description and summary
            // are still written.
            if (kind == kEventDefault && type == 'S' && skip) {
                out.Append("<tr><td>&nbsp; </td>");
            } else {
                out.Append("<tr><td align=center><input type=");
                out.Append(radio ? "radio" : "checkbox");
                out.Append(" name=\"");
                out.Append(inputName);
                out.Append("\" value=\"");
                // Only the id is escaped here; the description and summary are written as they
                // stand.
                AppendHtml(out, row.m_Id);
                out.Append('"');
                if (radio && !checked) {
                    out.Append(" checked");
                    checked = true;
                }
                out.Append("></td>\r\n");
            }
            out.Append("<td><font size=\"-1\">");
            out.Append(row.m_Text);
            out.Append(row.m_Summary);
            out.Append("</font></td></tr>\r\n");
        }
        // Set by any row of the section's kind, so a section without such rows gets the single "no
        // events" row.
        if (!any) {
            out.Append("<tr><td align=center colspan=2><i>");
            AppendCatalogText(out, kMsgEventSectionEmpty);
            out.Append("</i></td></tr>");
        }
    }
    out.Append("</table>\r\n");
    request->Write(out);
}

void AppendPermSummary(CVornString& out, const CVornStringMap& event) {
    // Only the event's own values count, not what the object's groups add.
    int filter = kMsgFilterOther;
    // Tested in this order on the first letter only. For example, "FilterMode" = "Full" gives
    // kMsgFilterOn (272), and a missing attribute gives kMsgFilterOther (253).
    if (BeginsWith(event, "FilterMode", 'A'))
        filter = kMsgFilterAll;
    else if (BeginsWith(event, "FilterMode", 'F'))
        filter = kMsgFilterOn;
    else if (BeginsWith(event, "FilterMode", 'U'))
        filter = kMsgFilterOff;
    AppendCatalogText(out, filter);
    out.Append(", ");

    // Each permission always adds one blank, whether or not it is set. An event with only
    // "AllowSMTP" = "1" yields filter text, ", ", text 277, ",", then three blanks.
    if (BeginsWith(event, "AllowSMTP", '1')) {
        AppendCatalogText(out, kMsgPermMail);
        out.Append(',');
    }
    out.Append(' ');
    if (BeginsWith(event, "AllowPOP", '1')) {
        AppendCatalogText(out, kMsgPermCategory2);
        out.Append(',');
    }
    out.Append(' ');
    if (BeginsWith(event, "AllowZELORMUI", '1')) {
        AppendCatalogText(out, kMsgPermWebAccess);
        out.Append(',');
    }
    out.Append(' ');
}

void WritePermSummary(CVornHTTPRequest* request, const CVornStringMap& event) {
    CVornString out(CVornString::kUnlocked);
    AppendPermSummary(out, event);
    request->Write(out);
}

void ObjBar(CVornHTTPRequest* request) {
    // The first letter alone picks the image, so "User" and "U" both give the user bar.
    switch (FormVariable(request, "objtype").CharAt(0)) {
        case 'C':
            request->Write("<img src=\"/images/english/clientbar.gif\" height=\"28\" width=\"116\">");
            break;
        case 'D':
            request->Write("<img src=\"/images/english/dictbar.gif\" height=\"28\" width=\"202\">");
            break;
        case 'G':
            request->Write("<img src=\"/images/english/castbar.gif\" height=\"28\" width=\"91\">");
            break;
        case 'L':
            request->Write("<img src=\"/images/english/listbar.gif\" height=\"28\" width=\"76\">");
            break;
        case 'S':
            request->Write("<img src=\"/images/english/systembar.gif\" height=\"28\" width=\"140\">");
            break;
        case 'U':
            request->Write("<img src=\"/images/english/userbar.gif\" height=\"28\" width=\"95\">");
            break;
        default:
            break;
    }
}

void OtherMIME(CVornHTTPRequest* request) {
    CVornString value(CVornString::kUnlocked);
    // A form variable that is present wins even when it is empty; it then lists nothing, and the
    // stored values are not read.
    if (!request->m_FormVariables.Get("BlockedMIMETypes", value)) {
        const char type = FormVariable(request, "objtype").CharAt(0);
        CVornString objectName = FormVariable(request, "objname");
        const CVornString eventId = FormVariable(request, "Event");
        // On failure the code falls back to the system object's default event. When that read also
        // fails, the method returns before Write and nothing is written.
        if (CVornConfigStore::GetEventAttribute(type, NameOrNull(objectName), "BlockedMIMETypes",
                                                eventId, value) != 0) {
            // Cleared so that the second read starts from an empty value.
            value.Clear();
            if (CVornConfigStore::GetEventAttribute(
                    'S', nullptr, "BlockedMIMETypes",
                    CVornString(kDefaultEventId, CVornString::kUnlocked), value) != 0)
                return;
        }
    }

    // The text is split by hand rather than as a C string, so that a NUL
    // byte sent in the form can neither end the list early nor shorten an
    // item into one of the standard types.
    const std::string_view standard(kStandardMimeTypes);
    const std::string_view text(value.CStr(), static_cast<size_t>(value.Length()));
    CVornString out(CVornString::kUnlocked);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        while (end < text.size() && text[end] != ' ' && text[end] != kValueSeparator) ++end;
        if (end > start) {
            const std::string_view item = text.substr(start, end - start);
            if (standard.find(item) == std::string_view::npos) {
                AppendHtml(out, CVornString(item.data(), static_cast<int>(item.size()),
                                            CVornString::kUnlocked));
                out.Append(' ');
            }
        }
        // The +1 steps over the separator that ended the item.
        start = end + 1;
    }
    request->Write(out);
}

void ScheduleSummary(CVornHTTPRequest* request) {
    // The schedule's sentences come from the product catalogue; the day and hour names come from
    // CatalogTextOf.
    CProductMessageCatalog catalog;
    CVornString out(CVornString::kUnlocked);
    // Read as the service's scheduler reads them (a new schedule has
    // nothing set).
    CUpdateSchedule schedule;
    // A failed read gives the "off" sentence alone.
    if (!ReadUpdateSchedule(kProductRegistryKey, schedule)) {
        if (const char* text = catalog.GetText(kMsgScheduleOff))
            out.Append(text);
        request->Write(out);
        return;
    }
    CVornString dayText(CVornString::kUnlocked);
    int dayCount = 0;
    // Monday first, Sunday (0) last, as the page lists them; the day texts
    // stand two apart (each after its short form).
    for (int i = 1; i <= 7; ++i) {
        // Numbers i from 1 to 7 become weekdays 1 to 6 and then 0, so Sunday comes last. Its text
        // is kFirstWeekdayText + 2*(i-1): Monday 686, Tuesday 688, Sunday 698.
        if (!schedule.HasWeekday(i % 7))
            continue;
        if (dayCount++ > 0)
            dayText.Append(", ");
        dayText.Append(CatalogTextOf(kFirstWeekdayText + 2 * (i - 1)));
    }
    CVornString hourText(CVornString::kUnlocked);
    int hourCount = 0;
    for (int h = 0; h < 24; ++h) {
        if (!schedule.HasHour(h))
            continue;
        if (hourCount++ > 0)
            hourText.Append(", ");
        // For example, h = 9 writes the catalogue text numbered kFirstHourText + 9, followed by
        // ":00".
        hourText.Append(CatalogTextOf(kFirstHourText + h));
        hourText.Append(":00");
    }
    // The schedule is on but names no day or no hour, so no update runs; the page says so instead
    // of listing days.
    if (dayCount == 0 || hourCount == 0) {
        if (const char* text = catalog.GetText(kMsgScheduleEmpty))
            out.Append(text);
    } else if (const char* format = catalog.GetText(kMsgScheduleOn)) {
        const char* everyDay = catalog.GetText(kMsgScheduleEveryDay);
        // All seven days are replaced by the every-day text only when the catalogue has it;
        // otherwise the full list stays.
        if (dayCount == 7 && everyDay != nullptr)
            dayText.Assign(everyDay);
        // The format takes the days first, then the hours. If the "on" text is missing, out stays
        // empty but is still written.
        out.Format(format, dayText.CStr(), hourText.CStr());
    }
    request->Write(out);
}
