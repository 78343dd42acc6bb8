// The receiving SMTP session (see gateway/smtp_session.h for the bounds).
//
//   CSmtpSession::Run            greeting, command loop, end of the session
//   CSmtpSession::kCommands      the command table: verb, handler, states
//   CSmtpSession::splitVerb      the verb of a command line, upper-cased
//   CSmtpSession::CleanHeloName  the HELO argument made safe for a header
//
// Bad input: unknown verbs get the catalogue's 500 reply (631); syntax
// errors and a NUL anywhere in a command 501; a recipient that relaying
// refuses 550; out-of-sequence commands 503; an unusable recipient 553; a
// line over the command bound 500; local errors 451. None ends the session:
// only QUIT, a read that brings nothing, a failed reply or the server's stop
// does.
#include "gateway/smtp_session.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

#include "config/config_store.h"
#include "core/copy_count.h"
#include "core/event_log.h"
#include "core/host_address.h"
#include "core/message_catalog.h"
#include "core/vorn_date.h"
#include "gateway/queued_message.h"
#include "gateway/service_names.h"
#include "gateway/smtp_server.h"
#include "gateway/spool_queue.h"
#include "net/mail_address.h"
#include "net/tcp_socket.h"
#include "platform/clock.h"

namespace {

constexpr const char* kProduct = "ZELORM";
constexpr const char* kWebSite = "www.zelorm.example";
constexpr int kEventError = 1;
constexpr int kEventWarning = 2;

constexpr const char* kLocalError = "451 Request action aborted: local error in processing\r\n";
constexpr const char* kNestedMail = "503 Nested MAIL command\r\n";

// The states of the command table's rows, a bit per CSmtpSession::State.
constexpr unsigned kInIdle = 1u << 1;
constexpr unsigned kInSender = 1u << 2;
constexpr unsigned kInRecipients = 1u << 3;
constexpr unsigned kInAnyState = kInIdle | kInSender | kInRecipients;

// Activity-record and event numbers of the session.
enum : int {
    kMsgReadFailed = 41,     // warning: the error and the function
    kMsgNoNewMessage = 157,  // error: a message could not be created
    kMsgLongLine = 251,      // stands for an over-long line in records
    kMsgUnknownCommand = 345,
    kMsgSenderLocked = 340,
    kMsgOutOfSequence = 363,
    kMsgSyntax = 364,
    kMsgNoRecipient = 365,
    kMsgBodyFailed = 367,
    kMsgTraceFailed = 368,
    kMsgTooManyHops = 369,
    kMsgStoreFailed = 370,
    kMsgQueueFailed = 371,
    kMsgDataTimedOut = 372,
    kMsgMailBeforeHelo = 373,
    kMsgNestedMail = 374,
    kMsgCreateFailed = 376,
    kMsgLineTooLong = 586,
    kMsgUnknownReply = 631,
    kMsgRelayDenied = 831,
    kMsgQuitReply = 632,
};

// printf into a string: measured first, so nothing is cut.
template <typename... Args>
std::string Printf(const char* format, Args... args) {
    int n = snprintf(nullptr, 0, format, args...);
    if (n <= 0)
        return std::string();
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    snprintf(buffer.data(), buffer.size(), format, args...);
    return std::string(buffer.data(), static_cast<size_t>(n));
}

bool StartsNoCase(const std::string& text, size_t at, const char* prefix) {
    size_t n = strlen(prefix);
    return text.size() - at >= n && strncasecmp(text.c_str() + at, prefix, n) == 0;
}

// Position of the first byte at or after at that is not a blank or tab.
size_t SkipBlanks(const std::string& text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
}

// Whether a piece of input completes a line: it ends in LF and the byte
// before that LF (in this piece, or the last of the previous one) is CR.
bool EndsLine(const std::string& piece, bool previousEndedInCr) {
    if (piece.empty() || piece.back() != '\n')
        return false;
    return piece.size() >= 2 ? piece[piece.size() - 2] == '\r' : previousEndedInCr;
}

}  // namespace

CSmtpSession::CSmtpSession(SMTP& server, CVornTCPSocket& connection)
    : m_Server(server), m_Socket(connection) {}

