// The selection boxes and date-time entries; see templates/select_boxes.h.
#include "templates/select_boxes.h"

#include <algorithm>
#include <vector>

#include "config/config_store.h"
#include "config/users.h"
#include "core/clock.h"
#include "core/compare_no_case.h"
#include "core/host_address.h"
#include "core/message_catalog.h"
#include "core/vorn_date.h"
#include "core/vorn_list.h"
#include "net/http_request.h"
#include "templates/conditions.h"
#include "templates/form_overlay.h"
#include "templates/tag_support.h"

namespace {

// Search modes of the searchable user list (form field UserSearchBy).
enum : int {
    // The numbers are the option values WriteSearchForm writes and ReadUserSearch reads back. Mode
    // n's label is kSearchModeLabels[n - 1], so both tables must keep one order.
    kSearchNone = 1,
    kSearchAll = 2,
    kSearchAccountStarts = 3,
    kSearchAccountContains = 4,
    kSearchLastNameStarts = 5,
    kSearchLastNameContains = 6,
    kSearchFullNameStarts = 7,
    kSearchFullNameContains = 8,
};

const char* const kSearchModeLabels[] = {
    "Show none",
    "Show all",
    "Accounts Starting With",
    "Accounts Containing",
    "Last Names Starting With",
    "Last Names Containing",
    "Full Names Starting With",
    "Full Names Containing",
};

// The bytes an ObjBox reserves for one option.
constexpr int kOptionReserve = 4096;

// The display label of an object type letter in an ObjBox; the system
// object is no choice there.
CVornString TypeLabel(char type) {
    // The system object gets the kMsgObjTypeOther text, as does any letter ObjectTypeName has no
    // name for.
    const char* text = type == 'S' ? nullptr : ObjectTypeName(type);
    if (text == nullptr)
        text = GetCatalogText(kMsgObjTypeOther);
    return CVornString(text, CVornString::kUnlocked);
}

// A private copy of a sorted name list.
std::vector<CVornString> Names(CVornSortedList<CVornString>& list) {
    std::vector<CVornString> names;
    // The names are copied while the list's lock is held, and the guard is released on return.
    // Callers therefore loop over the copy without that lock while they write options and call the
    // store.
    CVornLockGuard guard(list.m_List.m_Lock);
    for (auto* node = list.m_List.m_Head; node; node = node->m_Next)
        names.emplace_back(node->m_Element, CVornString::kUnlocked);
    return names;
}

int SettingInt(const char* name) {
    CVornString value(CVornString::kUnlocked);
    // A missing setting reads as 0; every caller here compares with 0 and treats it as off.
    if (CVornConfigStore::GetObjectSetting('S', nullptr, name, value) != 0)
        return 0;
    return value.ToInt();
}

// The pointer is into name's buffer and is valid only while name lives unchanged.
const char* NameOrNull(CVornString& name) {
    return name.IsEmpty() ? nullptr : name.CStr();
}

// The last blank-separated word of a full name.
CVornString LastWord(const CVornString& fullName) {
    CVornString word(fullName, CVornString::kUnlocked);
    // Trailing blanks go first, so a name ending in a blank still yields its last word. "First
    // Middle Last " trims to "First Middle Last"; the last blank is at 12, the right part " Last"
    // loses its blank and "Last" is returned. A name without blanks is returned whole.
    word.TrimRight(" ");
    int cut = -1;
    // Steps with NextCharPos, so cut is always the start of a character.
    for (int i = 0; i < word.Length(); i = word.NextCharPos(i))
        if (word.CharAt(i) == ' ')
            cut = i;
    if (cut >= 0) {
        CVornString left(CVornString::kUnlocked);
        CVornString right(CVornString::kUnlocked);
        word.SplitAt(cut, left, right);
        right.KeepRight(right.Length() - 1);
        return right;
    }
    return word;
}

// The user filter of search modes 3 to 8 (letter case ignored); an empty
// search text lets everything pass.
bool PassesSearch(int mode, const CVornString& search, const CVornString& account,
                  const CVornString& fullName) {
    if (search.IsEmpty())
        return true;
    CVornString text(search, CVornString::kUnlocked);
    switch (mode) {
        case kSearchAccountStarts:
            return account.StartsWith(text, 0);
        case kSearchAccountContains:
            return account.Contains(text.CStr(), 0);
        // Mode 5 with "la" passes "First Middle Last", because its last word starts with "La",
        // letter case ignored.
        case kSearchLastNameStarts:
            return LastWord(fullName).StartsWith(text, 0);
        case kSearchLastNameContains:
            return LastWord(fullName).Contains(text.CStr(), 0);
        case kSearchFullNameStarts:
            return fullName.StartsWith(text, 0);
        case kSearchFullNameContains:
            return fullName.Contains(text.CStr(), 0);
        default:
            return true;
    }
}

// The full name shown beside a user (empty when it has none).
CVornString UserFullName(const CVornString& user) {
    CVornString fullName(CVornString::kUnlocked);
    // A virtual user's full name is its own RealName attribute. Any other user's comes from the
    // account it is tied to; nothing is looked up when that account is unknown or empty.
    if (CVornConfigStore::IsVirtualUser(user)) {
        CVornString name(user, CVornString::kUnlocked);
        CVornConfigStore::GetObjectSetting('U', name.CStr(), "RealName", fullName);
        return fullName;
    }
    CVornString account(CVornString::kUnlocked);
    if (CVornConfigStore::GetUserRealAccount(user, account) && !account.IsEmpty())
        GetAccountFullName(account.CStr(), fullName);
    return fullName;
}

// The host name of a client named by a dotted quad, or false.
bool ClientHostName(const CVornString& client, CVornString& hostName) {
    int address = 0;
    // Only a client named as a dotted quad has an address to look up; any other name shows no
    // host.
    if (!ParseDottedQuad(client, &address))
        return false;
    CVornHostAddress host(static_cast<uint32_t>(address), 0);
    // False when the address has no canonical name, and the option then shows none.
    return host.GetCanonicalName(hostName);
}

// The search form below a searchable user list. The submit input is left
// open: the page text after the tag closes it.
void WriteSearchForm(CVornHTTPRequest* request, int mode, const CVornString& search) {
    CVornString out(CVornString::kUnlocked);
    out.Append("<br><select size=1 name=UserSearchBy>\r\n");
    // All eight modes are offered in number order, and the current one is marked selected.
    for (int n = kSearchNone; n <= kSearchFullNameContains; ++n) {
        out.Append("<option value=");
        out.AppendInt(n);
        out.Append(n == mode ? " selected>" : ">");
        out.Append(kSearchModeLabels[n - 1]);
    }
    out.Append("</select><input size=12 type=text name=UserSearchArg value=\"");
    AppendHtml(out, search);
    out.Append("\"> <input type=submit name=UserSearchSubmit value=\"Search\"");
    request->Write(out);
}

// A select of a date or time part: "<select size=1 name="field">" CR LF.
void WritePartSelectStart(CVornHTTPRequest* request, const CVornString& field) {
    CVornString out("<select size=1 name=\"", CVornString::kUnlocked);
    AppendHtml(out, field);
    out.Append("\">\r\n");
    request->Write(out);
}

CVornString Suffixed(const CVornString& name, const char* suffix) {
    // "Start" with "-day" gives "Start-day", the field name of that part's select, which the form
    // sends back.
    CVornString field(name, CVornString::kUnlocked);
    field.Append(suffix);
    return field;
}

// The integer of the event attribute N of the page's object and event
// (useevent); false when the attribute does not exist.
bool EventValue(CVornHTTPRequest* request, CVornStringMap& attributes, const CVornString& name,
                int* out) {
    // Needs both the attribute useevent and the form variable Event. On every false answer *out is
    // untouched, so the caller's preset stays in force.
    if (!HasAttribute(attributes, "useevent") || !HasFormVariable(request, "Event"))
        return false;
    CVornString objectName = FormVariable(request, "objname");
    CVornString attribute(name, CVornString::kUnlocked);
    CVornString value(CVornString::kUnlocked);
    // The event is read from the page's object, named by the form variables objtype and objname,
    // under the box's own name.
    if (CVornConfigStore::GetEventAttribute(FormVariable(request, "objtype").CharAt(0),
                                            NameOrNull(objectName), attribute.CStr(),
                                            FormVariable(request, "Event"), value) != 0)
        return false;
    *out = value.ToInt();
    return true;
}

// The three selects of a date, in the order the attribute 3datecombos names
// them ('D', 'M', 'Y'; other characters are ignored).
void WriteDateSelects(CVornHTTPRequest* request, CVornStringMap& attributes,
                      const CVornString& name, const CVornString& order, int year, int month,
                      int day) {
    const CVornString dayTag = AttributeValue(attributes, "daytag");
    const CVornString monthTag = AttributeValue(attributes, "monthtag");
    const CVornString yearTag = AttributeValue(attributes, "yeartag");
    CVornString out(CVornString::kUnlocked);
    CVornString number(CVornString::kUnlocked);
    // One select per letter of order, so "MDY" writes month, day and year; a repeated letter
    // writes its select again.
    for (int i = 0; i < order.Length(); ++i) {
        const char part = order.CharAt(i);
        int first = 0, last = 0, selected = 0;
        const CVornString* tag = nullptr;
        const char* suffix = nullptr;
        if (part == 'D') {
            first = 1, last = 31, selected = day, tag = &dayTag, suffix = "-day";
        } else if (part == 'M') {
            first = 1, last = 12, selected = month, tag = &monthTag, suffix = "-mon";
        } else if (part == 'Y') {
            // Years 1995 to 2099 are offered.
            first = 1995, last = 2099, selected = year, tag = &yearTag, suffix = "-year";
        } else {
            continue;
        }
        WritePartSelectStart(request, Suffixed(name, suffix));
        out.Clear();
        for (int value = first; value <= last; ++value) {
            // Values are two digits, 7 as "07". The option whose number equals the given part is
            // selected, and none is when the part falls outside the range.
            number.Format("%02d", value);
            out.Append("<option value=");
            out.Append(number);
            out.Append(value == selected ? " selected>" : ">");
            // Days show their number, while months and years show a catalogue text chosen by the
            // number. The daytag, monthtag or yeartag attribute follows every option's text as
            // given.
            if (part == 'D')
                out.Append(number);
            else if (part == 'M')
                out.Append(CatalogTextOf(kMonthTextBase + value));
            else
                out.Append(CatalogTextOf(value - kYearTextOffset));
            out.Append(*tag);
        }
        out.Append("</select>\r\n");
        request->Write(out);
    }
}

// What an ObjBox's attributes, the form and the system settings ask of the
// list, read once before the options are written.
struct ObjBoxSetup {
    // The searchable user list: its mode and text, and whether the search
    // form goes below the list.
    int m_Mode = kSearchAll;
    // Stays false without the searchable attribute; the mode then stays kSearchAll, so every user
    // is listed with no search form.
    bool m_SearchForm = false;
    CVornString m_Search{CVornString::kUnlocked};
    bool m_FullNames = false;
    // The objects left out.
    bool m_ExcludeAuth = false;
    bool m_ExcludeSpecial = false;
    bool m_LocalOnly = false;
    // With selectedAtTop the preselected value is written first and left out of the sorted
    // options.
    bool m_SelectedAtTop = false;
    // A statement on each listed object's attribute; an object for which it holds is left out.
    CVornString m_MaskAttr{CVornString::kUnlocked};
    // Operator and operand of maskname, compared with each listed object's own name.
    CVornString m_MaskOp{CVornString::kUnlocked};
    CVornString m_MaskOperand{CVornString::kUnlocked};
};

// The search mode comes from the form, else from the system setting
// SearchableUserBox; a mode out of range shows all.
void ReadUserSearch(CVornHTTPRequest* request, CVornStringMap& attributes, ObjBoxSetup& setup) {
    if (HasAttribute(attributes, "searchable")) {
        // The setting both enables searching and gives the starting mode. With SearchableUserBox 1
        // no users are shown until a search is submitted; UserSearchBy, once sent, replaces it.
        const int searchable = SettingInt("SearchableUserBox");
        if (searchable > 0) {
            setup.m_SearchForm = true;
            setup.m_Mode = searchable;
            CVornString by(CVornString::kUnlocked);
            if (request->m_FormVariables.Get("UserSearchBy", by))
                setup.m_Mode = by.ToInt();
            setup.m_Search = FormVariable(request, "UserSearchArg");
        }
    }
    // UserSearchBy=42 or -3 falls back to showing all users.
    if (setup.m_Mode < 0 || setup.m_Mode > kSearchFullNameContains)
        setup.m_Mode = kSearchAll;
    // ShowFullNames is read whether or not the box is searchable.
    setup.m_FullNames = SettingInt("ShowFullNames") > 0;
}

// The exclusions; maskname is an operator and its operand, separated by
// blanks.
void ReadObjBoxFilter(CVornStringMap& attributes, ObjBoxSetup& setup) {
    // These four are read by presence alone; their values are ignored.
    setup.m_ExcludeAuth = HasAttribute(attributes, "excludeAuth");
    setup.m_ExcludeSpecial = HasAttribute(attributes, "excludeSpecial");
    setup.m_LocalOnly = HasAttribute(attributes, "localonly");
    setup.m_SelectedAtTop = HasAttribute(attributes, "selectedAtTop");
    setup.m_MaskAttr = AttributeValue(attributes, "maskattr");
    CVornString maskName = AttributeValue(attributes, "maskname");
    // Split at the first blank: "SW tmp" gives the operator SW and the operand "tmp", with leading
    // blanks of the operand dropped. Without a blank the whole text is the operator and the
    // operand is empty.
    int blank = maskName.Find(' ');
    if (blank < 0) {
        setup.m_MaskOp = maskName;
    } else {
        maskName.SplitAt(blank, setup.m_MaskOp, setup.m_MaskOperand);
        setup.m_MaskOperand.TrimLeft(" ");
    }
}

// The preselected value: each source that finds one replaces the last.
CVornString PreselectedValue(CVornHTTPRequest* request, CVornStringMap& attributes,
                             CVornString& name, const CFormOverlay* typed) {
    CVornString preselected(CVornString::kUnlocked);
    const char pageType = FormVariable(request, "objtype").CharAt(0);
    // The page's object comes from the form variables objtype and objname. The box's name is the
    // attribute or event name looked up.
    CVornString pageObject = FormVariable(request, "objname");
    if (HasAttribute(attributes, "useobjvalue")) {
        CVornString value(CVornString::kUnlocked);
        // The overlay's typed text wins over the stored attribute of the same name. Without
        // either, this source finds nothing.
        if ((typed != nullptr && typed->GetValue(name, value)) ||
            CVornConfigStore::GetObjectSetting(pageType, NameOrNull(pageObject), name.CStr(),
                                               value) == 0)
            preselected = value;
    }
    // The event's value needs the form variable Event as well as the attribute.
    if (HasAttribute(attributes, "useeventvalue") && HasFormVariable(request, "Event")) {
        CVornString value(CVornString::kUnlocked);
        if (CVornConfigStore::GetEventAttribute(pageType, NameOrNull(pageObject), name.CStr(),
                                                FormVariable(request, "Event"), value) == 0)
            preselected = value;
    }
    // usevar comes last, so a form variable of the box's name overrides both stored values.
    if (HasAttribute(attributes, "usevar"))
        request->m_FormVariables.Get(name, preselected);
    return preselected;
}

// True when the filter leaves the object of this type out (the user
// search aside, which needs the full name).
bool LeftOut(CVornHTTPRequest* request, const ObjBoxSetup& setup, const CVornString& user,
             const CVornString& preselected, char type, CVornString& object) {
    // The statement is evaluated on the listed object, not the page's, and without the overlay.
    if (!setup.m_MaskAttr.IsEmpty() && EvalAttrStmt(request, setup.m_MaskAttr, type, object))
        return true;
    // Calls EvalCompareOp directly, so maskname takes comparison operators only; DEF and its kin
    // are reported as unknown.
    if (!setup.m_MaskOp.IsEmpty() && EvalCompareOp(object, setup.m_MaskOp, setup.m_MaskOperand))
        return true;
    // excludeAuth drops the user the page is rendered for, letter case ignored.
    if (setup.m_ExcludeAuth && object.Equals(user, 0))
        return true;
    // Applies only among users.
    if (setup.m_ExcludeSpecial && type == 'U' && object.Equals("Administrator", 0))
        return true;
    // localonly drops objects the store reports as pending.
    if (setup.m_LocalOnly && CVornConfigStore::IsObjectPending(type, object.CStr()))
        return true;
    // ObjBox already wrote the preselected value at the top, so it is left out here. The
    // comparison is the same one that marks an option selected.
    return setup.m_SelectedAtTop && object.Equals(preselected, 3);
}

// One option: the object, then its host name or full name in brackets when
// wanted, then its type label when typeLabel is not null.
void WriteObjectOption(CVornHTTPRequest* request, CVornString& option, const CVornString& object,
                       const CVornString& preselected, const CVornString* hostName,
                       const CVornString* fullName, const CVornString* typeLabel) {
    // option is the caller's reserved buffer, reused for every option; Assign starts it afresh
    // each time.
    option.Assign("<option value=\"");
    AppendHtml(option, object);
    option.Append('"');
    if (object.Equals(preselected, 3))
        option.Append(" selected");
    option.Append('>');
    AppendHtml(option, object);
    if (hostName != nullptr) {
        option.Append(" [");
        AppendHtml(option, *hostName);
        option.Append(']');
    }
    if (fullName != nullptr) {
        option.Append(" [");
        AppendHtml(option, *fullName);
        option.Append(']');
    }
    // The type label is catalogue text and is appended as it is, unlike the object, host and full
    // names.
    if (typeLabel != nullptr) {
        option.Append(" (");
        option.Append(*typeLabel);
        option.Append(')');
    }
    option.Append("\r\n");
    request->Write(option);
}

// The options of all objects of one type that pass the filter and the user
// search; labelled says whether they carry their type's label.
void WriteObjectsOfType(CVornHTTPRequest* request, const ObjBoxSetup& setup,
                        const CVornString& user, const CVornString& preselected, char type,
                        bool labelled, CVornString& option) {
    const CVornString label = TypeLabel(type);
    // Host names are looked up only for clients, and only when DisplayFQDN is above 0.
    const bool hostNames = type == 'C' && SettingInt("DisplayFQDN") > 0;
    CVornSortedList<CVornString> sorted(&CompareNoCase);
    // The list orders names with CompareNoCase, so options appear in that order.
    CVornConfigStore::GetSortedNames(type, sorted);
    for (CVornString& object : Names(sorted)) {
        if (LeftOut(request, setup, user, preselected, type, object))
            continue;
        CVornString fullName(CVornString::kUnlocked);
        if (type == 'U') {
            // A full name is fetched when it is shown or when the mode searches names (5 to 8).
            // The account modes 3 and 4 need none.
            if (setup.m_FullNames || setup.m_Mode >= kSearchLastNameStarts)
                fullName = UserFullName(object);
            // Modes below 3 skip the search. Mode 4 with "adm" keeps only accounts containing adm,
            // letter case ignored.
            if (setup.m_Mode >= kSearchAccountStarts &&
                !PassesSearch(setup.m_Mode, setup.m_Search, object, fullName))
                continue;
        }
        CVornString hostName(CVornString::kUnlocked);
        const bool showHost = hostNames && ClientHostName(object, hostName);
        WriteObjectOption(request, option, object, preselected, showHost ? &hostName : nullptr,
                          type == 'U' && setup.m_FullNames ? &fullName : nullptr,
                          labelled ? &label : nullptr);
    }
}

}  // namespace

