// The throttle of failed web log-ins: password guessing gets slow, per
// client address and per account, while the administrator keeps his way in.
//
//   CLoginThrottle::Admit      may a log-in try now? 0, or the seconds to wait
//   CLoginThrottle::Finish     the outcome of an admitted try
//   LoginThrottle              the process-wide throttle of the login command
//
// Rule. Each client address and each account counts its failed tries. The
// first kFreeFailures cost nothing; from then on every try must wait after
// the one before, 1 second after the 5th failure, doubling with each further
// failure up to kMaxDelay seconds. A try that comes too early is refused at
// once with the seconds left: its password is not checked and it counts for
// nothing, so refused tries neither extend the wait nor tell a guesser
// anything. Nothing ever sleeps: a worker thread is never held by a wait.
//
// The administrator. A success clears its address's count, and the address
// is remembered for the account (at most kMaxTrustedPerAccount addresses per
// account, each for kTrustedLifetime seconds): the account's own count does
// not hold an address from which the account logged in before, so a stranger
// who keeps the account throttled cannot keep its owner out; his own address
// stays throttled all the same. From any other address the account's wait is
// at most kMaxDelay seconds.
//
// The kFreeFailures-th failure of an address or an account reports an event
// (catalogue text kEventText: account, address, number of failures).
//
// Tries in flight. An admitted try counts as a failure until Finish says
// otherwise, so that parallel tries from one address cannot pass the rule
// between their admission and their outcome.
//
// Bounds. At most kMaxEntries addresses and kMaxEntries accounts are
// counted; a count idle (no try) for kForgetAfter seconds is forgotten; when
// a table is full, the entry idle longest makes room. Texts (account and
// address) are used as keys only, cut to kMaxKeyLength bytes.
//
// Times come from Now() (core/clock.h), so tests set the clock. Threads:
// any thread; one internal mutex guards everything, and the event is
// reported after it is released. Not copyable.
#pragma once

#include <time.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CLoginThrottle {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr time_t kMaxDelay = 60;
    static constexpr time_t kForgetAfter = 86400;
    static constexpr time_t kTrustedLifetime = 30L * 86400;
    static constexpr size_t kMaxEntries = 4096;
    static constexpr size_t kMaxTrustedPerAccount = 16;
    static constexpr size_t kMaxKeyLength = 256;
    // Event text: failed web log-ins reached the limit (%s account, %s
    // address, %d failures). The number is always kFreeFailures, so the
    // text has no form for a single failure.
    static constexpr int kEventText = 822;
    static_assert(kFreeFailures > 1, "text 822 counts failures in the plural");

    CLoginThrottle() = default;
    CLoginThrottle(const CLoginThrottle&) = delete;
    CLoginThrottle& operator=(const CLoginThrottle&) = delete;

    // What Finish needs to know of an admitted try.
    struct Ticket {
        std::string m_Account;
        std::string m_Address;
        bool m_AccountCounted = false;  // the account's count holds the try
    };

    // 0: the try may go ahead, and must be followed by exactly one Finish
    // with ticket. Otherwise the seconds (1 to kMaxDelay) until a try of
    // account from address is admitted; nothing is counted then. Null texts
    // count as empty.
    time_t Admit(const char* account, const char* address, Ticket& ticket);

    // Outcomes of an admitted try.
    enum Outcome { kFailed, kSucceeded, kNotTried };

    // The outcome of an admitted try: a failure (wrong password) counts for
    // the address and the account; success clears the address and remembers
    // it for the account; kNotTried (refused before its password was
    // checked, e.g. a stale login page) counts for nothing.
    void Finish(const Ticket& ticket, Outcome outcome);

    // Forgets every count and every remembered address (tests start from
    // nothing with it).
    void Reset();

    // The wait (seconds) that failures failed tries impose: 0 below
    // kFreeFailures, then 1, 2, 4, ... up to kMaxDelay.
    static time_t DelayAfter(int failures);

private:
    struct Count {
        int m_Failures = 0;  // failed tries, plus tries in flight
        int m_InFlight = 0;
        time_t m_Last = 0;  // the last admitted try
    };
    typedef std::unordered_map<std::string, Count> Table;

    // REQUIRES (all below): m_Mutex held.
    // Seconds until count admits a try at now; 0 when it does.
    static time_t waitOf(const Count& count, time_t now);
    static time_t waitOf(const Table& table, const std::string& key, time_t now);
    // Takes an admitted try out of flight: failed, it stays counted (true
    // when it was the kFreeFailures-th); otherwise it is uncounted.
    static bool land(Table& table, const std::string& key, bool failed);
    // The count of key, made (with room made) when missing.
    static Count& countOf(Table& table, const std::string& key, time_t now);
    // Whether address logged account in within kTrustedLifetime.
    bool isTrusted(const std::string& account, const std::string& address, time_t now) const;
    void trust(const std::string& account, const std::string& address, time_t now);

    std::mutex m_Mutex;
    Table m_Addresses;
    Table m_Accounts;
    // account -> (address, time of its last success)
    std::unordered_map<std::string, std::vector<std::pair<std::string, time_t>>> m_Trusted;
};

// The throttle of the login command; never destroyed (workers may still
// use it while the process ends).
extern CLoginThrottle& LoginThrottle;
