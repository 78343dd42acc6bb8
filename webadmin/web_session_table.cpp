// CWebSessionTable: the login sessions of the web administration (see
// webadmin/web_session_table.h for the contract).
#include "webadmin/web_session_table.h"

#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config/activity_log.h"
#include "config/config_store.h"
#include "core/clock.h"
#include "core/message_catalog.h"
#include "platform/sockets.h"

namespace {

// Activity record (4, 2, 1): a session ended.
constexpr int kRecordClass = 4;
constexpr int kRecordEvent = 2;
constexpr int kRecordStatus = 1;
constexpr int kTextField = 100;

// Ids are 64 random bits: with a few thousand live ids, guessing one takes
// about 2^52 requests.
// With at most a few thousand live ids among 2^64, a draw that hits one
// means the random source is broken; a few tries tell.
constexpr int kIdAttempts = 8;

// A timeout beyond this many minutes (about a century) is read as this, so
// that the limit in seconds cannot overflow.
constexpr long kMaxTimeoutMinutes = 100L * 366 * 24 * 60;

bool isEmpty(const char* text) {
    return text == nullptr || *text == '\0';
}

// The idle limit of logged-in sessions in seconds. Read before the table's
// lock is taken, so that a reload of the configuration never runs under it.
time_t idleLimit() {
    long minutes = 0;
    CVornString text(CVornString::kUnlocked);
    if (CVornConfigStore::GetSetting(nullptr, nullptr, "AuthTimeout", text) == 0)
        minutes = text.ToLong();
    if (minutes <= 0)
        minutes = CWebSessionTable::kDefaultTimeoutMinutes;
    if (minutes > kMaxTimeoutMinutes)
        minutes = kMaxTimeoutMinutes;
    return static_cast<time_t>(minutes) * 60;
}

}  // namespace

CWebSessionTable::CWebSessionTable(int pendingLimit, int perClientLimit)
    : m_PendingLimit(pendingLimit < 1 ? 1 : pendingLimit),
      m_PerClientLimit(perClientLimit < 1 ? 1 : perClientLimit) {}

// The map deletes every session left.
CWebSessionTable::~CWebSessionTable() = default;

void CWebSessionTable::NewId(CVornString& id, const char* client) {
    id.Clear();
    CVornLockGuard guard(m_Lock);
    CVornString key(CVornString::kUnlocked);
    if (!drawId(key))
        return;
    try {
        addSession(key, Now(), client);
        id.Assign(key);
    } catch (const std::bad_alloc&) {
        removeSession(key);
        id.Clear();
    }
}