CSmtpSession::~CSmtpSession() {
    dropTransaction();
}

size_t CSmtpSession::splitVerb(const std::string& line, std::string& verb) {
    size_t at = std::string::npos;
    for (char separator : {' ', '\t', '\r', '\n'}) {
        at = line.find(separator);
        if (at != std::string::npos)
            break;
    }
    verb = line.substr(0, at);
    for (char& c : verb) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return at;
}

std::string CSmtpSession::CleanHeloName(const std::string& text) {
    std::string clean;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            continue;
        if (clean.size() >= kMaxHeloName)
            break;
        clean.push_back(c);
    }
    return clean;
}

std::string CSmtpSession::OrDefault(const char* text, const char* fallback) {
    return text != nullptr && text[0] != '\0' ? std::string(text) : std::string(fallback);
}

void CSmtpSession::dropTransaction() {
    if (m_Message) {
        m_Message->Delete();
        m_Message.reset();
    }
}

CSmtpSession::Read CSmtpSession::readPiece(std::string& piece, time_t since, int timeoutSeconds,
                                           bool bulk) {
    for (;;) {
        if (m_Server.SessionsMustEnd())
            return Read::kStopping;
        time_t now = platform::CurrentTime();
        // Whether this connection must make room, and the idle time-out
        // (shorter under stress), are asked of the server under its lock:
        // before every read that may wait, and once a second while lines
        // are already here. Asked for every line, twenty sessions taking
        // big messages spent most of their time waiting for that lock.
        if (now != m_ServerAskedAt || timeoutSeconds != m_IdleAskedFor || m_Socket.Buffered() == 0) {
            if (m_Server.ConnectionMustEnd(&m_Socket))
                return Read::kMakeRoom;
            m_IdleSeconds = m_Server.IdleTimeout(timeoutSeconds);
            m_IdleAskedFor = timeoutSeconds;
            m_ServerAskedAt = now;
        }
        if (now - m_ProgressSince >= SMTP::kSessionLimitSeconds)
            return Read::kTooLong;
        // The time-out holds also against a client that trickles: bytes
        // that keep coming do not extend it. It is asked for again (above),
        // so that a server coming under stress shortens a wait already
        // begun.
        if (now >= since + m_IdleSeconds)
            return Read::kNothing;
        // One-second slices, also while bytes keep coming, so that the stop
        // flag and the time-out are seen promptly.
        if (bulk) {
            int n = m_Socket.ReadAvailable(piece, 1, 1000);
            if (n > 0)
                return Read::kLine;
            if (n < 0 || m_Socket.IsEOF())
                return Read::kNothing;
            continue;
        }
        int n = m_Socket.ReadUntil(m_Piece, "\n", 1, 1000);
        int length = m_Piece.Length();
        if (length > 0 && (n >= 0 || m_Socket.GetError() == kTcpLineTooLong)) {
            piece.assign(m_Piece.CStr(), static_cast<size_t>(length));
            copycount::CountCopy(copycount::kUser, length);
            return Read::kLine;
        }
        if (n < 0 || m_Socket.IsEOF())
            return Read::kNothing;
    }
}