const char* ObjectTypeName(char type) {
    switch (type) {
        case 'C':
            // Catalogue texts for the known letters; any other letter gives null, and the caller
            // chooses what to show.
            return GetCatalogText(kMsgObjTypeClient);
        case 'D':
            return GetCatalogText(kMsgObjTypeDictionary);
        case 'G':
            return GetCatalogText(kMsgObjTypeGroup);
        case 'L':
            return GetCatalogText(kMsgObjTypeList);
        case 'S':
            return GetCatalogText(kMsgObjTypeSystem);
        case 'U':
            return GetCatalogText(kMsgObjTypeUser);
        default:
            return nullptr;
    }
}

void WriteSelectStart(CVornHTTPRequest* request, CVornStringMap& attributes) {
    CVornString out("<select name=\"", CVornString::kUnlocked);
    AppendHtml(out, BoxName(attributes));
    out.Append("\" size=\"");
    CVornString size(CVornString::kUnlocked);
    // Without a size attribute the box is one line high.
    out.AppendInt(attributes.Get("size", size) ? size.ToInt() : 1);
    out.Append("\" ");
    // multiple is read by presence alone.
    if (HasAttribute(attributes, "multiple"))
        out.Append("multiple");
    out.Append(">\r\n");
    request->Write(out);
}

