// The web-mail pages' views of the mail store (see webmail_listings.h).
#include "webadmin/webmail_listings.h"

#include <limits.h>

#include "config/config_store.h"
#include "core/message_catalog.h"
#include "core/splitter.h"
#include "core/vorn_list.h"
#include "gateway/mail_users.h"
#include "gateway/mailbox.h"
#include "gateway/mailbox_set.h"
#include "net/http_request.h"
#include "templates/tag_support.h"
#include "webadmin/web_pages.h"
#include "webadmin/webmail_support.h"

namespace {

// Status icons of the message flag bits, in the order they are shown.
struct StatusIcon {
    int m_Bit;
    const char* m_Image;
};
constexpr StatusIcon kStatusIcons[] = {
    {1, "stat_unread.gif"},  {4, "stat_reply.gif"},  {8, "stat_forward.gif"},
    {16, "stat_edit.gif"},   {32, "stat_attach.gif"}, {64, "approv.gif"},
    {128, "approved.gif"},   {256, "bounced.gif"},
};

// Appends nothing when the catalogue has no text for the number, so a missing text leaves an empty
// cell or label instead of failing.
void AppendCatalog(CVornString& out, int number) {
    if (const char* text = GetCatalogText(number))
        out.Append(text);
}

// Totals are summed as long long, but AppendInt takes an int, so larger values are clamped. For
// example, 3000000000 prints as 2147483647. Values below INT_MIN are not clamped.
void AppendNumber(CVornString& out, long long value) {
    if (value > INT_MAX)
        value = INT_MAX;
    out.AppendInt(static_cast<int>(value));
}

// The first message of a page of count visible messages: "FirstMessage",
// at least 1, and 1 when it lies past the last message.
int FirstMessageOf(CVornHTTPRequest* request, int count) {
    // ToLong of a missing or non-numeric variable is taken as below 1. For count 25, "30" gives 1
    // and "7" gives 7. With count 0, every value gives 1.
    const long first = FormVariable(request, "FirstMessage").ToLong();
    return first < 1 || first > count ? 1 : static_cast<int>(first);
}

// A page holds kMessagesPerPage messages; when fewer remain after first, the page ends at count.
// With count 0 and first 1, the difference is -1, so the result is 0 and callers show no rows.
int LastMessageOf(int first, int count) {
    return count - first < kMessagesPerPage - 1 ? count : first + kMessagesPerPage - 1;
}

// One row of the mailbox table.
void AppendMailboxRow(CVornString& out, const CVornString& name, bool special, int messages,
                      int unread, long bytes) {
    // The name goes into the link through AppendLinkValue and into the visible text through
    // AppendHtml; special mailboxes are shown in bold.
    out.Append("<tr><td bgcolor=\"99CCCC\">");
    out.Append(kWebMailFont);
    out.Append("<a href=\"/Display?what=view_mailbox_u_l.mhtml&Mailbox=");
    AppendLinkValue(out, name);
    out.Append("\">");
    if (special)
        out.Append("<B>");
    AppendHtml(out, name);
    if (special)
        out.Append("</B>");
    out.Append("</a></font></td>");
    const char* cell = "<td align=\"right\" bgcolor=\"99CCCC\"><font size=\"-1\" face=\"Arial,Geneva\">";
    out.Append(cell);
    AppendNumber(out, unread);
    out.Append("</font></td>");
    out.Append(cell);
    AppendNumber(out, messages);
    out.Append("</font></td>");
    out.Append(cell);
    AppendSizeText(out, bytes, true);
    out.Append("</font></td></tr>\r\n");
}

// The correspondent of a message: its first word, then every further word
// that is no address (no "@", no comment), each without quotes and angle
// brackets and followed by a blank. Words are split at blanks and tabs
// outside quotes and parentheses.
void AppendCorrespondent(CVornString& out, const CVornString& text) {
    // A quoted display name stays one word. For "\"Jane Doe\" <jane@x>" the result is "Jane Doe "
    // because the second word contains '@'.
    CVornSplitter words;
    words.SplitQuoted(text, " \t", 0, false);
    CVornString word(CVornString::kUnlocked);
    for (int i = 0; words.GetAt(i, word); ++i) {
        // The first word is kept even when it is an address. For "jane@x (Jane)" only "jane@x " is
        // written, because "(Jane)" contains '('.
        if (i > 0 && (word.Contains('@') || word.Contains('(')))
            continue;
        // Quotes and angle brackets are stripped before HTML escaping. Each kept word is followed
        // by a blank, so the text ends with one.
        word.RemoveChar('"');
        word.RemoveChar('<');
        word.RemoveChar('>');
        AppendHtml(out, word);
        out.Append(' ');
    }
}

// The reference "<number>-<uid>" of a message.
CVornString ReferenceOf(int number, const CVornString& uid) {
    // Message number 12 with uid "abc" gives "12-abc". MessageNumberFromId splits this back at the
    // first '-'.
    CVornString reference(CVornString::kUnlocked);
    reference.AppendInt(number);
    reference.Append('-');
    reference.Append(uid);
    return reference;
}

// One row of a mailbox page.
void AppendMessageRow(CVornString& out, const CVornString& mailbox, const CVornString& images,
                      int number, bool anchor, int flags, const CVornString& correspondent,
                      const CVornString& date, long length, const CVornString& subject,
                      const CVornString& uid) {
    const CVornString reference = ReferenceOf(number, uid);
    out.Append("<tr>");
    // MessageTable sets anchor only on the row whose number equals "LastMessageSeen", so the page
    // can jump to it.
    if (anchor)
        out.Append("<a name=HERE></a>");
    out.Append("<td align=\"center\" bgcolor=\"99CCCC\"><input type=\"checkbox\" name=\"Message\" "
               "value=\"");
    AppendHtml(out, reference);
    out.Append("\"> ");
    out.AppendInt(number);
    out.Append("</td>\r\n");

    out.Append("<td align=\"center\" bgcolor=\"99CCCC\">");
    // One icon is written for each set bit in kStatusIcons order. When no listed bit is set, a
    // non-breaking space keeps the cell from being empty.
    bool any = false;
    for (const StatusIcon& icon : kStatusIcons) {
        if ((flags & icon.m_Bit) == 0)
            continue;
        any = true;
        out.Append("<img src=\"/images/");
        out.Append(images);
        out.Append('/');
        out.Append(icon.m_Image);
        out.Append("\"> ");
    }
    if (!any)
        out.Append("&nbsp;");
    out.Append("</td>\r\n");

    out.Append("<td align=\"left\" bgcolor=\"99CCCC\">");
    out.Append(kWebMailFont);
    AppendCorrespondent(out, correspondent);
    out.Append("</font></td>\r\n");

    out.Append("<td align=\"left\" bgcolor=\"99CCCC\">");
    out.Append(kWebMailFont);
    AppendHtml(out, date);
    out.Append("</font></td>\r\n");

    out.Append("<td align=\"right\" bgcolor=\"99CCCC\">");
    out.Append(kWebMailFont);
    AppendSizeText(out, length, false);
    out.Append("</font></td>\r\n");

    out.Append("<td align=\"left\" bgcolor=\"99CCCC\">");
    out.Append(kWebMailFont);
    out.Append("<a href=\"");
    // A message in the Drafts mailbox links to the compose page; a message in any other mailbox
    // links to the message view. Both links carry the same Message and Mailbox values.
    out.Append(mailbox.Equals("Drafts", 1) ? "/GoToCompose?"
                                            : "/Display?what=view_message_u_l.mhtml&");
    out.Append("Message=");
    AppendLinkValue(out, reference);
    out.Append("&Mailbox=");
    AppendLinkValue(out, mailbox);
    out.Append("\">");
    // An empty subject shows the catalogue's no-subject text, so the link always has something to
    // click.
    if (subject.IsEmpty())
        AppendCatalog(out, kMsgWebMailNoSubject);
    else
        AppendHtml(out, subject);
    out.Append("</a></font></td>\r\n</tr>\r\n");
}

}  // namespace