CSmtpSession::Read CSmtpSession::readCommand(std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    bool endedInCr = false;
    time_t since = platform::CurrentTime();
    std::string piece;
    // Waiting for a command, the session may be ended to make room for a
    // client that waits for a worker.
    m_Server.SetConnectionIdle(&m_Socket, CVornTCPServer::kIdleAsk);
    struct Busy {
        CSmtpSession& session;
        ~Busy() { session.m_Server.SetConnectionIdle(&session.m_Socket, CVornTCPServer::kBusy); }
    } busy{*this};
    for (;;) {
        Read r = readPiece(piece, since, m_Server.GetCommandTimeout());
        if (r != Read::kLine)
            return r;
        bool complete = EndsLine(piece, endedInCr);
        endedInCr = piece.back() == '\r';
        if (!tooLong) {
            line += piece;
            if (line.size() > kMaxCommandLine) {
                tooLong = true;
                line.clear();
            }
        }
        if (complete)
            break;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return Read::kLine;
}

int CSmtpSession::sendReply(const std::string& text, bool record) {
    int length = static_cast<int>(text.size());
    int written = m_Socket.Write(text.data(), length);
    if (written == length)
        return written;
    if (record)
        m_Server.recordSessionError(m_Client.c_str());
    return 0;
}

CSmtpSession::Step CSmtpSession::reply(const std::string& text) {
    // An error reply moves nothing on: the command counts as junk.
    if (!text.empty() && (text[0] == '4' || text[0] == '5'))
        m_CommandIsJunk = true;
    return sendReply(text, true) == 0 ? Step::kEnd : Step::kGoOn;
}

void CSmtpSession::sayGoodbye(Read why) {
    const char* text = nullptr;
    switch (why) {
        case Read::kStopping:
            text = "421 %s Service shutting down, closing transmission channel\r\n";
            break;
        case Read::kMakeRoom:
            text = "421 %s Service busy, closing transmission channel\r\n";
            break;
        case Read::kTooLong:
            text = "421 %s Session too long without a message, closing transmission channel\r\n";
            break;
        default:
            return;  // a time-out or a lost connection: nobody listens
    }
    sendReply(Printf(text, m_Server.GetOwnHostName()), false);
}

CSmtpSession::Step CSmtpSession::refuseCommand(int number, const std::string& line,
                                               const std::string& text) {
    m_Server.recordCommandRefused(number, line.c_str(), m_Client.c_str());
    return reply(text);
}

void CSmtpSession::Run() {
    CVornHostAddress peer;
    CVornString dotted;
    if (m_Socket.GetPeerAddress(peer) && peer.GetAddressString(dotted))
        m_Client = dotted.CStr();
    m_Server.recordConnection(m_Client.c_str());

    CVornDate now;
    CVornString date;
    now.FormatRFC822(date);
    if (sendReply(Printf("220 %s SMTP %s %s; %s %s\r\n", m_Server.GetOwnHostName(), kProduct,
                         kServiceVersionText, date.CStr(), kWebSite),
                  true) == 0) {
        dropTransaction();
        return;
    }

    std::string line;
    std::string verb;
    m_ProgressSince = platform::CurrentTime();
    for (;;) {
        bool tooLong = false;
        Read r = readCommand(line, tooLong);
        if (r != Read::kLine) {
            dropTransaction();
            sayGoodbye(r);
            m_Server.recordSessionError(m_Client.c_str());
            return;
        }
        if (m_JunkCommands >= SMTP::kJunkCommandLimit) {
            // Enough commands that got nowhere: the worker goes to a client
            // that has mail to send.
            dropTransaction();
            sendReply(Printf("421 %s Too many commands without progress, closing transmission "
                             "channel\r\n",
                             m_Server.GetOwnHostName()),
                      false);
            m_Server.recordSessionError(m_Client.c_str());
            return;
        }
        Step step = Step::kGoOn;
        if (tooLong) {
            step = refuseCommand(kMsgLineTooLong, OrDefault(m_Catalog.GetText(kMsgLongLine), ""),
                                 "500 Line too long\r\n");
            ++m_JunkCommands;
            if (step == Step::kEnd) {
                dropTransaction();
                return;
            }
            continue;
        }
        // The address parser and the records read C texts, which end at a
        // NUL: "MAIL FROM:<a\0@example.org>" would pass as the sender "a".
        if (line.find('\0') != std::string::npos) {
            if (refuseCommand(kMsgSyntax, line, "501 Syntax error in parameters\r\n") ==
                Step::kEnd) {
                dropTransaction();
                return;
            }
            continue;
        }
        size_t at = splitVerb(line, verb);
        std::string rest = at == std::string::npos ? std::string() : line.substr(at);

        // Commands that move no transaction on count against the session:
        // those the table marks, unknown verbs, and any answered with an
        // error (reply).
        const Command* command = findCommand(verb);
        if (command != nullptr) {
            m_CommandIsJunk = command->junk;
            step = dispatch(*command, line, rest);
        } else {
            m_CommandIsJunk = true;
            step = refuseCommand(
                kMsgUnknownCommand, line,
                OrDefault(m_Catalog.GetText(kMsgUnknownReply), "500 Command unrecognized\r\n"));
        }
        if (m_CommandIsJunk)
            ++m_JunkCommands;
        if (step == Step::kEnd) {
            dropTransaction();
            return;
        }
    }
}

// The command table. A command runs only in the states its row names; in
// the others it is refused with the row's record and reply for that state.
const CSmtpSession::Command CSmtpSession::kCommands[] = {
    // verb, handler, states, junk, notes a missing HELO, refusals by state
    {"HELO", &CSmtpSession::onHelo, kInAnyState, false, false, {}},
    {"EHLO", &CSmtpSession::onHelo, kInAnyState, false, false, {}},
    {"NOOP", &CSmtpSession::onNoop, kInAnyState, true, false, {}},
    {"RSET", &CSmtpSession::onRset, kInAnyState, true, false, {}},
    {"VRFY", &CSmtpSession::onVrfy, kInAnyState, true, false, {}},
    {"EXPN", &CSmtpSession::onNotAllowed, kInAnyState, false, false, {}},
    {"TURN", &CSmtpSession::onNotAllowed, kInAnyState, false, false, {}},
    {"MAIL", &CSmtpSession::onMail, kInIdle, false, true,
     {{}, {}, {kMsgNestedMail, kNestedMail}, {kMsgNestedMail, kNestedMail}}},
    {"RCPT", &CSmtpSession::onRcpt, kInSender | kInRecipients, false, false,
     {{}, {kMsgOutOfSequence, "503 Need MAIL before RCPT\r\n"}, {}, {}}},
    {"DATA", &CSmtpSession::onDataCommand, kInRecipients, false, false,
     {{},
      {kMsgOutOfSequence, "503 Need MAIL command\r\n"},
      {kMsgNoRecipient, "503 Need RCPT (recipient)\r\n"},
      {}}},
    {"QUIT", &CSmtpSession::onQuit, kInAnyState, false, false, {}},
};

const CSmtpSession::Command* CSmtpSession::findCommand(const std::string& verb) {
    for (const Command& command : kCommands) {
        if (verb == command.verb)
            return &command;
    }
    return nullptr;
}

CSmtpSession::Step CSmtpSession::dispatch(const Command& command, const std::string& line,
                                          const std::string& rest) {
    if (command.notesMissingHelo && !m_HeloSeen)
        m_Server.recordCommandRefused(kMsgMailBeforeHelo, line.c_str(), m_Client.c_str());
    const int state = static_cast<int>(m_State);
    if ((command.states & (1u << state)) == 0) {
        const Refusal& refusal = command.refusals[state];
        return refuseCommand(refusal.number, line, refusal.reply);
    }
    return (this->*command.handler)(line, rest);
}

CSmtpSession::Step CSmtpSession::onNoop(const std::string&, const std::string&) {
    return reply("250 OK\r\n");
}

CSmtpSession::Step CSmtpSession::onHelo(const std::string&, const std::string& rest) {
    Step step = reply(Printf("250 %s Hello\r\n", m_Server.GetOwnHostName()));
    m_HeloName = CleanHeloName(rest.substr(SkipBlanks(rest, 0)));
    m_HeloSeen = true;
    return step;
}

CSmtpSession::Step CSmtpSession::onRset(const std::string&, const std::string&) {
    Step step = reply("250 Reset State\r\n");
    m_State = State::kIdle;
    return step;
}

CSmtpSession::Step CSmtpSession::onVrfy(const std::string&, const std::string& rest) {
    std::string argument = rest.substr(SkipBlanks(rest, 0));
    return reply(argument.rfind("<", 0) == 0 ? Printf("250 %s\r\n", argument.c_str())
                                              : Printf("250 <%s>\r\n", argument.c_str()));
}

CSmtpSession::Step CSmtpSession::onNotAllowed(const std::string&, const std::string&) {
    return reply("502 Sorry, we do not allow this operation\r\n");
}

CSmtpSession::Step CSmtpSession::onDataCommand(const std::string&, const std::string&) {
    return onData();
}

CSmtpSession::Step CSmtpSession::onQuit(const std::string&, const std::string&) {
    sendReply(Printf(OrDefault(m_Catalog.GetText(kMsgQuitReply), "221 %s closing connection\r\n")
                         .c_str(),
                     m_Server.GetOwnHostName()),
              false);
    dropTransaction();
    m_Server.recordSessionEnd(m_Client.c_str(), m_AcceptedAny);
    return Step::kEnd;
}

CSmtpSession::Step CSmtpSession::onMail(const std::string& line, const std::string& rest) {
    size_t at = SkipBlanks(rest, 0);
    if (!StartsNoCase(rest, at, "FROM:"))
        return refuseCommand(kMsgSyntax, line, "501 Syntax error in parameters\r\n");
    std::string text = rest.substr(SkipBlanks(rest, at + 5));

    // Both "MAIL FROM:" and "MAIL FROM:<>" give the null sender.
    CVornMailAddress address;
    std::string sender;
    std::string user;
    if (!text.empty() && text != "<>") {
        if (address.Set(text.c_str()) != 0)
            return refuseCommand(kMsgSyntax, line,
                                 "501 Syntax error in parameters, no path found\r\n");
        const char* canonical = address.Get(CVornMailAddress::kFormCanonical);
        const char* route = address.Get(CVornMailAddress::kFormRoute);
        sender = canonical ? canonical : "";
        user = route ? route : "";
    }

    CVornString allow;
    CVornConfigStore::GetSetting(m_Client.c_str(), sender.empty() ? nullptr : user.c_str(),
                                 "AllowSMTP", allow);
    if (strcmp(allow.CStr(), "0") == 0) {
        m_Server.recordSessionFailure(kMsgSenderLocked, m_Client.c_str());
        bool named = !sender.empty() && user.find('!') == std::string::npos;
        m_Server.recordSenderLocked(m_Client.c_str(), named ? user.c_str() : "");
        return reply("451 Requested action aborted: client or user currently locked\r\n");
    }

    // While the delivery workers are behind, the client waits here (at
    // most a second) before its message is taken in.
    m_Server.WaitForInFlow();
    dropTransaction();
    std::unique_ptr<CQueuedMessage> message(new (std::nothrow) CQueuedMessage);
    if (!message || message->Open(nullptr, m_Server.GetSpoolDirectory()) != 0 ||
        message->Lock() != 0 || message->SetSender(sender.c_str()) != 0 ||
        message->SetSourceType(kSourceSmtp) != 0 || message->SetSourceText(m_Client.c_str()) != 0) {
        if (message)
            message->Delete();
        m_Server.recordReceiveError(kMsgCreateFailed, m_Client.c_str());
        LogEventInt(kMsgNoNewMessage, kEventError, 0);
        return reply("451 Requested action aborted: local error in processing\r\n");
    }
    m_Message = std::move(message);
    m_Sender = sender;
    m_RecipientsText.clear();
    m_RecipientCount = 0;
    m_RelayDenied = -1;
    m_State = State::kSender;
    return reply(Printf("250 <%s>... Sender ok\r\n", m_Sender.c_str()));
}

CSmtpSession::Step CSmtpSession::onRcpt(const std::string& line, const std::string& rest) {
    size_t at = SkipBlanks(rest, 0);
    if (!StartsNoCase(rest, at, "TO:"))
        return refuseCommand(kMsgSyntax, line, "501 Syntax error in parameters\r\n");
    std::string text = rest.substr(SkipBlanks(rest, at + 3));
    const char* notAllowed = "553 Requested action not taken: mailbox name not allowed\r\n";
    if (text.empty())
        return refuseCommand(kMsgSyntax, line, notAllowed);
    CVornMailAddress address;
    if (address.Set(text.c_str()) != 0)
        return refuseCommand(kMsgSyntax, line, "501 Syntax error in parameters, no path found\r\n");
    const char* canonical = address.Get(CVornMailAddress::kFormCanonical);
    if (canonical == nullptr || canonical[0] == '\0')
        return refuseCommand(kMsgSyntax, line, notAllowed);
    // A recipient that relaying refuses is refused now, while the client
    // listens: accepted, it would come back later as a return mail to a
    // sender who may be forged (backscatter). The check at spool entry
    // stays as the second guard.
    if (m_Message && m_Message->RefusesRelay(address, false, m_RelayDenied))
        return refuseCommand(kMsgRelayDenied, line,
                             Printf("550 5.7.1 <%s>... Relaying denied\r\n", canonical));
    if (!m_Message || m_Message->AddRecipient(canonical, kRecipientPending, 0, 0) != 0) {
        sendReply(kLocalError, false);
        return Step::kGoOn;
    }
    if (!m_RecipientsText.empty())
        m_RecipientsText += ", ";
    m_RecipientsText += canonical;
    ++m_RecipientCount;
    m_LastRecipient = canonical;
    m_State = State::kRecipients;
    return reply(Printf("250 <%s>... Recipient ok\r\n", canonical));
}

CSmtpSession::Step CSmtpSession::onData() {
    // A message that arrives without a Message-Id gets one naming this host.
    if (m_Message->OpenBodyForWrite(CQueuedMessage::kBodyNew, 0, m_Server.GetOwnHostName()) != 0) {
        m_Server.recordReceiveError(kMsgBodyFailed, m_Client.c_str());
        return reply(kLocalError);
    }
    const char* forRecipient =
        m_RecipientCount == 1 && !m_LastRecipient.empty() ? m_LastRecipient.c_str() : nullptr;
    if (m_Message->WriteReceivedHeader(m_HeloName.c_str(), m_Client.c_str(),
                                       m_Server.GetOwnHostName(), kProduct, kServiceVersionText,
                                       forRecipient) != 0) {
        m_Server.recordReceiveError(kMsgTraceFailed, m_Client.c_str());
        return reply(kLocalError);
    }
    if (reply("354 Enter mail, end with \".\" on a line by itself\r\n") == Step::kEnd)
        return Step::kEnd;

    int appendErrors = 0;
    Read ended = Read::kNothing;
    if (!receiveData(appendErrors, ended)) {
        sayGoodbye(ended);
        m_Server.recordSessionFailure(kMsgDataTimedOut, m_Client.c_str());
        const char* format = m_Catalog.GetText(kMsgReadFailed);
        std::string text = Printf(format != nullptr ? format : "%d %s", 0, "SMTP::ProcessJob()");
        const unsigned char zero[4] = {0, 0, 0, 0};
        WriteEventLog(kEventWarning, kMsgReadFailed, text.c_str(), 4, zero);
        dropTransaction();
        return Step::kEnd;
    }
    return finishData(appendErrors);
}

bool CSmtpSession::receiveData(int& appendErrors, Read& ended) {
    copycount::CopyStageScope stage(copycount::kReceive);
    // The text is taken from the socket as it comes, many lines at a time,
    // and looked at line by line here (asked of the socket a line at a
    // time, a big message's lines cost a copy and several locks each).
    // pending holds, in order: whole lines looked at (a leading dot already
    // taken off), the current line's bytes looked at from lineStart on (both
    // end at done), and bytes that came but were not looked at yet. What was
    // looked at is stored in blocks of kStoreBlock bytes, not line by line:
    // each store is a locked write through the message's parser.
    std::string pending;
    pending.reserve(kStoreBlock + CVornTCPSocket::kBulkRead + kDataPiece);
    size_t done = 0;
    size_t lineStart = 0;
    size_t lineLength = 0;
    bool storedPart = false;  // part of the current line is stored already
    bool endedInCr = false;
    time_t since = platform::CurrentTime();

    // The first stored byte of a line loses a leading dot.
    auto unstuff = [&]() {
        if (!storedPart && done > lineStart && pending[lineStart] == '.') {
            pending.erase(lineStart, 1);
            --done;
        }
    };
    // Stores what was looked at; what was not stays.
    auto store = [&]() {
        if (done > 0 && m_Message->AppendBody(pending.data(), static_cast<int>(done)) != 0)
            ++appendErrors;
        pending.erase(0, done);
        done = 0;
        lineStart = 0;
    };

    for (;;) {
        if (done == pending.size()) {
            Read r = readPiece(pending, since, m_Server.GetDataTimeout(), true);
            if (r != Read::kLine) {
                ended = r;
                return false;
            }
            copycount::CountCopy(copycount::kReceived, static_cast<long long>(pending.size() - done));
            char* end = pending.data() + pending.size();
            for (char* nul = pending.data() + done;
                 (nul = static_cast<char*>(memchr(nul, '\0', static_cast<size_t>(end - nul)))) != nullptr;)
                *nul++ = ' ';
        }
        // The next piece: up to and including the next LF, else all that came.
        const char* piece = pending.data() + done;
        const size_t left = pending.size() - done;
        const void* lf = memchr(piece, '\n', left);
        const size_t got = lf ? static_cast<size_t>(static_cast<const char*>(lf) - piece) + 1 : left;
        bool complete = piece[got - 1] == '\n' && (got >= 2 ? piece[got - 2] == '\r' : endedInCr);
        endedInCr = piece[got - 1] == '\r';
        lineLength += got;
        done += got;
        if (complete) {
            if (!storedPart && pending.compare(lineStart, done - lineStart, ".\r\n") == 0) {
                // What came after the end is the client's next command.
                m_Socket.Unread(pending.data() + done, static_cast<int>(pending.size() - done));
                pending.resize(lineStart);
                done = lineStart;
                store();
                return true;
            }
            if (lineLength >= kLongDataLine) {
                const char* text = m_Catalog.GetText(kMsgLongLine);
                m_Server.recordCommandRefused(kMsgLineTooLong, text ? text : "", m_Client.c_str());
            }
            unstuff();
            storedPart = false;
            lineLength = 0;
            since = platform::CurrentTime();
            lineStart = done;
            if (done >= kStoreBlock)
                store();
        } else if (done - lineStart >= kDataPiece) {
            // A long line is stored in pieces: it is never held whole.
            unstuff();
            store();
            storedPart = true;
        }
    }
}

CSmtpSession::Step CSmtpSession::finishData(int appendErrors) {
    m_Message->SetComplete(1);
    if (m_Message->GetHopCount() > kMaxHops) {
        m_Server.recordSessionFailure(kMsgTooManyHops, m_Client.c_str());
        sendReply("554 Transaction failed -- too many hops\r\n", false);
        dropTransaction();
        m_State = State::kIdle;
        return Step::kGoOn;
    }
    CVornString subject;
    m_Message->GetSubject(subject);
    // Body and envelope (their data synced; their names were synced when
    // the reservation was made) are on disk before the 250 below; the queue
    // line is written, not synced: start-up recovery rebuilds it from the
    // envelope.
    if (m_Message->CloseBody() != 0 ||
        m_Message->ExpandRecipients(m_Server.GetListMembership()) != 0 ||
        m_Message->WriteEnvelope() != 0 || appendErrors != 0) {
        m_Server.recordReceiveError(kMsgStoreFailed, m_Client.c_str());
        sendReply(kLocalError, false);
        dropTransaction();
        m_State = State::kIdle;
        return Step::kGoOn;
    }
    if (m_Server.GetFastQueue() == nullptr ||
        m_Server.GetFastQueue()->Add(m_Message->GetName(), platform::CurrentTime(), 0) != 0) {
        m_Server.recordReceiveError(kMsgQueueFailed, m_Client.c_str());
        sendReply(kLocalError, false);
        dropTransaction();
        m_State = State::kIdle;
        return Step::kGoOn;
    }
    m_Server.recordMessageAccepted(m_Client.c_str(), m_Message.get(), m_RecipientsText.c_str(),
                                   subject.CStr());
    m_AcceptedAny = true;
    m_Server.GetInFlowGate().Queued();
    // A completed transaction is progress: the limits start again.
    m_JunkCommands = 0;
    m_ProgressSince = platform::CurrentTime();
    std::string accepted = Printf("250 %s Message accepted for delivery\r\n", m_Message->GetName());
    m_Message->Unlock();
    m_Message.reset();  // the files stay queued
    m_State = State::kIdle;
    if (sendReply(accepted, true) == 0)
        return Step::kEnd;
    m_Server.GetWakeEvent().Set();
    return Step::kGoOn;
}
