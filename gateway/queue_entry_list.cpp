// CQueueEntryList: a spool queue's entries in order, indexed by name. See
// gateway/queue_entry_list.h.
#include "gateway/queue_entry_list.h"

#include <algorithm>
#include <utility>

void CQueueEntryList::PushBack(QueueEntry entry) {
    auto [found, added] = m_ByName.try_emplace(entry.m_Name);
    std::vector<Iterator>& positions = found->second;
    try {
        // Reserving first means only the reservation or the list append can throw, so the final
        // push onto positions cannot fail and leave an entry out of the index.
        positions.reserve(positions.size() + 1);  // the push below cannot fail
        m_Entries.push_back(std::move(entry));
    } catch (...) {
        // A map entry made by this call is removed again, so a failed append leaves no empty
        // position vector; an existing name's vector only gained capacity.
        if (added)
            m_ByName.erase(found);
        throw;
    }
    positions.push_back(std::prev(m_Entries.end()));
}

QueueEntry* CQueueEntryList::Find(const std::string& name) {
    auto found = m_ByName.find(name);
    // A name whose last position goes is erased from the map, so front() exists and is its first
    // entry in queue order.
    return found == m_ByName.end() ? nullptr : &*found->second.front();
}

void CQueueEntryList::forget(Iterator it) {
    auto found = m_ByName.find(it->m_Name);
    std::vector<Iterator>& positions = found->second;
    positions.erase(std::find(positions.begin(), positions.end(), it));
    if (positions.empty())
        m_ByName.erase(found);
}

CQueueEntryList::Iterator CQueueEntryList::Erase(Iterator it) {
    // The index is updated while it still names a live entry; the list erase then invalidates it.
    forget(it);
    return m_Entries.erase(it);
}

void CQueueEntryList::Clear() {
    m_Entries.clear();
    m_ByName.clear();
}

void CQueueEntryList::Swap(CQueueEntryList& other) {
    // Both members swap together: std::list::swap keeps iterators valid, so each map still points
    // into the list it came with.
    m_Entries.swap(other.m_Entries);
    m_ByName.swap(other.m_ByName);
}

std::vector<QueueEntry> CQueueEntryList::ToVector() const {
    return std::vector<QueueEntry>(m_Entries.begin(), m_Entries.end());
}
