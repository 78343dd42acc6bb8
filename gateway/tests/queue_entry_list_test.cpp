#include "gateway/queue_entry_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

QueueEntry Entry(const std::string& name, time_t queued, int state = 1) {
    QueueEntry e;
    e.m_Name = name;
    e.m_Queued = queued;
    e.m_State = state;
    return e;
}

// "name:queued" per entry, in order.
std::vector<std::string> Listed(const CQueueEntryList& list) {
    std::vector<std::string> out;
    for (const QueueEntry& e : list) out.push_back(e.m_Name + ":" + std::to_string(e.m_Queued));
    return out;
}

// A name may stand in several entries: finding, dropping and walking a name
// reach exactly its entries, in queue order, and leave the others' order.
TEST(QueueEntryListTest, EntriesOfANameAreFoundAndDroppedInQueueOrder) {
    CQueueEntryList list;
    list.PushBack(Entry("Ma", 1));
    list.PushBack(Entry("Mb", 2));
    list.PushBack(Entry("Ma", 3, 2));
    list.PushBack(Entry("Mc", 4));
    list.PushBack(Entry("Ma", 5));

    ASSERT_NE(nullptr, list.Find("Ma"));
    EXPECT_EQ(1, list.Find("Ma")->m_Queued);
    EXPECT_EQ(nullptr, list.Find("M"));
    std::vector<time_t> seen;
    list.ForName("Ma", [&](QueueEntry& e) { seen.push_back(e.m_Queued); });
    EXPECT_EQ((std::vector<time_t>{1, 3, 5}), seen);

    // Only the ready ones: the taken entry stays, and is now the first.
    list.EraseName("Ma", [](const QueueEntry& e) { return e.m_State != 2; });
    EXPECT_EQ((std::vector<std::string>{"Mb:2", "Ma:3", "Mc:4"}), Listed(list));
    EXPECT_EQ(3, list.Find("Ma")->m_Queued);

    // One entry by position; then the name's last one.
    auto next = list.Erase(list.begin());
    EXPECT_EQ("Ma", next->m_Name);
    EXPECT_EQ(nullptr, list.Find("Mb"));
    list.EraseName("Ma");
    EXPECT_EQ(nullptr, list.Find("Ma"));
    EXPECT_EQ((std::vector<std::string>{"Mc:4"}), Listed(list));

    // A name dropped and added again is found at its new place.
    list.PushBack(Entry("Ma", 6));
    EXPECT_EQ(6, list.Find("Ma")->m_Queued);
    EXPECT_EQ(2u, list.Size());

    CQueueEntryList other;
    other.Swap(list);
    EXPECT_EQ(0u, list.Size());
    EXPECT_EQ(nullptr, list.Find("Mc"));
    EXPECT_EQ((std::vector<std::string>{"Mc:4", "Ma:6"}), Listed(other));
    EXPECT_EQ(2u, other.ToVector().size());
    other.Clear();
    EXPECT_EQ(nullptr, other.Find("Ma"));
}

}  // namespace