void ObjBox(CVornHTTPRequest* request, CVornStringMap& attributes, const CVornString& user,
            const CFormOverlay* typed) {
    // The select opens before anything else is written, so the blank option, the top option and
    // the lists follow it in that order.
    WriteSelectStart(request, attributes);
    CVornString name = BoxName(attributes);

    ObjBoxSetup setup;
    ReadUserSearch(request, attributes, setup);
    // insertblank puts an empty option first, before even the preselected one.
    if (HasAttribute(attributes, "insertblank"))
        request->Write("<option>\r\n");
    ReadObjBoxFilter(attributes, setup);
    const CVornString preselected = PreselectedValue(request, attributes, name, typed);

    CVornString option(CVornString::kUnlocked);
    option.Reserve(kOptionReserve);
    // An empty preselected value puts nothing at the top.
    if (setup.m_SelectedAtTop && !preselected.IsEmpty()) {
        option.Assign("<option value=\"");
        AppendHtml(option, preselected);
        option.Append("\" selected>");
        AppendHtml(option, preselected);
        option.Append("\r\n");
        request->Write(option);
    }

    const CVornString types = AttributeValue(attributes, "objtype");
    // One batch per letter of the objtype attribute, in its order. "UG" lists users, then groups,
    // each option labelled because more than one letter is given; a single letter gets no labels.
    for (int t = 0; t < types.Length(); ++t) {
        const char type = types.CharAt(t);
        // Search mode none hides users but still lists the other types.
        if (type == 'U' && setup.m_Mode == kSearchNone)
            continue;
        WriteObjectsOfType(request, setup, user, preselected, type, types.Length() > 1, option);
    }
    request->Write("</select>\r\n");
    // Set only for a searchable box when SearchableUserBox is above 0; the form follows the closed
    // select.
    if (setup.m_SearchForm)
        WriteSearchForm(request, setup.m_Mode, setup.m_Search);
}

