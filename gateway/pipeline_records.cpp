// The mail pipeline's activity records: one operation per event, each
// building one record and writing it at once.
//
//   ReasonCatalogNumber           the catalogue text of a reason code
//   CPipelineRecords::record...   one record per pipeline event (see the header)
//
// Each kind of record has one row in a table (its event, outcome and the
// fields it sets, in order); each operation hands the table's writer the
// values of those fields.
//
// Bad input: null texts and messages leave their fields out; unknown reason
// codes give no reason text. The activity log writer removes CR, LF and NUL
// from every value, so a peer's text never starts a new record.
#include "gateway/pipeline_records.h"

#include <initializer_list>
#include <iterator>
#include <string>

#include "config/activity_log.h"
#include "gateway/queued_message.h"

namespace {

constexpr int kPipelineClass = kActivityClassMail;
constexpr int kTextSenderLocked = 340;
constexpr int kTextSessionError = 361;
constexpr int kTextNoMessage = 362;
constexpr int kTextLocalError = 366;
constexpr int kTextOriginal = 405;

// The kinds of record, one for each operation (two for a finished
// recipient); each names its row of kShapes.
enum RecordKind : int {
    kConnection,
    kSessionError,
    kSessionEnd,
    kCommandRefused,
    kSenderLocked,
    kReceiveError,
    kSessionFailure,
    kMessageAccepted,
    kGeneratedQueued,
    kGeneratedError,
    kRelayConnect,
    kRelayConnectFailed,
    kRelayDisconnect,
    kRelayDelivery,
    kLocalDelivery,
    kDeferred,
    kReturned,
    kDiscarded,
    kPolicyRefusal,
    kMessageDone,
};

// What a kind of record holds beside fields 1, 10 and 11: its event and
// outcome (fields 2 and 3), whether it names the message (field 52), and
// its further fields, in the order they are set from the values of the
// call (up to the first 0).
struct RecordShape {
    RecordKind m_Kind;
    int m_Event;
    int m_Outcome;
    bool m_Named;
    int m_Fields[5];
};

constexpr RecordShape kShapes[] = {
    {kConnection, kEventConnection, 0, false, {}},
    {kSessionError, kEventEnd, 0, false, {kActivityFieldProblem}},
    {kSessionEnd, kEventEnd, 0, false, {kActivityFieldDescription}},
    {kCommandRefused, kEventCommandRefused, 0, false,
     {kActivityFieldDescription, kActivityFieldCommand}},
    {kSenderLocked, kEventSenderLocked, 0, false, {kActivityFieldDescription}},
    {kReceiveError, kEventLocalError, 0, false,
     {kActivityFieldProblem, kActivityFieldDescription}},
    {kSessionFailure, kEventLocalError, 0, false, {kActivityFieldDescription}},
    {kMessageAccepted, kEventQueued, 0, true,
     {kActivityFieldRecipient, kActivityFieldSender, kActivityFieldSize, kActivityFieldSubject}},
    {kGeneratedQueued, kEventQueued, 0, true,
     {kActivityFieldRecipient, kActivityFieldSize, kActivityFieldSubject,
      kActivityFieldDescription, kActivityFieldDetails}},
    {kGeneratedError, kEventLocalError, 0, false,
     {kActivityFieldProblem, kActivityFieldDescription, kActivityFieldDetails}},
    {kRelayConnect, kEventRelayConnect, kActivityStatusSucceeded, false,
     {kActivityFieldDestination}},
    {kRelayConnectFailed, kEventRelayConnect, kActivityStatusFailed, false,
     {kActivityFieldDestination}},
    {kRelayDisconnect, kEventEnd, 0, false, {kActivityFieldDestination}},
    {kRelayDelivery, kEventDelivered, 0, true,
     {kActivityFieldRecipient, kActivityFieldReply, kActivityFieldDestination}},
    {kLocalDelivery, kEventDelivered, 0, true,
     {kActivityFieldMessageUid, kActivityFieldMailbox, kActivityFieldRecipient}},
    {kDeferred, kEventDeferred, 0, true, {kActivityFieldRecipient, kActivityFieldReply}},
    {kReturned, kEventReturned, 0, true,
     {kActivityFieldSender, kActivityFieldRecipient, kActivityFieldDescription,
      kActivityFieldDetails}},
    {kDiscarded, kEventDiscarded, 0, true,
     {kActivityFieldSender, kActivityFieldRecipient, kActivityFieldDescription,
      kActivityFieldDetails}},
    {kPolicyRefusal, kEventPolicyRefusal, 0, true,
     {kActivityFieldSender, kActivityFieldDescription}},
    {kMessageDone, kEventMessageDone, 0, true, {}},
};

constexpr bool ShapesInKindOrder() {
    for (int i = 0; i < static_cast<int>(sizeof kShapes / sizeof kShapes[0]); ++i) {
        if (kShapes[i].m_Kind != i)
            return false;
    }
    return true;
}
static_assert(ShapesInKindOrder(), "kShapes holds one row per RecordKind, in its order");

// The value of one field: a text (null counts as empty, and an empty field
// is still set), a number, or nothing (the field is left out of the record).
struct FieldValue {
    enum Type { kText, kNumber, kLeftOut };

