// CLoginThrottle: the throttle of failed web log-ins (see
// webadmin/login_throttle.h for the contract).
#include "webadmin/login_throttle.h"

#include <algorithm>

#include "core/clock.h"
#include "core/event_log.h"
#include "platform/event_log.h"

// Counts failed web log-ins per client address and per account and turns each count into a wait
// that doubles once the free failures are used up, capped at kMaxDelay. Admit charges each
// admitted try as a failure in advance and marks it in flight; Finish, given that try's ticket and
// outcome, lands it: a failure keeps the charge, anything else takes it back. A right password
// clears the address's count and trusts that address for the account, so Admit then skips the
// account's wait and count for the pair. All three tables share m_Mutex and are bounded by
// kMaxEntries; the one shared instance is made with new and never deleted.
CLoginThrottle& LoginThrottle = *new CLoginThrottle;

namespace {

// A null text becomes the empty key; texts longer than kMaxKeyLength are cut, so two that differ
// only past that length share one count.
std::string keyOf(const char* text) {
    std::string key = text != nullptr ? text : "";
    if (key.size() > CLoginThrottle::kMaxKeyLength)
        key.resize(CLoginThrottle::kMaxKeyLength);
    return key;
}

}  // namespace

void CLoginThrottle::Reset() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Addresses.clear();
    m_Accounts.clear();
    m_Trusted.clear();
}

// The wait grows as 1 << (failures - kFreeFailures): at kFreeFailures it is 1, three failures
// later 8, never above kMaxDelay.
time_t CLoginThrottle::DelayAfter(int failures) {
    if (failures < kFreeFailures)
        return 0;
    const int doublings = failures - kFreeFailures;
    // 2^6 already passes the cap; no shift may overflow.
    if (doublings >= 6)
        return kMaxDelay;
    return std::min<time_t>(kMaxDelay, static_cast<time_t>(1) << doublings);
}

// The wait runs from the last charged failure: with delay 4, m_Last 100 and now 102 it is 2; once
// now reaches 104 it is 0.
time_t CLoginThrottle::waitOf(const Count& count, time_t now) {
    const time_t delay = DelayAfter(count.m_Failures);
    if (delay == 0)
        return 0;
    // A clock set back must not lengthen the wait past the cap.
    const time_t until = count.m_Last + delay;
    if (now >= until)
        return 0;
    return std::min(until - now, delay);
}

time_t CLoginThrottle::waitOf(const Table& table, const std::string& key, time_t now) {
    auto found = table.find(key);
    return found == table.end() ? 0 : waitOf(found->second, now);
}

// Returns the existing entry or a new zeroed one; entries with tries in flight are never evicted,
// so when every entry is in flight the table may pass kMaxEntries.
CLoginThrottle::Count& CLoginThrottle::countOf(Table& table, const std::string& key, time_t now) {
    auto found = table.find(key);
    if (found != table.end())
        return found->second;
    if (table.size() >= kMaxEntries) {
        // Forget what has been idle long enough; if nothing has, the entry
        // idle longest (a try in flight keeps its entry).
        for (auto it = table.begin(); it != table.end();) {
            if (it->second.m_InFlight == 0 && now - it->second.m_Last > kForgetAfter)
                it = table.erase(it);
            else
                ++it;
        }
        if (table.size() >= kMaxEntries) {
            auto oldest = table.end();
            for (auto it = table.begin(); it != table.end(); ++it)
                if (it->second.m_InFlight == 0 &&
                    (oldest == table.end() || it->second.m_Last < oldest->second.m_Last))
                    oldest = it;
            if (oldest != table.end())
                table.erase(oldest);
        }
    }
    return table[key];
}

// Returns true only when this failure makes the settled failures (charged minus still in flight)
// equal kFreeFailures, so the event is raised once per crossing rather than on every later
// failure.
bool CLoginThrottle::land(Table& table, const std::string& key, bool failed) {
    auto found = table.find(key);
    if (found == table.end())
        return false;
    Count& count = found->second;
    if (count.m_InFlight > 0)
        --count.m_InFlight;
    if (failed)
        return count.m_Failures - count.m_InFlight == kFreeFailures;
    if (count.m_Failures > 0)
        --count.m_Failures;
    return false;
}