void TBox(CVornHTTPRequest* request, CVornStringMap& attributes) {
    const CVornString prefix = BoxName(attributes);
    const CVornString wanted = AttributeValue(attributes, "value");
    WriteSelectStart(request, attributes);

    std::vector<CVornString> names;
    CVornString key(CVornString::kUnlocked);
    void* value = nullptr;
    for (bool more = request->m_FormVariables.First(key, &value); more;
         more = request->m_FormVariables.Next(key, &value)) {
        // Keeps form variables whose name starts with the box name and whose value equals the
        // attribute value. With name "del_" and value "on", del_item=on becomes an option of value
        // "del_item" shown as "item".
        if (key.StartsWith(prefix, 1) && value &&
            static_cast<CVornString*>(value)->Equals(wanted, 3))
            names.emplace_back(key, CVornString::kUnlocked);
    }
    // Sorted with letter case ignored, because the form table's own order is not a display order.
    std::sort(names.begin(), names.end(),
              [](const CVornString& a, const CVornString& b) { return CompareNoCase(a, b) < 0; });

    CVornString out(CVornString::kUnlocked);
    for (const CVornString& name : names) {
        CVornString shown(name, CVornString::kUnlocked);
        // The shown text is the name with the prefix's length cut off the front.
        shown.KeepRight(shown.Length() - prefix.Length());
        out.Append("<option value=\"");
        AppendHtml(out, name);
        out.Append("\">");
        AppendHtml(out, shown);
        out.Append("&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;\r\n");
    }
    out.Append("</select>");
    request->Write(out);
}

