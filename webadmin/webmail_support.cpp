// Helpers of the web-mail page tags (see webmail_support.h).
#include "webadmin/webmail_support.h"

#include "core/message_catalog.h"
#include "gateway/mail_users.h"
#include "webadmin/web_pages.h"

void AppendLinkValue(CVornString& out, const CVornString& text) {
    static const char kHex[] = "0123456789ABCDEF";
    // The copy's bytes are read through Data() for Length() bytes, so every byte is encoded,
    // including any zero byte.
    CVornString copy(text, CVornString::kUnlocked);
    const int n = copy.Length();
    const char* bytes = copy.Data();
    for (int i = 0; i < n; ++i) {
        // Taking the byte as unsigned keeps c >> 4 and c & 0x0F within 0..15 for bytes above 127,
        // so the byte 0xE9 is written as "%E9".
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == ' ') {
            out.Append('+');
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '_' || c == '~') {
            out.Append(static_cast<char>(c));
        } else {
            out.Append('%');
            out.Append(kHex[c >> 4]);
            out.Append(kHex[c & 0x0F]);
        }
    }
}

void AppendSizeText(CVornString& out, long long bytes, bool zeroIsZero) {
    // Sizes are truncated to whole kilobytes: 1536 gives "1k" and 2047 gives "1k". 0 without
    // zeroIsZero takes the next branch and gives "&lt;1k".
    if (bytes == 0 && zeroIsZero) {
        out.Append("0");
    } else if (bytes < 1024) {
        out.Append("&lt;1");
    } else {
        CVornString number(CVornString::kUnlocked);
        number.AssignLong(static_cast<long>(bytes / 1024));
        out.Append(number);
    }
    out.Append('k');
}

bool IsSentOrDrafts(const CVornString& mailbox) {
    return mailbox.Equals("Drafts", 0) || mailbox.Equals("Sent-Mail", 0);
}

LentMailbox::LentMailbox(const CVornString& user, const CVornString& mailbox) {
    m_User.Assign(user);
    m_Name.Assign(mailbox);
    // With an empty name nothing is opened and m_Mailbox stays null. Get then returns null and
    // Close does nothing.
    if (!m_Name.IsEmpty())
        m_Mailbox = OpenMailbox(m_User.CStr(), m_Name.CStr(), 0);
}

LentMailbox::~LentMailbox() {
    // The destructor may run while an exception is already unwinding, so a failure of the close is
    // swallowed here.
    try {
        Close();
    } catch (...) {
    }
}

void LentMailbox::Close() {
    if (m_Mailbox == nullptr)
        return;
    // The pointer is cleared before CloseMailbox. If that call throws, the destructor's later
    // Close finds nothing held and does not give the mailbox back a second time.
    m_Mailbox = nullptr;
    CloseMailbox(m_User.CStr(), m_Name.CStr());
}
