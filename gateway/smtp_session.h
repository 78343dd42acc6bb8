// CSmtpSession: one receiving SMTP session with one client, run by a
// connection worker of the SMTP server (SMTP::ProcessJob). It answers HELO,
// EHLO, MAIL, RCPT, DATA, RSET, NOOP, VRFY, EXPN, TURN and QUIT, stores each
// accepted message as a CQueuedMessage with a "Received:" header, queues its
// name in "fastq" and wakes the delivery workers.
//
// Input is bounded and lines end only at CR LF:
//   - a command line holds at most kMaxCommandLine bytes; a longer one is
//     read to its end, dropped and answered "500 Line too long";
//   - data is taken from the socket as it comes (up to a receive's worth
//     past the last whole line), stored in blocks of whole lines (about
//     kStoreBlock bytes) and a longer line in pieces of at least kDataPiece
//     bytes, so a line of any length is kept without holding it whole; what
//     came after the end of data is left for the next command; lines of kLongDataLine
//     bytes or more are noted in the activity log;
//   - a read that ends without CR LF (time-out, end of input, error) counts
//     as nothing received: the partial line is neither a command nor data;
//   - the HELO argument loses its control characters and is cut to
//     kMaxHeloName bytes before it reaches the trace header.
// Reads wait in slices of a second and watch the server's stop flag: when
// the server stops, the client gets a 421 reply and the session ends,
// deleting an unfinished transaction.
//
// Slow clients (so that a few addresses cannot hold every worker): the
// command and data time-outs drop to the server's stress idle time-out while
// the server is under stress (net/tcp_server.h); a session waiting for a
// command may be asked to end to make room for a waiting client (421
// "Service busy"); after SMTP::kJunkCommandLimit commands that moved
// nothing on (NOOP, RSET, VRFY, unknown verbs, any command answered with an
// error) the next command gets 421; and a session that goes on for
// SMTP::kSessionLimitSeconds without a completed transaction gets 421. An
// accepted message starts both counts again.
//
// Nothing acknowledged is lost: the body and the envelope are synced by
// CQueuedMessage (their names in the directory were synced when the
// reservation was made) and the queue line is written by CMessageQueue
// before the 250 reply that accepts a message. The queue line is not
// synced: should a power failure lose it, start-up recovery queues the
// synced envelope again (gateway/spool_queue.h).
//
// Threads: a session belongs to the worker thread that runs it. Not
// copyable.
#pragma once

#include <time.h>

#include <memory>
#include <string>

#include "core/message_catalog.h"
#include "core/vorn_string.h"

class CQueuedMessage;
class CVornTCPSocket;
class SMTP;

class CSmtpSession {
public:
    static constexpr size_t kMaxCommandLine = 2048;
    static constexpr size_t kDataPiece = 4096;
    // Whole lines of data gathered before they are stored.
    static constexpr size_t kStoreBlock = 64 * 1024;
    static constexpr size_t kLongDataLine = 4096;
    static constexpr size_t kMaxHeloName = 255;
    // A message with more "Received:" headers (ours included) is refused.
    static constexpr int kMaxHops = 30;

    // The server and the connection are borrowed for the session's life.
    CSmtpSession(SMTP& server, CVornTCPSocket& connection);
    ~CSmtpSession();
    CSmtpSession(const CSmtpSession&) = delete;
    CSmtpSession& operator=(const CSmtpSession&) = delete;

    // The whole session: greeting, commands, end. Returns when it ended.
    void Run();

    // The verb of line (up to the first space; else tab; else CR; else LF),
    // upper-cased, into verb; returns the position of the separator, or
    // npos when the line has none (the rest is then empty).
    static size_t splitVerb(const std::string& line, std::string& verb);
    // The HELO argument as it may enter the trace header: control bytes
    // dropped, cut to kMaxHeloName bytes.
    static std::string CleanHeloName(const std::string& text);

private:
    // kMakeRoom: the server asked the session to end for a waiting client;
    // kTooLong: the session went on for SMTP::kSessionLimitSeconds without
    // a completed transaction.
    enum class Read { kLine, kNothing, kStopping, kMakeRoom, kTooLong };
    enum class Step { kGoOn, kEnd };
    // Where the mail transaction stands: no sender yet (also after RSET and
    // after a message was taken or refused), a sender, a sender and at least
    // one recipient.
    enum class State : int { kIdle = 1, kSender = 2, kRecipients = 3 };

