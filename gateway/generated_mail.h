// CGeneratedMail: the one writer of the mail the gateway composes and queues
// itself: the delivery-status notifications of the bounce step
// (gateway/bounce_step.h), the delivery notices (gateway/delivery_notices.h)
// and the virus notices (gateway/message_scan.cpp). It makes the spool
// entry, writes the first header lines, appends the text its caller
// composes, writes the envelope, queues the entry on "fastq" and writes the
// activity records of all of this. What a message says is its caller's.
//
//   CGeneratedMail::Create   a new, locked entry with "From:", "To:" and its
//                            recipients written; its body open
//   CGeneratedMail::Write    text appended to the body
//   CGeneratedMail::RecordWriteFailure   a failure of the caller's own while
//                            writing (reading the original), recorded as a
//                            failed write
//   CGeneratedMail::Queue    body closed, envelope written, queued on "fastq",
//                            recorded, unlocked, the workers woken
//   CGeneratedMail::Discard  a mail that failed deleted with its files
//
// Every generated message has an empty envelope sender and comes "From:"
// the canonical form of the gateway address; "To:" lists its recipients;
// its "Message-Id:" is <spool name@the host name the gateway announces in
// HELO/EHLO>, added by the spool entry's body after the caller's header.
// The kinds differ only in what GeneratedMailOptions says (the three sets
// are below, side by side) and in the message kind given to Create: which
// record numbers a failure is written under, whether a bad gateway address
// is found before the entry is made, whether a queued message is recorded.
// Whether a failure holds up the message it speaks of is the caller's: the
// bounce and notice steps answer 1 and run again on the next pass; the scan
// drops the virus notice and goes on.
//
// Bad input: CR and LF are dropped from every address before it reaches the
// header or the envelope, so an address never starts a line of its own. An
// empty address list makes nothing and records nothing. Null mails give 1.
// A message that fails at any step is never queued half-made: Create
// removes what it made, and the caller discards what Write or Queue refused
// (one error record each time, under the option's numbers).
//
// Threads: an object keeps no state of the messages it makes, so one object
// may be shared by every delivery worker; a message it makes is used by the
// thread that made it, which holds its lock until Queue. The borrowed
// records, queue and wake call must be usable from any thread. REQUIRES: no
// configuration-store lock held (the activity records take it). Not
// copyable.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gateway/pipeline_records.h"

class CMessageQueue;
class CQueuedMessage;

// How one kind of generated mail records its failures and its queueing.
// Every failure gives one error record (event 19): what failed (a catalogue
// number of pipeline_records.h) and what kind of mail it was.
struct GeneratedMailOptions {
    // The kind of mail every record names (kGeneratedDsn or kGeneratedNotice).
    int m_MailNumber;
    // The kind of mail named when "fastq" refuses the message.
    int m_NotQueuedMailNumber;
    // What a failed write of the body is recorded as.
    int m_WriteFailure;
    // What a recipient the spool entry refuses is recorded as.
    int m_RecipientFailure;
    // True: a gateway address that does not parse is found before the spool
    // entry is made (kGeneratedNotCreated, nothing made). False: it is found
    // when "From:" is written, and counts as a failed write.
    bool m_SenderCheckedFirst;
    // A queued message gets a "queued" record (event 5) naming m_MailNumber.
    bool m_RecordQueued;
};

// Delivery-status notifications: each failure recorded as what it is.
inline constexpr GeneratedMailOptions kDsnMail = {
    .m_MailNumber = kGeneratedDsn,
    .m_NotQueuedMailNumber = kGeneratedDsn,
    .m_WriteFailure = kGeneratedWriteFailed,
    .m_RecipientFailure = kGeneratedNotCreated,
    .m_SenderCheckedFirst = true,
    .m_RecordQueued = true,
};
// Delivery notices: a refused recipient counts as a failed write.
inline constexpr GeneratedMailOptions kNoticeMail = {
    .m_MailNumber = kGeneratedNotice,
    .m_NotQueuedMailNumber = kGeneratedNotice,
    .m_WriteFailure = kGeneratedWriteFailed,
    .m_RecipientFailure = kGeneratedWriteFailed,
    .m_SenderCheckedFirst = true,
    .m_RecordQueued = true,
};
// Virus notices: kind 2 like a DSN, and recorded as one; anything that
// fails between the open body and the envelope is "not stored"; a refused
// queue names a notice; a queued notice is not recorded (the findings are).
inline constexpr GeneratedMailOptions kVirusNoticeMail = {
    .m_MailNumber = kGeneratedDsn,
    .m_NotQueuedMailNumber = kGeneratedNotice,
    .m_WriteFailure = kGeneratedNotStored,
    .m_RecipientFailure = kGeneratedNotStored,
    .m_SenderCheckedFirst = false,
    .m_RecordQueued = false,
};

class CGeneratedMail {
public:
    // options: how this kind records (kDsnMail, kNoticeMail,
    // kVirusNoticeMail); records: where; spoolDirectory: where entries are
    // made; gatewayAddress: the sender of generated mail (its canonical form
    // is the "From:"); ownHost: the host name the gateway announces, the
    // domain of every Message-Id (see CQueuedMessage::MessageIdFor);
    // fastQueue: where they are queued (null: every Queue fails as refused
    // by the queue); wake: called once per queued message (may be empty).
    // records and fastQueue are borrowed and must outlive this object.
    CGeneratedMail(const GeneratedMailOptions& options, CPipelineRecords& records,
                   const char* spoolDirectory, const char* gatewayAddress, const char* ownHost,
                   CMessageQueue* fastQueue, std::function<void()> wake);
    CGeneratedMail(const CGeneratedMail&) = delete;
    CGeneratedMail& operator=(const CGeneratedMail&) = delete;

    // A new spool entry of the message kind (kMessageBounce, kMessageNotice,
    // kMessageFilterNotice), locked, with an empty envelope sender and its
    // body open, holding "From: <gateway>" and "To: <the addresses, joined
    // by ", ">"; each address a pending recipient. The caller owns the
    // result and goes on with the header. Null on failure: recorded, and
    // nothing left in the spool.
    CQueuedMessage* Create(int kind, const std::vector<std::string>& to) const;
    // Appends text to the body: 0, or 1 (recorded as m_WriteFailure).
    int Write(CQueuedMessage* mail, const std::string& text) const;
    // Records m_WriteFailure for a failure the caller met while writing.
    void RecordWriteFailure() const;
    // Closes the body (synced), readies the recipients, writes the envelope
    // and adds the entry to "fastq"; then records it (when m_RecordQueued:
    // to, originalName and the mail's subject), unlocks it and calls wake.
    // 0, or 1 (recorded) with the mail left for Discard.
    int Queue(CQueuedMessage* mail, const char* to, const char* originalName) const;
    // Removes the entry's files (envelope first) and deletes the object.
    // Null is ignored.
    static void Discard(CQueuedMessage* mail);

private:
    void record(int what) const;

    GeneratedMailOptions m_Options;
    CPipelineRecords& m_Records;
    std::string m_SpoolDirectory;
    std::string m_GatewayAddress;
    std::string m_OwnHost;
    CMessageQueue* m_FastQueue;
    std::function<void()> m_Wake;
};
