// The common page tags; see templates/common_tags.h.
#include "templates/common_tags.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "config/activity_log.h"
#include "config/config_store.h"
#include "core/host_address.h"
#include "core/message_catalog.h"
#include "core/pseudo_random.h"
#include "core/system_info.h"
#include "net/http_request.h"
#include "net/tcp_socket.h"
#include "templates/conditions.h"
#include "templates/event_time_tag.h"
#include "templates/form_overlay.h"
#include "templates/hidden_vars.h"
#include "templates/select_boxes.h"
#include "templates/tag_support.h"

namespace {

// The bar colour when the tag names none. A constant, so it needs no lock.
constexpr const char* kDefaultBarColor = "00007f";

// The separator of a multi-valued attribute.
constexpr char kValueSeparator = 0x1C;

// Activity record of a refused permission: class 3, event 16.
enum : int { kRecordClassWeb = 3, kRecordPermsRefused = 16, kRecordTextField = 100 };

// The names of the attributes other than the options, in the table's order.
std::vector<CVornString> ItemNames(CVornStringMap& attributes,
                                   std::initializer_list<const char*> options, int mode) {
    std::vector<CVornString> names;
    CVornString key(CVornString::kUnlocked);
    void* value = nullptr;
    for (bool more = attributes.First(key, &value); more; more = attributes.Next(key, &value)) {
        bool option = false;
        for (const char* name : options) option = option || key.Equals(name, mode);
        if (!option)
            names.emplace_back(key, CVornString::kUnlocked);
    }
    return names;
}

// Empty names become null, so the configuration store is passed null rather than an empty text for
// a missing object, client or user name.
const char* NameOrNull(CVornString& name) {
    return name.IsEmpty() ? nullptr : name.CStr();
}

// A null callback drops the message silently. The callers still return their stop or handled code
// either way.
void ShowError(CVornHTTPRequest* request, TemplateErrorCallback onError, const CVornString& text) {
    if (onError)
        onError(request, text);
}

// ---- Show tags

void ShowVar(CVornHTTPRequest* request, CVornStringMap& attributes) {
    const bool quotes = HasAttribute(attributes, "usequotes");
    const bool noEscape = HasAttribute(attributes, "noescape");
    const bool urlEscape = HasAttribute(attributes, "urlescape");
    CVornString out(CVornString::kUnlocked);
    // Each attribute that is not one of the three flags names a form variable to print. If both
    // urlescape and noescape are given, urlescape wins, and HTML escaping applies only when
    // neither is set.
    for (CVornString& name : ItemNames(attributes, {"usequotes", "noescape", "urlescape"}, 1)) {
        CVornString value(CVornString::kUnlocked);
        request->m_FormVariables.Get(name, value);
        if (quotes)
            out.Append('"');
        if (urlEscape) {
            // Blanks become '+' for a query; the characters that could end
            // the attribute or open a tag are percent-encoded, which a URL
            // reads the same. '%' stays: the value may be encoded already.
            value.ReplaceChar(' ', '+');
            // Example: the value a b"c with urlescape becomes a+b%22c.
            value.ReplaceCharWithText('"', "%22");
            value.ReplaceCharWithText('\'', "%27");
            value.ReplaceCharWithText('<', "%3C");
            value.ReplaceCharWithText('>', "%3E");
            out.Append(value);
        } else if (noEscape) {
            out.Append(value);
        } else {
            AppendHtml(out, value);
        }
        if (quotes)
            out.Append('"');
    }
    // The whole output goes out in one Write after the loop, so nothing is written when every name
    // was a flag.
    request->Write(out);
}

// Where ShowAttr and its kin read a value.
enum class AttrSource { kObject, kEventChain, kSetting };

void ShowValues(CVornHTTPRequest* request, CVornStringMap& attributes, const CVornString& user,
                AttrSource source, bool linePerValue, const CFormOverlay* typed = nullptr) {
    const bool quotes = HasAttribute(attributes, "usequotes");
    // The object's type is the first character of the objtype form variable. SelectSysObj,
    // SelectAdminObj and SetVar earlier in the page can set objtype and objname.
    const char type = FormVariable(request, "objtype").CharAt(0);
    CVornString objectName = FormVariable(request, "objname");
    const CVornString eventId = FormVariable(request, "Event");
    CVornString client(CVornString::kUnlocked);
    CVornString userName(user, CVornString::kUnlocked);
    // Only setting lookups are keyed by the client address, so the address is fetched only for
    // them.
    if (source == AttrSource::kSetting)
        request->GetClientAddress(client);

    CVornString out(CVornString::kUnlocked);
    for (CVornString& name : ItemNames(attributes, {"usequotes"}, 1)) {
        CVornString value(CVornString::kUnlocked);
        // What the browser sent goes back as it came: a text area's lines
        // are already lines.
        const bool asTyped =
            source == AttrSource::kObject && typed != nullptr && typed->GetValue(name, value);
        switch (source) {
            case AttrSource::kObject:
                if (!asTyped)
                    CVornConfigStore::GetObjectSetting(type, NameOrNull(objectName), name.CStr(),
                                                       value);
                break;
            case AttrSource::kEventChain:
                // A nonzero answer means the event's own attribute was not found. The value is
                // cleared before falling back to the system object 'S' with the default event, so
                // nothing from the failed lookup is mixed in.
                if (CVornConfigStore::GetEventAttribute(type, NameOrNull(objectName), name.CStr(),
                                                        eventId, value) != 0) {
                    value.Clear();
                    CVornConfigStore::GetEventAttribute(
                        'S', nullptr, name.CStr(),
                        CVornString(kDefaultEventId, CVornString::kUnlocked), value);
                }
                break;
            case AttrSource::kSetting:
                CVornConfigStore::GetSetting(NameOrNull(client), NameOrNull(userName), name.CStr(),
                                             value);
                break;
        }
        if (quotes)
            out.Append('"');
        // Typed overlay values were already split into lines by the browser, so they are escaped
        // whole even under a SepToCRLF tag.
        if (!linePerValue || asTyped) {
            AppendHtml(out, value);
        } else {
            CVornString rest(value, CVornString::kUnlocked);
            CVornString piece(CVornString::kUnlocked);
            CVornString after(CVornString::kUnlocked);
            // Each separator ends one line. SplitAt puts the text before the separator in piece
            // and the text after it in after, and Swap moves the remainder into rest for the next
            // round. Example: a separator b becomes a CRLF b CRLF; an empty value gives a single
            // CRLF.
            while (rest.SplitAt(kValueSeparator, piece, after)) {
                AppendHtml(out, piece);
                out.Append("\r\n");
                rest.Swap(after);
            }
            AppendHtml(out, rest);
            out.Append("\r\n");
        }
        if (quotes)
            out.Append('"');
    }
    request->Write(out);
}

// ---- A refused form shown again

void FormError(CVornHTTPRequest* request, const CFormOverlay* typed) {
    // Without an overlay there is no refused form, so the tag writes nothing.
    if (typed == nullptr)
        return;
    CProductMessageCatalog catalog;
    CVornString out("<div class=\"refusal\" role=\"alert\"><p class=\"refusal-title\">",
                    CVornString::kUnlocked);
    // A title missing from the catalog leaves the paragraph empty, but the box is still written.
    if (const char* title = catalog.GetText(kMsgFormNotSaved))
        out.Append(title);
    out.Append("</p>\r\n<p>");
    out.Append(typed->ErrorText());  // HTML, escaped by the command
    out.Append("</p></div>\r\n");
    request->Write(out);
}

void MarkRefused(CVornHTTPRequest* request, CVornStringMap& attributes,
                 const CFormOverlay* typed) {
    // With no overlay, no field is marked.
    if (typed == nullptr)
        return;
    const bool label = HasAttribute(attributes, "label");
    for (CVornString& field : ItemNames(attributes, {"label"}, 1)) {
        // The attribute is written once, for the first listed field the overlay refused. The
        // return keeps a second refused field from adding a duplicate class attribute. With label
        // present the element is a label, so aria-invalid is left out.
        if (!typed->IsRefused(field))
            continue;
        request->Write(label ? " class=\"refused\"" : " class=\"refused\" aria-invalid=\"true\"");
        return;
    }
}

void ShowObjType(CVornHTTPRequest* request) {
    // An unknown type character gives a null name, and the tag then writes nothing.
    const char* text = ObjectTypeName(FormVariable(request, "objtype").CharAt(0));
    if (text)
        request->Write(text);
}

// ---- Hidden inputs

void PlaceHiddenVars(CVornHTTPRequest* request) {
    const int prefixLength = static_cast<int>(strlen(kHiddenVarPrefix));
    CVornString out(CVornString::kUnlocked);
    CVornString key(CVornString::kUnlocked);
    void* value = nullptr;
    for (bool more = request->m_FormVariables.First(key, &value); more;
         more = request->m_FormVariables.Next(key, &value)) {
        // Only keys carrying the hidden-variable prefix (compared in mode 2) and having a value
        // are written. Map values are CVornString pointers, so the cast is needed.
        if (!key.StartsWith(kHiddenVarPrefix, 2) || !value)
            continue;
        CVornString name(key, CVornString::kUnlocked);
        // The prefix is stripped by keeping the rightmost characters. Example: a prefix of 4
        // characters and a key of 9 leave the last 5 as the input's name.
        name.KeepRight(name.Length() - prefixLength);
        out.Append("<input type=hidden name=\"");
        AppendHtml(out, name);
        out.Append("\" value=\"");
        AppendHtml(out, *static_cast<CVornString*>(value));
        out.Append("\">\r\n");
    }
    request->Write(out);
}

void PlaceVars(CVornHTTPRequest* request, CVornStringMap& attributes) {
    const CVornString prefix = AttributeValue(attributes, "starts");
    CVornString out(CVornString::kUnlocked);
    CVornString key(CVornString::kUnlocked);
    void* value = nullptr;
    for (bool more = request->m_FormVariables.First(key, &value); more;
         more = request->m_FormVariables.Next(key, &value)) {
        // The key must be strictly longer than the starts prefix, so a variable named exactly the
        // prefix is skipped. Unlike PlaceHiddenVars, the key is written whole, prefix included.
        if (key.Length() <= prefix.Length() || !key.StartsWith(prefix, 3) || !value)
            continue;
        out.Append("<input type=hidden name=\"");
        AppendHtml(out, key);
        out.Append("\" value=\"");
        AppendHtml(out, *static_cast<CVornString*>(value));
        out.Append("\">\r\n");
    }
    request->Write(out);
}

// ---- Request and machine

void RequestedHost(CVornHTTPRequest* request) {
    CVornString host(CVornString::kUnlocked);
    CVornHostAddress local;
    // The local address is used both as the host fallback and for the port, so a request without a
    // connection gets neither.
    const bool haveLocal = request->m_Connection && request->m_Connection->GetLocalAddress(local);
    // The browser's Host header is preferred; the local address stands in only when the header is
    // absent.
    if (!request->GetHeader("Host", host) && haveLocal)
        local.GetAddressString(host);
    // A host without a colon gets the local port. Example: Host intranet on local port 8080 is
    // written as intranet:8080. A host that already contains a colon is left as it is.
    if (host.Find(':') < 0 && haveLocal) {
        host.Append(':');
        host.AppendInt(local.GetPort());
    }
    WriteHtml(request, host);
}

void BlueBar(CVornHTTPRequest* request, CVornStringMap& attributes) {
    CVornString color(kDefaultBarColor, CVornString::kUnlocked);
    CVornString size("1", CVornString::kUnlocked);
    CVornString given(CVornString::kUnlocked);
    if (attributes.Get("size", given))
        size.Assign(given.ToInt() < 1 ? "1" : given.CStr());
    if (attributes.Get("color", given))
        color = given;
    CVornString agent(CVornString::kUnlocked);
    const bool oldBrowser =
        request->GetHeader("User-Agent", agent) && agent.StartsWith("Mozilla/2.02", 2);
    CVornString out(CVornString::kUnlocked);
    // Agents starting with Mozilla/2.02 get a white cell with black text, and the color attribute
    // is ignored for them. The cell and font tags are left open.
    if (oldBrowser) {
        out.Append("<td bgcolor=\"#ffffff\" colspan=\"");
    } else {
        out.Append("<td bgcolor=\"#");
        out.Append(color);
        out.Append("\" colspan=\"");
    }
    out.Append(size);
    out.Append("\" height=\"20\"><spacer type=\"horizontal\" size=\"5\">");
    out.Append(oldBrowser ? "<font size=\"-1\" color=\"#000000\" face=\"MS Sans Serif\">"
                          : "<font size=\"-1\" color=\"#ffffff\" face=\"MS Sans Serif\">");
    request->Write(out);
}

// ---- Setting form variables

void SetVar(CVornHTTPRequest* request, CVornStringMap& attributes, const CVornString& user) {
    CVornString key(CVornString::kUnlocked);
    void* value = nullptr;
    // Each attribute becomes a form variable that later tags on the page read. An attribute
    // without a value sets an empty variable, and the literal $$user (compared in mode 3) is
    // replaced by the current user's name.
    for (bool more = attributes.First(key, &value); more; more = attributes.Next(key, &value)) {
        CVornString text(CVornString::kUnlocked);
        if (value)
            text = *static_cast<CVornString*>(value);
        if (text.Equals("$$user", 3))
            text = user;
        request->m_FormVariables.Set(key, text);
    }
}

void SelectObject(CVornHTTPRequest* request, const char* type, const char* name) {
    // These are the two form variables ShowValues and ShowObjType read to choose the object.
    request->m_FormVariables.Set("objtype", CVornString(type, CVornString::kUnlocked));
    request->m_FormVariables.Set("objname", CVornString(name, CVornString::kUnlocked));
}

}  // namespace

