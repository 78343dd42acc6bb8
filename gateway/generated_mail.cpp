// The writer of generated mail: spool entry, first header lines, body
// text, envelope, queue and records (see gateway/generated_mail.h).
//
//   CGeneratedMail::Create              a new, locked entry with From, To, recipients
//   CGeneratedMail::Write               text appended to the body
//   CGeneratedMail::RecordWriteFailure  the caller's own write failure recorded
//   CGeneratedMail::Queue               envelope, "fastq", record, unlock, wake
//   CGeneratedMail::Discard             a failed mail removed with its files
//
// Bad input: CR and LF are dropped from addresses; an empty address list
// or a null mail makes nothing and records nothing.
#include "gateway/generated_mail.h"

#include <new>
#include <utility>

#include "core/clock.h"
#include "core/vorn_string.h"
#include "gateway/bounce_step.h"
#include "gateway/queued_message.h"
#include "gateway/spool_queue.h"
#include "net/mail_address.h"

CGeneratedMail::CGeneratedMail(const GeneratedMailOptions& options, CPipelineRecords& records,
                               const char* spoolDirectory, const char* gatewayAddress,
                               const char* ownHost, CMessageQueue* fastQueue,
                               std::function<void()> wake)
    : m_Options(options),
      m_Records(records),
      m_SpoolDirectory(spoolDirectory ? spoolDirectory : ""),
      m_GatewayAddress(gatewayAddress ? gatewayAddress : ""),
      m_OwnHost(ownHost ? ownHost : ""),
      m_FastQueue(fastQueue),
      m_Wake(std::move(wake)) {}

void CGeneratedMail::record(int what) const {
    m_Records.recordGeneratedError(what, m_Options.m_MailNumber);
}

void CGeneratedMail::RecordWriteFailure() const {
    record(m_Options.m_WriteFailure);
}

void CGeneratedMail::Discard(CQueuedMessage* mail) {
    if (mail == nullptr)
        return;
    // An entry without a name (its reservation failed) has no files.
    (void)mail->Delete();
    delete mail;
}

CQueuedMessage* CGeneratedMail::Create(int kind, const std::vector<std::string>& to) const {
    if (to.empty())
        return nullptr;
    CVornMailAddress gateway;
    const char* from = gateway.Set(m_GatewayAddress.c_str()) == 0
                           ? gateway.Get(CVornMailAddress::kFormCanonical)
                           : nullptr;
    if (from == nullptr && m_Options.m_SenderCheckedFirst) {
        record(kGeneratedNotCreated);
        return nullptr;
    }

    auto* mail = new (std::nothrow) CQueuedMessage;
    if (mail == nullptr) {
        record(kGeneratedNotCreated);
        return nullptr;
    }
    // From here on a reserved name may exist on disk: every failure removes
    // it, so no empty reservation is left behind.
    if (mail->Open(nullptr, m_SpoolDirectory.c_str()) != 0 || mail->Lock() != 0 ||
        mail->SetSender("") != 0) {
        record(kGeneratedNotCreated);
        Discard(mail);
        return nullptr;
    }
    mail->SetKind(kind);
    if (mail->OpenBodyForWrite(CQueuedMessage::kBodyNew, 0, m_OwnHost.c_str()) != 0) {
        record(kGeneratedBodyNotOpened);
        Discard(mail);
        return nullptr;
    }
    if (from == nullptr) {
        RecordWriteFailure();
        Discard(mail);
        return nullptr;
    }

    std::string list;
    for (const std::string& address : to) {
        if (!list.empty())
            list += ", ";
        list += address;
    }
    if (Write(mail, "From: " + WithoutLineBreaks(from) +
                        "\r\nTo: " + WithoutLineBreaks(list.c_str()) + "\r\n") != 0) {
        Discard(mail);
        return nullptr;
    }
    for (const std::string& address : to) {
        if (mail->AddRecipient(WithoutLineBreaks(address.c_str()).c_str(), kRecipientPending, 0,
                               0) != 0) {
            record(m_Options.m_RecipientFailure);
            Discard(mail);
            return nullptr;
        }
    }
    return mail;
}

int CGeneratedMail::Write(CQueuedMessage* mail, const std::string& text) const {
    if (mail == nullptr)
        return 1;
    if (mail->AppendBody(text.data(), static_cast<int>(text.size())) == 0)
        return 0;
    RecordWriteFailure();
    return 1;
}

int CGeneratedMail::Queue(CQueuedMessage* mail, const char* to, const char* originalName) const {
    if (mail == nullptr)
        return 1;
    CVornString subject(CVornString::kUnlocked);
    if (m_Options.m_RecordQueued)
        mail->GetSubject(subject);
    // The body is whole once closed: a crash before the queue add leaves an
    // envelope that start-up recovery queues again, never one left for ever.
    mail->SetComplete(1);
    if (mail->CloseBody() != 0 || mail->ExpandRecipients(nullptr) != 0 ||
        mail->WriteEnvelope() != 0) {
        record(kGeneratedNotStored);
        return 1;
    }
    if (m_FastQueue == nullptr || m_FastQueue->Add(mail->GetName(), Now(), 0) != 0) {
        m_Records.recordGeneratedError(kGeneratedNotQueued, m_Options.m_NotQueuedMailNumber);
        return 1;
    }
    if (m_Options.m_RecordQueued) {
        const std::string address = WithoutLineBreaks(to);
        m_Records.recordGeneratedQueued(mail, address.c_str(), originalName, subject.CStr(),
                                        m_Options.m_MailNumber);
    }
    (void)mail->Unlock();
    if (m_Wake)
        m_Wake();
    return 0;
}