// Both differences are bounded, so a trust time more than kTrustedLifetime ahead of a clock set
// back does not count either.
bool CLoginThrottle::isTrusted(const std::string& account, const std::string& address,
                               time_t now) const {
    auto found = m_Trusted.find(account);
    if (found == m_Trusted.end())
        return false;
    for (const auto& [known, when] : found->second)
        if (known == address && now - when <= kTrustedLifetime && when - now <= kTrustedLifetime)
            return true;
    return false;
}

// When the table is full, a new account displaces whichever account comes first in the table's
// order, not the oldest.
void CLoginThrottle::trust(const std::string& account, const std::string& address, time_t now) {
    if (m_Trusted.find(account) == m_Trusted.end() && m_Trusted.size() >= kMaxEntries) {
        // Only right passwords make entries here; still, a bound is a bound.
        m_Trusted.erase(m_Trusted.begin());
    }
    auto& addresses = m_Trusted[account];
    for (auto& [known, when] : addresses) {
        if (known == address) {
            when = now;
            return;
        }
    }
    if (addresses.size() >= kMaxTrustedPerAccount) {
        auto oldest = std::min_element(addresses.begin(), addresses.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        addresses.erase(oldest);
    }
    addresses.emplace_back(address, now);
}

// The charge is made before the password is checked, so concurrent tries from one address already
// see each other's failures; a try refused here is not charged and does not extend the wait.
time_t CLoginThrottle::Admit(const char* account, const char* address, Ticket& ticket) {
    ticket.m_Account = keyOf(account);
    ticket.m_Address = keyOf(address);
    ticket.m_AccountCounted = false;
    const time_t now = Now();
    std::lock_guard<std::mutex> guard(m_Mutex);
    // The account's count does not hold where its owner logged in before:
    // a stranger's failures must not keep him out.
    const bool trusted = isTrusted(ticket.m_Account, ticket.m_Address, now);
    time_t wait = waitOf(m_Addresses, ticket.m_Address, now);
    if (!trusted)
        wait = std::max(wait, waitOf(m_Accounts, ticket.m_Account, now));
    if (wait > 0)
        return wait;
    Count& byAddress = countOf(m_Addresses, ticket.m_Address, now);
    ++byAddress.m_Failures;
    ++byAddress.m_InFlight;
    byAddress.m_Last = now;
    if (!trusted) {
        Count& byAccount = countOf(m_Accounts, ticket.m_Account, now);
        ++byAccount.m_Failures;
        ++byAccount.m_InFlight;
        byAccount.m_Last = now;
        ticket.m_AccountCounted = true;
    }
    return 0;
}

// Must be called once for each Admit that returned 0, with that call's ticket; otherwise the
// in-flight mark stays and keeps the entry from eviction.
void CLoginThrottle::Finish(const Ticket& ticket, Outcome outcome) {
    const time_t now = Now();
    int reached = 0;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        if (outcome == kNotTried) {
            (void)land(m_Addresses, ticket.m_Address, false);
            if (ticket.m_AccountCounted)
                (void)land(m_Accounts, ticket.m_Account, false);
            return;
        }
        if (outcome == kSucceeded) {
            (void)land(m_Addresses, ticket.m_Address, false);
            auto found = m_Addresses.find(ticket.m_Address);
            // The address proved itself: its count starts again (tries
            // still in flight keep theirs).
            if (found != m_Addresses.end()) {
                // Keeping the in-flight count as failures leaves each pending try's charge for its
                // own Finish to take back.
                found->second.m_Failures = found->second.m_InFlight;
                if (found->second.m_InFlight == 0)
                    m_Addresses.erase(found);
            }
            if (ticket.m_AccountCounted)
                (void)land(m_Accounts, ticket.m_Account, false);
            trust(ticket.m_Account, ticket.m_Address, now);
            return;
        }
        if (land(m_Addresses, ticket.m_Address, true))
            reached = kFreeFailures;
        if (ticket.m_AccountCounted) {
            if (land(m_Accounts, ticket.m_Account, true))
                reached = kFreeFailures;
        } else {
            // A trusted address's failure still counts for the account.
            Count& byAccount = countOf(m_Accounts, ticket.m_Account, now);
            ++byAccount.m_Failures;
            byAccount.m_Last = now;
            if (byAccount.m_Failures - byAccount.m_InFlight == kFreeFailures)
                reached = kFreeFailures;
        }
    }
    // The event is written after the mutex is released.
    if (reached > 0)
        LogEventStrStrInt(kEventText, platform::kEventWarning, ticket.m_Account.c_str(),
                          ticket.m_Address.c_str(), reached);
}