int CWebSessionTable::Issue(const char* id, time_t issueTime, const char* client) {
    if (isEmpty(id) || issueTime <= 0)
        return 1;
    CVornLockGuard guard(m_Lock);
    try {
        addSession(CVornString(id, CVornString::kUnlocked), issueTime, client);
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return 0;
}

int CWebSessionTable::Login(const char* user, const char* password, const char* client,
                            const char* issuedText, const char* id, char checkFlag, int maximum,
                            CVornString& newId) {
    newId.Clear();
    if (isEmpty(id))
        return kLoginNoId;
    if (isEmpty(user))
        return kLoginNoUser;
    time_t limit = idleLimit();
    CVornString key(id, CVornString::kUnlocked);
    uint64_t serial = 0;
    {
        CVornLockGuard guard(m_Lock);
        int result = checkLogin(key, issuedText, maximum, limit, &serial);
        if (result != kLoginOk)
            return result;
    }

    // The check may ask the system's account services, which take seconds
    // to refuse a wrong password; under the table's lock that would stall
    // every request of every administrator.
    // An account without a password is never logged in: the store's check
    // takes any password for a virtual user without a hash, and a system
    // account may be set to accept an empty one.
    if (isEmpty(password) || CVornConfigStore::IsUserWithoutPassword(user))
        return kLoginBadPassword;
    if (CVornConfigStore::CheckPassword(user, password, checkFlag) != 0)
        return kLoginBadPassword;

    CVornLockGuard guard(m_Lock);
    // Meanwhile the session may have been replaced, removed or logged in by
    // another request with the same cookie, and other logins may have
    // filled the allowed number.
    CWebSession* session = find(key);
    if (session == nullptr)
        return kLoginUnknownId;
    if (session->m_Serial != serial || !session->IsPending())
        return kLoginBadIssued;
    if (maximum > 0 && loggedInCount() + 1 > maximum)
        return kLoginTooMany;
    // The logged-in session gets an id of its own: the login page's id may
    // have been planted by someone else (a link, a shared machine) and must
    // not become a logged-in cookie.
    CVornString fresh(CVornString::kUnlocked);
    if (!drawId(fresh))
        return kLoginNoId;
    newId.Assign(fresh);
    session->m_User.Assign(user);
    session->m_ClientAddress.Assign(client ? client : "");
    void* value = nullptr;
    (void)m_Sessions.Find(key, &value, true);
    try {
        m_Sessions.Insert(fresh, session, &DeleteObject<CWebSession>);
    } catch (const std::bad_alloc&) {
        // Neither key holds it now: the session is gone (a failure, never a
        // login under the old id).
        notPending(*session);
        delete session;
        newId.Clear();
        return kLoginNoId;
    }
    notPending(*session);
    session->m_Issued = 0;
    // The idle time runs from the login: counted from the login page's
    // issue, a user who took longer than the timeout to type the password
    // would be logged in and then at once refused as expired.
    session->m_LastAccess = Now();
    if (session->m_Hits < INT_MAX)
        ++session->m_Hits;
    return kLoginOk;
}

int CWebSessionTable::Validate(const char* id, CVornString& user, CVornString& client,
                               time_t& previousAccess) {
    user.Clear();
    client.Clear();
    previousAccess = 0;
    if (isEmpty(id))
        return 0;
    time_t limit = idleLimit();
    CVornString key(id, CVornString::kUnlocked);
    CVornLockGuard guard(m_Lock);
    CWebSession* session = find(key);
    if (session == nullptr || session->IsPending())
        return 0;
    time_t now = Now();
    if (isExpired(*session, now, limit)) {
        recordExpiry(*session);
        removeSession(key);
        return 0;
    }
    previousAccess = session->m_LastAccess;
    session->m_LastAccess = now;
    if (session->m_Hits < INT_MAX)
        ++session->m_Hits;
    user.Assign(session->m_User);
    client.Assign(session->m_ClientAddress);
    return 1;
}

int CWebSessionTable::Remove(const char* id) {
    if (isEmpty(id))
        return 1;
    CVornString key(id, CVornString::kUnlocked);
    CVornLockGuard guard(m_Lock);
    if (find(key) == nullptr)
        return 1;
    removeSession(key);
    return 0;
}

// ---- Helpers, all under m_Lock

CWebSession* CWebSessionTable::find(const CVornString& id) {
    void* value = nullptr;
    if (!m_Sessions.Find(id, &value, false))
        return nullptr;
    return static_cast<CWebSession*>(value);
}

void CWebSessionTable::removeSession(const CVornString& id) {
    void* value = nullptr;
    if (!m_Sessions.Find(id, &value, true))
        return;
    CWebSession* session = static_cast<CWebSession*>(value);
    if (session != nullptr)
        notPending(*session);
    delete session;
}

void CWebSessionTable::notPending(CWebSession& session) {
    if (!session.IsPending())
        return;
    --m_PendingCount;
    auto found = m_PendingByClient.find(session.m_IssuedTo);
    if (found != m_PendingByClient.end() && --found->second <= 0)
        m_PendingByClient.erase(found);
    // Counted once: a session leaves the counts only once.
    session.m_IssuedTo.clear();
    session.m_IssuedTo.shrink_to_fit();
}

bool CWebSessionTable::drawId(CVornString& id) {
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
        uint64_t value = 0;
        if (!platform::SecureRandom(&value, sizeof value))
            return false;
        char text[32];
        snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
        id.Assign(text);
        if (find(id) == nullptr)
            return true;
    }
    id.Clear();
    return false;
}

void CWebSessionTable::addSession(const CVornString& id, time_t issueTime, const char* client) {
    removeSession(id);
    std::string issuedTo = client != nullptr ? client : "";
    // A client over its share loses its own oldest login page first, so
    // that a flood from one address cannot push out anyone else's.
    auto own = m_PendingByClient.find(issuedTo);
    if (own != m_PendingByClient.end() && own->second >= m_PerClientLimit)
        evictOldestPending(issuedTo);
    while (m_PendingCount >= m_PendingLimit && m_PendingCount > 0)
        evictOldestPending(heaviestClient());
    std::unique_ptr<CWebSession> session = std::make_unique<CWebSession>();
    session->m_Issued = issueTime;
    session->m_LastAccess = Now();
    session->m_Serial = ++m_NextSerial;
    session->m_IssuedTo = issuedTo;
    ++m_PendingByClient[issuedTo];
    ++m_PendingCount;
    try {
        m_Sessions.Insert(id, session.get(), &DeleteObject<CWebSession>);
    } catch (...) {
        notPending(*session);
        throw;
    }
    session.release();
}