// Builds the whole table in one string and writes it once at the end. The rows are the special
// mailboxes, then the user's other mailboxes, then a total row and an optional quota row.
void MailBoxTable(CVornHTTPRequest* request, const CVornString& user) {
    CVornString userText(user, CVornString::kUnlocked);
    CVornString out(CVornString::kUnlocked);
    out.Append("<table width=\"90%\" bgcolor=\"99CCCC\" border=\"1\" ");
    out.Append("cellpadding=\"3\" cellspacing=\"0\">\r\n<tr>\r\n");
    out.Append("<th bgcolor=\"99CCCC\">");
    AppendCatalog(out, kMsgWebMailMailbox);
    out.Append("</th>\r\n<th bgcolor=\"99CCCC\">");
    AppendCatalog(out, kMsgWebMailUnread);
    out.Append("</th><th bgcolor=\"99CCCC\">");
    AppendCatalog(out, kMsgWebMailTotal);
    out.Append("</th><th bgcolor=\"99CCCC\">");
    AppendCatalog(out, kMsgWebMailSize);
    out.Append("</th></tr>\r\n");

    // The totals are long long so that adding many int counts cannot overflow; AppendNumber clamps
    // them when printed.
    long long totalMessages = 0;
    long long totalUnread = 0;
    long long totalBytes = 0;
    // Each row reads its counts, adds them to the running totals and appends its row. The counts
    // start at 0 and the look-up's result is not checked.
    auto row = [&](const CVornString& name, bool special) {
        int messages = 0;
        int unread = 0;
        long bytes = 0;
        (void)GetMailboxCounts(userText.CStr(), CVornString(name, CVornString::kUnlocked).CStr(),
                               messages, unread, bytes);
        totalMessages += messages;
        totalUnread += unread;
        totalBytes += bytes;
        AppendMailboxRow(out, name, special, messages, unread, bytes);
    };
    // Special mailboxes always come first, in kSpecialMailboxes order and in bold, whether or not
    // the listing below succeeds.
    for (const char* special : kSpecialMailboxes)
        row(CVornString(special, CVornString::kUnlocked), true);
    CVornSortedList<MailboxSetEntry> mailboxes(&CompareMailboxNames);
    // When the listing fails, only the special rows and the totals are shown. Special names are
    // skipped here so that no mailbox appears twice.
    if (ListMailboxes(userText.CStr(), mailboxes) == 0) {
        const int count = mailboxes.m_List.m_Count;
        for (int i = 0; i < count; ++i) {
            const MailboxSetEntry* entry = mailboxes.m_List.GetAt(i);
            CVornString name(entry->m_Name, CVornString::kUnlocked);
            if (!IsSpecialMailbox(name.CStr()))
                row(name, false);
        }
    }

    const char* cell = "<td align=\"right\" bgcolor=\"99CCCC\"><font size=\"-1\" face=\"Arial,Geneva\">";
    out.Append("<tr><td bgcolor=\"99CCCC\">");
    out.Append(kWebMailFont);
    out.Append("<B>");
    AppendCatalog(out, kMsgWebMailTotal);
    out.Append("</B></font></td>");
    out.Append(cell);
    AppendNumber(out, totalUnread);
    out.Append("</font></td>");
    out.Append(cell);
    AppendNumber(out, totalMessages);
    out.Append("</font></td>");
    out.Append(cell);
    AppendSizeText(out, totalBytes, true);
    out.Append("</font></td></tr>\r\n");

    CVornString quota(CVornString::kUnlocked);
    // The quota row appears only when the setting is found and parses as a number above 0.
    if (CVornConfigStore::GetSetting(nullptr, userText.CStr(), "MailQuota", quota) == 0 &&
        quota.ToLong() > 0) {
        long kilobytes = quota.ToLong();
        // The setting is clamped before it is multiplied, so the product cannot overflow. For
        // example, 2048 prints as "2097152k".
        kilobytes = kilobytes > LONG_MAX / 1024 ? LONG_MAX : kilobytes * 1024;
        out.Append("<tr><td bgcolor=\"99CCCC\">");
        out.Append(kWebMailFont);
        AppendCatalog(out, kMsgWebMailQuota);
        out.Append("</font></td><td bgcolor=\"99CCCC\">&nbsp;</td><td bgcolor=\"99CCCC\">&nbsp;</td>");
        out.Append(cell);
        CVornString number(CVornString::kUnlocked);
        number.AssignLong(kilobytes);
        out.Append(number);
        out.Append("k</font></td></tr>\r\n");
    }
    out.Append("</table>\r\n");
    request->Write(out);
}

