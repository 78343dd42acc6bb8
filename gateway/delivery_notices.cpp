// Delivery notices: the notice step that ends every delivery pass.
//
//   CDeliveryNotices::SendNotices      records, auto-lock reports and notices
//                                      for the settled recipients; closes them
//   CDeliveryNotices::newNotice        a new notice with its header lines
//   CDeliveryNotices::addNoticeSection the recipient section
//   CDeliveryNotices::addNoticeText    the closing line and the original
//   CDeliveryNotices::queueNotice      finish the notice and queue it on "fastq"
//
// Bad input: a null message gives 0; null texts count as empty. Texts from
// outside never break a notice's header: CR and LF are removed from every
// header value and from the notice's recipient address.
#include "gateway/delivery_notices.h"

#include <strings.h>

#include <algorithm>
#include <utility>

#include "config/config_store.h"
#include "gateway/auto_lock.h"
#include "gateway/bounce_step.h"
#include "gateway/pipeline_records.h"
#include "gateway/queued_message.h"
#include "net/mail_address.h"

namespace {

// Catalogue texts of notices.
enum : int {
    // Each of these numbers is looked up through text(), so a number the catalogue lacks puts an
    // empty string into the notice rather than failing it.
    kMsgNoticeSubject = 396,
    kMsgFilterNoticeSubject = 397,
    kMsgNoticeTitle = 398,
    kMsgPolicyRefusal = 399,
    kMsgReturnedTo = 400,
    kMsgReturnedAddress = 401,
    kMsgDiscardedFor = 402,
    kMsgDelivered = 403,
    kMsgOriginalFollows = 404,
};

// Size of the array that readLevels fills. Index 6 is always read; indices 0 to 5 only when their
// client or user is known.
constexpr int kLevels = 7;
// SendNotices resets the first kSenderLevels entries to Level() once the message's notices-sent
// flag is set and the recipient is not a policy refusal.
constexpr int kSenderLevels = 4;  // levels 0 to 3: the sending side

std::string safe(const char* text) {
    return text ? text : "";
}

// For example, headerLine("Subject", "a\r\nb") gives "Subject: ab\r\n". A null value gives
// "Subject: \r\n".
std::string headerLine(const char* name, const char* value) {
    return std::string(name) + ": " + WithoutLineBreaks(value) + "\r\n";
}

// A status text for the notice body: CR or LF becomes a blank, then every
// pair of adjacent blanks a line break (breakDoubleSpaces), so every line
// ends in CR LF.
std::string noticeText(const std::string& text) {
    std::string out(text);
    // CR and LF become blanks first, so an embedded CR LF turns into two blanks that
    // breakDoubleSpaces makes one CR LF again. For example, "x\r\ny" gives "x  y" and then
    // "x\r\ny", while a lone LF in "x\ny" leaves "x y".
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    breakDoubleSpaces(out);
    return out;
}

// The routing form of a local address, or empty for one that does not parse
// or is remote (remote addresses have no user object).
std::string localUser(const char* text) {
    CVornMailAddress address;
    // Empty is returned for null or empty text, a parse failure, or HasNoBang() returning 0. An
    // empty result makes readLevels skip that user's two levels.
    if (text == nullptr || *text == '\0' || address.Set(text) != 0 || address.HasNoBang() == 0)
        return std::string();
    return safe(address.Get(CVornMailAddress::kFormRoute));
}

}  // namespace

// A null spoolDirectory or gatewayAddress is passed to the writer as an empty string; ownHost is
// passed unchanged.
CDeliveryNotices::CDeliveryNotices(CPipelineRecords& records, CMessageQueue& fastq,
                                   const char* spoolDirectory, const char* gatewayAddress,
                                   const char* ownHost, std::function<void()> wake)
    : m_Records(records),
      m_Writer(kNoticeMail, records, safe(spoolDirectory).c_str(), safe(gatewayAddress).c_str(),
               ownHost, &fastq, std::move(wake)) {}

const char* CDeliveryNotices::text(int number) {
    const char* found = m_Catalog.GetText(number);
    return found ? found : "";
}

// ---- The step