std::string CWebSessionTable::heaviestClient() const {
    std::string heaviest;
    int most = 0;
    for (const auto& [client, count] : m_PendingByClient) {
        if (count > most) {
            most = count;
            heaviest = client;
        }
    }
    return heaviest;
}

void CWebSessionTable::evictOldestPending(const std::string& client) {
    CVornString key(CVornString::kUnlocked);
    CVornString oldest(CVornString::kUnlocked);
    uint64_t oldestSerial = UINT64_MAX;
    void* value = nullptr;
    for (bool more = m_Sessions.First(key, &value); more; more = m_Sessions.Next(key, &value)) {
        CWebSession* session = static_cast<CWebSession*>(value);
        if (session != nullptr && session->IsPending() && session->m_IssuedTo == client &&
            session->m_Serial < oldestSerial) {
            oldestSerial = session->m_Serial;
            oldest.Assign(key);
        }
    }
    if (oldestSerial == UINT64_MAX) {
        // The counts said there was one: believe the table instead.
        m_PendingByClient.erase(client);
        if (m_PendingByClient.empty())
            m_PendingCount = 0;
        return;
    }
    removeSession(oldest);
}

bool CWebSessionTable::isExpired(const CWebSession& session, time_t now, time_t idleLimit) {
    time_t idle = now - session.m_LastAccess;
    return idle > (session.IsPending() ? kPendingLifetime : idleLimit);
}

void CWebSessionTable::recordExpiry(CWebSession& session) {
    CVornStringMap record;
    ActivityRecordStart(record, kRecordClass, kRecordEvent, kRecordStatus, session.m_User.CStr(),
                        session.m_ClientAddress.CStr());
    ActivityRecordSetText(record, kTextField, GetCatalogText(kExpiredText));
    ActivityLogWrite(record);
}

void CWebSessionTable::purge(time_t idleLimit) {
    time_t now = Now();
    // A clock set back purges at once rather than waiting for the old time.
    if (now >= m_LastPurge && now - m_LastPurge < kPurgeInterval)
        return;
    // Removing entries would end the table's iteration: note the ids first.
    std::vector<std::string> expired;
    CVornString key(CVornString::kUnlocked);
    void* value = nullptr;
    for (bool more = m_Sessions.First(key, &value); more; more = m_Sessions.Next(key, &value)) {
        CWebSession* session = static_cast<CWebSession*>(value);
        if (session != nullptr && isExpired(*session, now, idleLimit))
            expired.emplace_back(key.CStr(), static_cast<size_t>(key.Length()));
    }
    for (const std::string& id : expired) {
        CVornString expiredKey(id.data(), static_cast<int>(id.size()), CVornString::kUnlocked);
        CWebSession* session = find(expiredKey);
        if (session == nullptr)
            continue;
        recordExpiry(*session);
        removeSession(expiredKey);
    }
    m_LastPurge = now;
}

int CWebSessionTable::loggedInCount() {
    return m_Sessions.Count() - m_PendingCount;
}

int CWebSessionTable::checkLogin(const CVornString& id, const char* issuedText, int maximum,
                                 time_t idleLimit, uint64_t* serial) {
    purge(idleLimit);
    if (maximum > 0 && loggedInCount() + 1 > maximum)
        return kLoginTooMany;
    CWebSession* session = find(id);
    if (session == nullptr)
        return kLoginUnknownId;
    // A logged-in session (issued 0) is never logged in again: its cookie
    // would otherwise take a login whose issued text is any of 0 to 10.
    if (!session->IsPending())
        return kLoginBadIssued;
    long issued = CVornString(issuedText, CVornString::kUnlocked).ToLong();
    if (issued < session->m_Issued || issued - session->m_Issued > kIssuedWindow)
        return kLoginBadIssued;
    *serial = session->m_Serial;
    return kLoginOk;
}