// Writes one row per message of the current page straight to the response. It writes nothing when
// the mailbox named by the "Mailbox" variable cannot be lent.
void MessageTable(CVornHTTPRequest* request, const CVornString& user) {
    const CVornString name = FormVariable(request, "Mailbox");
    LentMailbox lent(user, name);
    CMailbox* mailbox = lent.Get();
    if (mailbox == nullptr)
        return;

    int count = 0;
    int unread = 0;
    long bytes = 0;
    // If the counts cannot be read, count is 0, which gives first 1 and last 0, so the loop below
    // shows no rows.
    if (mailbox->GetVisibleCounts(count, unread, bytes) != 0)
        count = 0;
    const int first = FirstMessageOf(request, count);
    const int last = LastMessageOf(first, count);
    const long seen = FormVariable(request, "LastMessageSeen").ToLong();
    const CVornString images = PageLanguageFolder();
    // Sent and Drafts show each message's recipient; every other mailbox shows its sender.
    // SetSortBy sets "ShowWho" by the same test.
    const bool byRecipient = IsSentOrDrafts(name);

    CVornString flagsText(CVornString::kUnlocked);
    CVornString from(CVornString::kUnlocked);
    CVornString sender(CVornString::kUnlocked);
    CVornString to(CVornString::kUnlocked);
    CVornString date(CVornString::kUnlocked);
    CVornString subject(CVornString::kUnlocked);
    CVornString uid(CVornString::kUnlocked);
    CVornString row(CVornString::kUnlocked);
    for (int number = first; number <= last; ++number) {
        int flags = 0;
        long length = 0;
        // A message whose entry cannot be read is left out, and its number is skipped on the page.
        if (mailbox->GetEntry(number, flags, from, sender, to, date, length, subject, uid) != 0)
            continue;
        // The row buffer is reused, and each row is written as soon as it is built.
        row.Clear();
        AppendMessageRow(row, name, images, number, number == seen, flags,
                         byRecipient ? to : from, date, length, subject, uid);
        request->Write(row);
    }
    lent.Close();
}