void CDeliveryNotices::readLevels(CQueuedMessage* message, const QueuedRecipient& recipient,
                                  Level levels[kLevels]) {
    std::string client = safe(message->GetSourceText());
    std::string sender = localUser(message->GetSender());
    std::string target = localUser(recipient.m_Address.c_str());
    // Null here, rather than an empty string, is what readLevels tests to skip levels 2 to 5.
    const char* senderUser = sender.empty() ? nullptr : sender.c_str();
    const char* targetUser = target.empty() ? nullptr : target.c_str();

    // Each look-up answers 0 when it found the setting.
    auto read = [&](Level& level, const std::function<int(const char*, CVornString&)>& get) {
        CVornString value(CVornString::kUnlocked);
        if (get("Notify", value) == 0)
            level.m_Value = value.ToInt();
        // Cleared so a missing "NotifyAddr" cannot leave the "Notify" text in value.
        value.Clear();
        if (get("NotifyAddr", value) == 0)
            level.m_Address = WithoutLineBreaks(value.CStr());
    };
    // The factories capture raw pointers into client, sender and target. Those strings live until
    // readLevels returns, which covers every call of the returned look-ups.
    auto object = [](char type, const char* name) {
        return [type, name](const char* setting, CVornString& out) {
            return CVornConfigStore::GetObjectSetting(type, name, setting, out);
        };
    };
    auto group = [](const char* clientName, const char* user) {
        return [clientName, user](const char* setting, CVornString& out) {
            return CVornConfigStore::GetGroupSetting(clientName, user, setting, out);
        };
    };
    if (!client.empty()) {
        read(levels[0], object('C', client.c_str()));
        read(levels[1], group(client.c_str(), nullptr));
    }
    if (senderUser) {
        read(levels[2], object('U', senderUser));
        read(levels[3], group(nullptr, senderUser));
    }
    if (targetUser) {
        read(levels[4], object('U', targetUser));
        read(levels[5], group(nullptr, targetUser));
    }
    // The system level is read for every recipient, even when no client or user is known.
    read(levels[6], [](const char* setting, CVornString& out) {
        return CVornConfigStore::GetSetting(nullptr, nullptr, setting, out);
    });
}

int CDeliveryNotices::SendNotices(CQueuedMessage* message) {
    // Zero here means "nothing pending", the same value as a fully settled message.
    if (message == nullptr || message->GetRecipients() == nullptr)
        return 0;
    std::string sender = safe(message->GetSender());
    std::string name = safe(message->GetName());
    int kind = message->GetKind();
    bool generated =
        kind == kMessageBounce || kind == kMessageNotice || kind == kMessageFilterNotice;

    // remaining counts recipients that are not closed. Each done recipient is subtracted again
    // once it is closed. For statuses done, failed and closed the result is 1.
    int remaining = 0;
    bool changed = false;
    for (QueuedRecipient* r = message->GetRecipients(); r; r = r->m_Next) {
        if (r->m_Status == kRecipientClosed)
            continue;
        ++remaining;
        // Set for any recipient that is not closed, so the envelope is rewritten even when only
        // pending or failed recipients exist.
        changed = true;
        if (r->m_Status != kRecipientDone)
            continue;

        // Records are written only for notify flags 1 (returned) and 2 (discarded).
        if (r->m_Notify == 1 || r->m_Notify == 2)
            m_Records.recordRecipientFinished(r->m_Notify, message, sender.c_str(),
                                              r->m_Address.c_str(), r->m_Reason,
                                              r->m_StatusText.c_str());
        bool policy = r->m_Reason == kReasonPolicy;
        if (policy) {
            m_Records.recordPolicyRefusal(message, sender.c_str(), r->m_Address.c_str(),
                                          r->m_StatusText.c_str());
            SenderAutoLock(sender.c_str(), name.c_str());
        }

        if (!generated) {
            Level levels[kLevels];
            readLevels(message, *r, levels);
            // The sender side is silenced for a later non-policy recipient only after an earlier
            // one set the flag at the end of this block.
            if (message->NoticesSent() && !policy) {
                for (int i = 0; i < kSenderLevels; ++i) levels[i] = Level();
            }
            for (int i = 0; i < kLevels; ++i) {
                // A level is skipped when it names no notice, has no address, or has value 1 and
                // the recipient is not a policy refusal.
                if (levels[i].m_Value == 0 || levels[i].m_Address.empty() ||
                    (levels[i].m_Value == 1 && !policy))
                    continue;
                // On failure the loop exits before this recipient is closed and before
                // WriteEnvelope. The done status in the spool is therefore unchanged.
                if (sendOne(message, *r, sender.c_str(), levels[i].m_Address) != 0)
                    return 1;
                // One notice per address and recipient.
                for (int j = i + 1; j < kLevels; ++j) {
                    if (strcasecmp(levels[j].m_Address.c_str(), levels[i].m_Address.c_str()) == 0)
                        levels[j] = Level();
                }
            }
            // Only non-policy recipients set the flag, so policy refusals keep reaching the sender
            // side.
            if (!policy)
                message->SetNoticesSent();
        }
        r->m_Status = kRecipientClosed;
        --remaining;
    }
    // The result of WriteEnvelope is ignored; the return value depends only on the recipient
    // count.
    if (changed)
        (void)message->WriteEnvelope();
    return remaining;
}