int RequiredPerms(CVornHTTPRequest* request, CVornStringMap& attributes,
                  const CVornString& userPerms, const CVornString& user,
                  TemplateErrorCallback onError) {
    // Each attribute except message names a required permission, compared in mode 0 rather than
    // the mode 1 of the show tags. The first one the user lacks logs an activity record and stops
    // the page; later names are not checked.
    for (CVornString& required : ItemNames(attributes, {"message"}, 0)) {
        if (MatchPerms(required, userPerms))
            continue;
        CVornString client(CVornString::kUnlocked);
        request->GetClientAddress(client);
        CVornString userName(user, CVornString::kUnlocked);
        CVornStringMap record;
        ActivityRecordStart(record, kRecordClassWeb, kRecordPermsRefused, 0, userName.CStr(),
                            client.CStr());
        // The record's text is the catalog message, a separator, and the page's what form
        // variable, so the log shows which page was refused.
        CVornString text(GetCatalogText(kMsgTemplatePermsRefused), CVornString::kUnlocked);
        text.Append(" -- ");
        text.Append(FormVariable(request, "what"));
        ActivityRecordSetString(record, kRecordTextField, text);
        ActivityLogWrite(record);

        CVornString message = AttributeValue(attributes, "message");
        // The message goes to the error callback with a line end added. The callback may be null,
        // in which case only the stop code remains.
        message.Append("\r\n");
        ShowError(request, onError, message);
        return kTagStopPage;
    }
    return kTagHandled;
}