    FieldValue(const char* text) : m_Type(kText), m_Text(text) {}
    static FieldValue Number(long number) {
        FieldValue value(nullptr);
        value.m_Type = kNumber;
        value.m_Number = number;
        return value;
    }
    static FieldValue LeftOut() {
        FieldValue value(nullptr);
        value.m_Type = kLeftOut;
        return value;
    }
    // A text that is left out when it is null or empty.
    static FieldValue Given(const char* text) { return text && *text ? text : LeftOut(); }

    Type m_Type;
    const char* m_Text = nullptr;
    long m_Number = 0;
};

// Writes one record of kind: its start (user and client as given), the
// message's name when the kind names it, then the fields of its shape from
// values, one by one in order. The fields are set in a fixed order because
// the record map's order, which the line follows, depends on it.
void WriteRecord(RecordKind kind, const char* user, const char* client, CQueuedMessage* message,
                 std::initializer_list<FieldValue> values) {
    const RecordShape& shape = kShapes[kind];
    CVornStringMap record;
    ActivityRecordStart(record, kPipelineClass, shape.m_Event, shape.m_Outcome, user, client);
    if (shape.m_Named && message)
        ActivityRecordSetText(record, kActivityFieldMessage, message->GetName());
    const int* field = shape.m_Fields;
    for (const FieldValue& value : values) {
        // A value beyond the shape's fields has no field to go to.
        if (field == std::end(shape.m_Fields) || *field == 0)
            break;
        if (value.m_Type == FieldValue::kText)
            ActivityRecordSetText(record, *field, value.m_Text);
        else if (value.m_Type == FieldValue::kNumber)
            ActivityRecordSetNumber(record, *field, value.m_Number);
        ++field;
    }
    ActivityLogWrite(record);
}

}  // namespace

int ReasonCatalogNumber(int reason) {
    static const int kNumbers[] = {383, 384, 385, 386, 387, 391, 388, 389, 831};
    if (reason < 0 || reason > 8)
        return 0;
    return kNumbers[reason];
}

const char* CPipelineRecords::text(int number) {
    const char* found = number > 0 ? m_Catalog.GetText(number) : nullptr;
    return found ? found : "";
}

void CPipelineRecords::recordConnection(const char* client) {
    WriteRecord(kConnection, nullptr, client, nullptr, {});
}

void CPipelineRecords::recordSessionError(const char* client) {
    WriteRecord(kSessionError, nullptr, client, nullptr, {text(kTextSessionError)});
}

void CPipelineRecords::recordSessionEnd(const char* client, bool messageAccepted) {
    WriteRecord(kSessionEnd, nullptr, client, nullptr,
                {messageAccepted ? FieldValue::LeftOut() : text(kTextNoMessage)});
}