int CDeliveryNotices::sendOne(CQueuedMessage* message, const QueuedRecipient& recipient,
                              const char* sender, const std::string& to) {
    // Each later step runs only when the one before it returned 0.
    CQueuedMessage* notice = newNotice(to.c_str(), recipient, sender, message->GetName());
    if (notice == nullptr)
        return 1;
    int result = addNoticeSection(notice, recipient);
    if (result == 0)
        result = addNoticeText(notice, message, 1);
    if (result == 0)
        result = queueNotice(notice, to.c_str(), message->GetName());
    if (result != 0) {
        // Only failure goes through Discard. Success frees the object with a plain delete after
        // queueNotice has queued it.
        CGeneratedMail::Discard(notice);
        return 1;
    }
    delete notice;
    return 0;
}

// ---- Making a notice

CQueuedMessage* CDeliveryNotices::newNotice(const char* to, const QueuedRecipient& recipient,
                                            const char* sender, const char* originalName) {
    // Notify flag 2 selects the filter-notice kind, its own subject and the three X- header lines.
    bool discarded = recipient.m_Notify == 2;
    CQueuedMessage* notice = m_Writer.Create(discarded ? kMessageFilterNotice : kMessageNotice,
                                             {WithoutLineBreaks(to)});
    if (notice == nullptr)
        return nullptr;
    std::string header =
        headerLine("Subject", text(discarded ? kMsgFilterNoticeSubject : kMsgNoticeSubject));
    if (discarded)
        header += headerLine("X-OldSMTP-ID", originalName) + headerLine("X-Notify-From", sender) +
                  headerLine("X-Notify-To", recipient.m_Address.c_str());
    // The empty line ends the header. The title line then opens the body.
    header += "\r\n";
    header += std::string("+++ ") + text(kMsgNoticeTitle) + " +++\r\n\r\n";
    if (m_Writer.Write(notice, header) != 0) {
        CGeneratedMail::Discard(notice);
        return nullptr;
    }
    return notice;
}

int CDeliveryNotices::addNoticeSection(CQueuedMessage* notice, const QueuedRecipient& recipient) {
    if (notice == nullptr)
        return 1;
    std::string section;
    // A policy refusal gets its reason first: the catalogue text followed by a colon and the
    // status text, or by a period when there is no status text.
    if (recipient.m_Reason == kReasonPolicy) {
        if (!recipient.m_StatusText.empty())
            section += std::string(text(kMsgPolicyRefusal)) + ":\r\n" +
                       noticeText(recipient.m_StatusText) + "\r\n";
        else
            section += std::string(text(kMsgPolicyRefusal)) + ".\r\n";
    }
    std::string address = noticeText(recipient.m_Address);
    // Flag 1 names the return address, flag 2 the discarded recipient, and any other flag says the
    // mail was delivered.
    if (recipient.m_Notify == 1)
        section += std::string("\r\n") + text(kMsgReturnedTo) + " " + text(kMsgReturnedAddress) +
                   ": " + address + "\r\n";
    else if (recipient.m_Notify == 2)
        section += std::string("\r\n") + text(kMsgDiscardedFor) + ": " + address + "\r\n";
    else
        section += std::string("\r\n") + text(kMsgDelivered) + "\r\n";
    return m_Writer.Write(notice, section);
}

int CDeliveryNotices::addNoticeText(CQueuedMessage* notice, CQueuedMessage* original, int whole) {
    if (notice == nullptr || original == nullptr)
        return 1;
    const std::string follows = std::string("\r\n--- ") + text(kMsgOriginalFollows) + " ---\r\n";
    if (m_Writer.Write(notice, follows) != 0)
        return 1;
    // An original that cannot be read fails the notice as a write would.
    if (original->OpenBodyForWrite(CQueuedMessage::kBodyRead, 0) != 0) {
        m_Writer.RecordWriteFailure();
        return 1;
    }
    int result = 0;
    CVornString line(CVornString::kUnlocked);
    for (;;) {
        // A length of 0 means the end of the body and a negative length means a read error.
        // CloseBody below runs in both cases.
        int length = original->ReadBodyLine(line);
        if (length == 0)
            break;
        if (length < 0) {
            m_Writer.RecordWriteFailure();
            result = 1;
            break;
        }
        // With whole 0, copying stops at the first empty line, whether it ends in CR LF or only
        // LF. sendOne always passes 1.
        if (!whole && (line.Equals("\r\n", 3) || line.Equals("\n", 3)))
            break;
        // The piece is built from the length rather than as a C string, so the bytes are copied
        // exactly as read, line ending included.
        const std::string piece(line.CStr(), static_cast<size_t>(line.Length()));
        if (m_Writer.Write(notice, piece) != 0) {
            result = 1;
            break;
        }
    }
    (void)original->CloseBody();
    return result;
}

// ---- Queueing

int CDeliveryNotices::queueNotice(CQueuedMessage* notice, const char* to,
                                  const char* originalName) {
    // All closing, envelope, queueing, recording and waking is left to the kNoticeMail writer.
    return m_Writer.Queue(notice, to, originalName);
}