    // The command table: each verb with its handler, the states in which the
    // handler runs (and how the command is refused in the others), and
    // whether it counts against the session as a command that moves nothing
    // on. Run looks a command's verb up here; a verb not in the table is
    // refused as unknown.
    using Handler = Step (CSmtpSession::*)(const std::string& line, const std::string& rest);
    struct Refusal {
        int number;         // the record's catalogue number
        const char* reply;  // the reply
    };
    struct Command {
        const char* verb;
        Handler handler;
        unsigned states;  // where the handler runs: a bit (1 << State) per state
        bool junk;
        // MAIL before any HELO is recorded (and then served as usual).
        bool notesMissingHelo;
        // Indexed by State: how the command is refused in the states
        // outside states.
        Refusal refusals[4];
    };
    static const Command kCommands[];
    static const Command* findCommand(const std::string& verb);
    // The table's row for the command: refused in the session's state, or
    // its handler run.
    Step dispatch(const Command& command, const std::string& line, const std::string& rest);

    // One piece of input up to and including LF (or what came before the
    // slice ran out): kLine with the piece; kNothing once timeoutSeconds
    // (shortened under stress, SMTP::IdleTimeout) have passed since since,
    // at the end of data or on an error; kStopping when the server stops;
    // kMakeRoom, kTooLong (see Read).
    // bulk: instead, every byte already here (else what the next receive
    // brings) goes onto the end of piece, whole lines or not.
    Read readPiece(std::string& piece, time_t since, int timeoutSeconds, bool bulk = false);
    // One command line, CR LF cut off. tooLong: it was over the bound and
    // line is empty.
    Read readCommand(std::string& line, bool& tooLong);
    // Writes the reply. Bytes written; 0 when not all could be written
    // (then, with record set, the session error is recorded).
    int sendReply(const std::string& text, bool record);
    // sendReply with the record flag, ending the session when it fails.
    Step reply(const std::string& text);
    // A refused command: its record, then the reply.
    Step refuseCommand(int number, const std::string& line, const std::string& text);
    // Deletes the transaction's message, when there is one.
    void dropTransaction();

    Step onNoop(const std::string& line, const std::string& rest);
    Step onHelo(const std::string& line, const std::string& rest);
    Step onRset(const std::string& line, const std::string& rest);
    Step onVrfy(const std::string& line, const std::string& rest);
    Step onNotAllowed(const std::string& line, const std::string& rest);
    Step onMail(const std::string& line, const std::string& rest);
    Step onRcpt(const std::string& line, const std::string& rest);
    Step onDataCommand(const std::string& line, const std::string& rest);
    Step onQuit(const std::string& line, const std::string& rest);
    Step onData();
    // The data lines into the body; false when no line came in time or the
    // session must end (the session then ends), with ended saying why.
    bool receiveData(int& appendErrors, Read& ended);
    // The 421 reply for a session ended by the server (kStopping, kMakeRoom,
    // kTooLong); nothing for the other ends.
    void sayGoodbye(Read why);
    // What DATA does after the data: checks, envelope, queue, reply.
    Step finishData(int appendErrors);
    // text, or fallback when it is null or empty.
    static std::string OrDefault(const char* text, const char* fallback);

    SMTP& m_Server;
    CVornTCPSocket& m_Socket;
    std::string m_Client;
    std::string m_HeloName = "HELO_NOT_SENT";
    bool m_HeloSeen = false;
    State m_State = State::kIdle;
    std::unique_ptr<CQueuedMessage> m_Message;
    std::string m_Sender;
    std::string m_LastRecipient;
    int m_RecipientCount = 0;
    // Whether the client of this transaction may not relay: -1 until the
    // first remote recipient asks (see CQueuedMessage::RefusesRelay).
    int m_RelayDenied = -1;
    std::string m_RecipientsText;
    bool m_AcceptedAny = false;
    // Commands that moved nothing on (NOOP, RSET, VRFY and every command
    // answered with an error) since the session began or the last message
    // was accepted; the time of that start.
    int m_JunkCommands = 0;
    time_t m_ProgressSince = 0;
    bool m_CommandIsJunk = false;  // the command being answered counts as junk
    CVornString m_Piece;
    // What readPiece last asked of the server, and when (see there).
    time_t m_ServerAskedAt = 0;
    int m_IdleAskedFor = -1;
    int m_IdleSeconds = 0;
    CVornMessageCatalog m_Catalog;
};