// The mailbox is lent only inside the inner block; it is closed before the summary text is built.
void TOCInfo(CVornHTTPRequest* request, const CVornString& user) {
    const CVornString name = FormVariable(request, "Mailbox");
    int visible = 0;
    int total = 0;
    {
        LentMailbox lent(user, name);
        CMailbox* mailbox = lent.Get();
        if (mailbox == nullptr)
            return;
        int unread = 0;
        long bytes = 0;
        if (mailbox->GetVisibleCounts(visible, unread, bytes) != 0)
            visible = 0;
        if (mailbox->GetCounts(total, unread, bytes) != 0)
            total = 0;
        lent.Close();
    }
    // Messages counted in total but not in visible are reported as unavailable.
    const int unavailable = total > visible ? total - visible : 0;
    int first = FirstMessageOf(request, visible);
    const int last = LastMessageOf(first, visible);
    // For an empty visible range the text reads "0 - 0", not "1 - 0". For example, visible 0 and
    // total 3 give "0 - 0 of 3 (3 unavailable)".
    if (last == 0)
        first = 0;

    CVornString out("<B>", CVornString::kUnlocked);
    AppendCatalog(out, kMsgWebMailUser);
    out.Append(": </B>");
    AppendHtml(out, user);
    out.Append("&nbsp;&nbsp;&nbsp;<B>");
    AppendCatalog(out, kMsgWebMailMailbox);
    out.Append(": </B>");
    AppendHtml(out, name);
    out.Append("&nbsp;&nbsp;&nbsp;<B>");
    AppendCatalog(out, kMsgWebMailMessages);
    out.Append(": </B>");
    CVornString range(CVornString::kUnlocked);
    // first and last count visible messages, but the "of" figure is the total including
    // unavailable ones.
    range.Format("%d - %d of %d", first, last, total);
    out.Append(range);
    if (unavailable != 0) {
        range.Format(" (%d unavailable)", unavailable);
        out.Append(range);
    }
    request->Write(out);
}

// Stores the mailbox's sort order (0 when it cannot be lent) and the column to show in the
// request's form variables "SortBy" and "ShowWho".
void SetSortBy(CVornHTTPRequest* request, const CVornString& user) {
    const CVornString name = FormVariable(request, "Mailbox");
    int order = 0;
    {
        LentMailbox lent(user, name);
        if (lent.Get() != nullptr)
            order = lent.Get()->GetSortOrder();
        lent.Close();
    }
    CVornString text(CVornString::kUnlocked);
    text.AssignInt(order);
    request->m_FormVariables.Set("SortBy", text);
    request->m_FormVariables.Set("ShowWho",
                                 CVornString(IsSentOrDrafts(name) ? "TO" : "FROM",
                                             CVornString::kUnlocked));
}

// Resolves a "number-uid" reference to a message number, or 0 when none is found. Text without '-'
// is taken whole as the number, with an empty uid.
int MessageNumberFromId(CMailbox* mailbox, const CVornString& reference) {
    if (mailbox == nullptr)
        return 0;
    CVornString numberText(CVornString::kUnlocked);
    CVornString uid(CVornString::kUnlocked);
    if (!reference.SplitAt('-', numberText, uid))
        numberText.Assign(reference);
    const long number = numberText.ToLong();
    // Numbers below 1 or above INT_MAX give 0; ShowMessage treats any result below 1 as no
    // message.
    if (number <= 0 || number > INT_MAX)
        return 0;
    long length = 0;
    CVornString stored(CVornString::kUnlocked);
    // The number is trusted only when the message stored there has the same uid. Otherwise the uid
    // is looked up, so "12-abc" still resolves after message 12 has moved.
    if (mailbox->GetSizeAndUid(static_cast<int>(number), length, stored) == 0 &&
        stored.Equals(uid, 1))
        return static_cast<int>(number);
    return mailbox->FindByUid(CVornString(uid, CVornString::kUnlocked).CStr());
}
