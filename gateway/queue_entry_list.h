// QueueEntry: one entry of a spool queue (gateway/spool_queue.h).
// CQueueEntryList: the entries of a spool queue in queue order, found by
// name without a walk of the list.
//
//   PushBack     append an entry
//   Find         the first entry of a name, or null
//   EraseName    drop the entries of a name (all, or those a test picks)
//   Erase        drop one entry; the position after it
//   ForName      every entry of a name, in queue order
//   begin / end / Size / Clear / Swap / ToVector
//
// Every operation on a name costs the same whatever the length of the list:
// a queue's operations run under its locks, and a backlog of thousands of
// entries must not make each of them slower. Names are compared exactly.
// PushBack may throw std::bad_alloc (nothing changes then); nothing else
// throws except ToVector (std::bad_alloc).
//
// Threads: none of its own; the owning queue's locks guard it.
#pragma once

#include <time.h>

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

// One entry of a queue.
struct QueueEntry {
    std::string m_Name;
    int m_State = 1;  // 1 ready, 2 taken by a delivery worker
    time_t m_LastAttempt = 0;
    time_t m_Queued = 0;
};

class CQueueEntryList {
public:
    using Iterator = std::list<QueueEntry>::iterator;
    using ConstIterator = std::list<QueueEntry>::const_iterator;

    CQueueEntryList() = default;
    CQueueEntryList(const CQueueEntryList&) = delete;
    CQueueEntryList& operator=(const CQueueEntryList&) = delete;

    void PushBack(QueueEntry entry);
    // The first entry of name in queue order; null when there is none.
    QueueEntry* Find(const std::string& name);
    // Drops every entry of name for which drop(entry) is true.
    template <class Drop>
    void EraseName(const std::string& name, Drop drop);
    void EraseName(const std::string& name) {
        EraseName(name, [](const QueueEntry&) { return true; });
    }
    // Drops the entry at it; the position after it.
    Iterator Erase(Iterator it);
    // Calls f(entry) for every entry of name, in queue order.
    template <class F>
    void ForName(const std::string& name, F f);

    Iterator begin() { return m_Entries.begin(); }
    Iterator end() { return m_Entries.end(); }
    ConstIterator begin() const { return m_Entries.begin(); }
    ConstIterator end() const { return m_Entries.end(); }
    size_t Size() const { return m_Entries.size(); }
    void Clear();
    void Swap(CQueueEntryList& other);
    std::vector<QueueEntry> ToVector() const;

private:
    // Drops it from the positions of its name (REQUIRES: it is listed there).
    void forget(Iterator it);

    std::list<QueueEntry> m_Entries;
    // The positions of each name's entries, in queue order.
    std::unordered_map<std::string, std::vector<Iterator>> m_ByName;
};

template <class Drop>
void CQueueEntryList::EraseName(const std::string& name, Drop drop) {
    auto found = m_ByName.find(name);
    if (found == m_ByName.end())
        return;
    std::vector<Iterator>& positions = found->second;
    size_t kept = 0;
    for (Iterator it : positions) {
        if (drop(*it))
            m_Entries.erase(it);
        else
            positions[kept++] = it;
    }
    positions.resize(kept);
    if (positions.empty())
        m_ByName.erase(found);
}

template <class F>
void CQueueEntryList::ForName(const std::string& name, F f) {
    auto found = m_ByName.find(name);
    if (found == m_ByName.end())
        return;
    for (Iterator it : found->second) f(*it);
}