void SystemUserBox(CVornHTTPRequest* request, CVornStringMap& attributes) {
    WriteSelectStart(request, attributes);
    CVornSortedList<CVornString> sorted(&CompareNoCase);
    // Every domain account is listed, in CompareNoCase order.
    ListDomainUsers(sorted);
    CVornMap<int> taken;
    const bool onlyNotUsed = HasAttribute(attributes, "onlyNotUsed");
    // With onlyNotUsed the store's real accounts are loaded. Any domain account found among them
    // is left out, so only accounts not yet tied to a user remain.
    if (onlyNotUsed)
        CVornConfigStore::GetRealAccounts(taken);

    CVornString out(CVornString::kUnlocked);
    for (CVornString& name : Names(sorted)) {
        if (onlyNotUsed && taken.Get(name.CStr(), nullptr))
            continue;
        out.Append("<option value=\"");
        AppendHtml(out, name);
        out.Append("\">");
        AppendHtml(out, name);
        out.Append("\r\n");
    }
    out.Append("</select>\r\n");
    request->Write(out);
}

void DateBox(CVornHTTPRequest* request, CVornStringMap& attributes) {
    const CVornString name = BoxName(attributes);
    int date = 0;
    // Starts as today's packed date; preset and then an event value may replace it.
    NowPacked(&date, nullptr);

    CVornString preset(CVornString::kUnlocked);
    if (attributes.Get("preset", preset)) {
        // A preset "+n" counts n days from today, so "+7" is a week ahead; any other preset is
        // taken as a packed date number.
        if (preset.StartsWith('+', 1)) {
            CVornString days(preset, CVornString::kUnlocked);
            days.RemovePrefix('+', 1);
            CVornDate when(date, 120000);
            when.AddDays(days.ToInt());
            when.GetPacked(&date, nullptr, nullptr);
        } else {
            date = preset.ToInt();
        }
    }
    // The event's value, when found, overrides the preset; otherwise the date stays as set above.
    EventValue(request, attributes, name, &date);

    const CVornString text = AttributeValue(attributes, "text");
    if (!text.IsEmpty()) {
        request->Write(text);
        request->Write("<br>\r\n");
    }

    int year = 0, month = 0, day = 0;
    UnpackDate(date, &year, &month, &day);
    CVornString shown(CVornString::kUnlocked);
    // month/day/year without leading zeros, unless a form variable of the box's name replaces it.
    // That variable changes only the text input, never the three selects.
    shown.Format("%d/%d/%d", month, day, year);
    request->m_FormVariables.Get(name, shown);

    const CVornString order = AttributeValue(attributes, "3datecombos");
    // The selects need a non-empty 3datecombos and a year from 1996 to 2099; any other date falls
    // back to the text input.
    if (!order.IsEmpty() && year >= 1996 && year <= 2099) {
        WriteDateSelects(request, attributes, name, order, year, month, day);
        return;
    }
    CVornString out("<input size=10 name=\"", CVornString::kUnlocked);
    AppendHtml(out, name);
    out.Append("\" value=\"");
    AppendHtml(out, shown);
    out.Append("\">\r\n");
    request->Write(out);
}