bool RequiredVar(CVornHTTPRequest* request, CVornStringMap& attributes,
                 TemplateErrorCallback onError) {
    CVornString variable(CVornString::kUnlocked);
    // A tag without a var attribute checks nothing and lets the page go on.
    if (!attributes.Get("var", variable))
        return false;
    if (!FormVariable(request, variable.CStr()).IsEmpty())
        return false;
    // Only an empty variable reports the message. The true answer is turned into a page stop by
    // DispatchCommonTag.
    ShowError(request, onError, AttributeValue(attributes, "message"));
    return true;
}

int DispatchCommonTag(CVornHTTPRequest* request, const CVornString& name,
                      CVornStringMap& attributes, const CVornString& userPerms,
                      const CVornString& user, TemplateErrorCallback onError,
                      const CFormOverlay* overlay) {
    // Tag names are compared in mode 0. Only ParseEventTime, RequiredPerms and RequiredVar can
    // answer anything other than handled or not-mine.
    auto is = [&](const char* tag) { return name.Equals(tag, 0); };
    if (is("BlueBar")) {
        BlueBar(request, attributes);
    } else if (is("DateBox")) {
        DateBox(request, attributes);
    } else if (is("FormError")) {
        FormError(request, overlay);
    } else if (is("Hostname")) {
        CVornString host(CVornString::kUnlocked);
        SysInfoGetFqdn(host);
        WriteHtml(request, host);
    } else if (is("MarkRefused")) {
        MarkRefused(request, attributes, overlay);
    } else if (is("ObjBox")) {
        ObjBox(request, attributes, user, overlay);
    } else if (is("ParseEventTime")) {
        return ParseEventTime(request, attributes, onError);
    } else if (is("PlaceHiddenVars")) {
        PlaceHiddenVars(request);
    } else if (is("PlaceVars")) {
        PlaceVars(request, attributes);
    } else if (is("Rand")) {
        CVornString number(CVornString::kUnlocked);
        // The tag writes the pseudo-random number as decimal text.
        number.AssignInt(PseudoRandom());
        request->Write(number);
    } else if (is("RequestedHost")) {
        RequestedHost(request);
    } else if (is("RequiredPerms")) {
        return RequiredPerms(request, attributes, userPerms, user, onError);
    } else if (is("RequiredVar")) {
        return RequiredVar(request, attributes, onError) ? kTagStopPage : kTagHandled;
    } else if (is("SelectSysObj")) {
        // The system object is selected with an empty name, and the administrator object with
        // kAdminAccountName. Either choice replaces objtype and objname for the rest of the page.
        SelectObject(request, "S", "");
    } else if (is("SelectAdminObj")) {
        SelectObject(request, "U", kAdminAccountName);
    } else if (is("SetVar")) {
        SetVar(request, attributes, user);
    } else if (is("ShowAttr")) {
        ShowValues(request, attributes, user, AttrSource::kObject, false, overlay);
    } else if (is("ShowAttrSepToCRLF")) {
        ShowValues(request, attributes, user, AttrSource::kObject, true, overlay);
    } else if (is("ShowAttrEventChain")) {
        ShowValues(request, attributes, user, AttrSource::kEventChain, false);
    } else if (is("ShowAttrEventChainSepToCRLF")) {
        ShowValues(request, attributes, user, AttrSource::kEventChain, true);
    } else if (is("ShowObjType")) {
        ShowObjType(request);
    } else if (is("ShowSetting")) {
        ShowValues(request, attributes, user, AttrSource::kSetting, false);
    } else if (is("ShowUser")) {
        WriteHtml(request, user);
    } else if (is("ShowVar")) {
        ShowVar(request, attributes);
    } else if (is("SystemUserBox")) {
        SystemUserBox(request, attributes);
    } else if (is("TBox")) {
        TBox(request, attributes);
    } else if (is("TimeBox")) {
        TimeBox(request, attributes);
    } else {
        // Unknown names answer kTagNotMine rather than an error, so the caller can offer the tag
        // to other tag sets.
        return kTagNotMine;
    }
    return kTagHandled;
}