void CPipelineRecords::recordCommandRefused(int number, const char* commandLine,
                                            const char* client) {
    WriteRecord(kCommandRefused, nullptr, client, nullptr, {text(number), commandLine});
}

void CPipelineRecords::recordSenderLocked(const char* client, const char* user) {
    WriteRecord(kSenderLocked, user, client, nullptr, {text(kTextSenderLocked)});
}

void CPipelineRecords::recordReceiveError(int number, const char* client) {
    WriteRecord(kReceiveError, nullptr, client, nullptr, {text(kTextLocalError), text(number)});
}

void CPipelineRecords::recordSessionFailure(int number, const char* client) {
    WriteRecord(kSessionFailure, nullptr, client, nullptr, {text(number)});
}

void CPipelineRecords::recordMessageAccepted(const char* client, CQueuedMessage* message,
                                             const char* recipients, const char* subject) {
    const FieldValue none = FieldValue::LeftOut();
    WriteRecord(kMessageAccepted, nullptr, client, message,
                {recipients, message ? message->GetSender() : none,
                 message ? FieldValue::Number(message->GetBodySize()) : none, subject});
}

void CPipelineRecords::recordGeneratedQueued(CQueuedMessage* message, const char* recipient,
                                             const char* originalName, const char* subject,
                                             int number) {
    std::string further = std::string(text(kTextOriginal)) + ": " + (originalName ? originalName : "");
    WriteRecord(kGeneratedQueued, nullptr, nullptr, message,
                {recipient,
                 message ? FieldValue::Number(message->GetBodySize()) : FieldValue::LeftOut(),
                 subject, text(number), further.c_str()});
}

void CPipelineRecords::recordGeneratedError(int firstNumber, int secondNumber) {
    WriteRecord(kGeneratedError, nullptr, nullptr, nullptr,
                {text(kTextLocalError), text(firstNumber), text(secondNumber)});
}

void CPipelineRecords::recordRelayConnect(const char* destination) {
    WriteRecord(kRelayConnect, nullptr, nullptr, nullptr, {destination});
}

void CPipelineRecords::recordRelayConnectFailed(const char* destination) {
    WriteRecord(kRelayConnectFailed, nullptr, nullptr, nullptr, {destination});
}

void CPipelineRecords::recordRelayDisconnect(const char* destination) {
    WriteRecord(kRelayDisconnect, nullptr, nullptr, nullptr, {destination});
}

void CPipelineRecords::recordRelayDelivery(CQueuedMessage* message, const char* recipient,
                                           const char* reply, const char* destination) {
    WriteRecord(kRelayDelivery, nullptr, nullptr, message, {recipient, reply, destination});
}

void CPipelineRecords::recordLocalDelivery(CQueuedMessage* message, const char* uid,
                                           const char* mailbox, const char* user) {
    WriteRecord(kLocalDelivery, nullptr, nullptr, message, {uid, mailbox, user});
}

void CPipelineRecords::recordDeferred(CQueuedMessage* message, const char* recipient,
                                      const char* text) {
    WriteRecord(kDeferred, nullptr, nullptr, message, {recipient, FieldValue::Given(text)});
}

void CPipelineRecords::recordRecipientFinished(int notify, CQueuedMessage* message,
                                               const char* sender, const char* recipient,
                                               int reason, const char* statusText) {
    WriteRecord(notify == 1 ? kReturned : kDiscarded, nullptr, nullptr, message,
                {sender, recipient, text(ReasonCatalogNumber(reason)),
                 FieldValue::Given(statusText)});
}

void CPipelineRecords::recordPolicyRefusal(CQueuedMessage* message, const char* sender,
                                           const char* recipient, const char* statusText) {
    WriteRecord(kPolicyRefusal, nullptr, nullptr, message,
                {sender, statusText && *statusText ? statusText : recipient});
}

void CPipelineRecords::recordMessageDone(CQueuedMessage* message) {
    WriteRecord(kMessageDone, nullptr, message ? message->GetSourceText() : nullptr, message, {});
}