void TimeBox(CVornHTTPRequest* request, CVornStringMap& attributes) {
    const CVornString name = BoxName(attributes);
    int time = 0;
    CVornString preset(CVornString::kUnlocked);
    if (attributes.Get("preset", preset))
        time = preset.ToInt();
    EventValue(request, attributes, name, &time);
    const bool hours24 = HasAttribute(attributes, "24hour");
    CVornString variable(CVornString::kUnlocked);
    // Later sources win: preset, then the event's value, then a form variable of the box's name.
    if (request->m_FormVariables.Get(name, variable))
        time = variable.ToInt();

    const CVornString text = AttributeValue(attributes, "text");
    if (!text.IsEmpty()) {
        request->Write(text);
        request->Write("<br>\r\n");
    }

    CVornString meridiem(CVornString::kUnlocked);
    // In 12-hour mode the time is converted before unpacking, and its AM/PM text is kept for the
    // last select.
    if (!hours24)
        To12Hour(time, meridiem, &time);
    int hour = 0, minute = 0, second = 0;
    UnpackDate(time, &hour, &minute, &second);

    const CVornString hourField = Suffixed(name, hours24 ? "-24hr" : "-hr");
    // An hour field sent by the form replaces the hour taken from the time; the minute and
    // meridiem fields below do the same for their parts.
    if (request->m_FormVariables.Get(hourField, variable))
        hour = variable.ToInt();
    WritePartSelectStart(request, hourField);
    CVornString out(CVornString::kUnlocked);
    // Hours run 1 to 12, or 0 to 23 with catalogue texts; an hour outside that range selects
    // nothing.
    for (int h = hours24 ? 0 : 1; h <= (hours24 ? 23 : 12); ++h) {
        out.Append("<option value=");
        out.AppendInt(h);
        out.Append(h == hour ? " selected>" : ">");
        if (hours24)
            out.Append(CatalogTextOf(kFirstHourText + h));
        else
            out.AppendInt(h);
    }
    out.Append("</select>\r\n : ");
    request->Write(out);

    const CVornString minuteField = Suffixed(name, "-min");
    if (request->m_FormVariables.Get(minuteField, variable))
        minute = variable.ToInt();
    WritePartSelectStart(request, minuteField);
    out.Clear();
    CVornString number(CVornString::kUnlocked);
    // Minutes come in steps of five, and the step containing the minute is selected: 17 selects
    // 15, 59 selects 55, and 60 or more selects none.
    for (int m = 0; m <= 55; m += 5) {
        number.Format("%02d", m);
        out.Append("<option value=");
        out.Append(number);
        out.Append(m <= minute && minute < m + 5 ? " selected>" : ">");
        out.Append(number);
    }
    out.Append("</select>\r\n");
    request->Write(out);

    // A 24-hour box has no AM/PM select.
    if (hours24)
        return;
    const CVornString meridiemField = Suffixed(name, "-mer");
    request->m_FormVariables.Get(meridiemField, meridiem);
    WritePartSelectStart(request, meridiemField);
    out.Assign("<option value=\"AM\">AM<option value=\"PM\"");
    // PM is selected only for the text PM; anything else leaves AM, the first option, shown.
    if (meridiem.Equals("PM", 3))
        out.Append(" selected");
    out.Append(">PM</select>\r\n");
    request->Write(out);
}
