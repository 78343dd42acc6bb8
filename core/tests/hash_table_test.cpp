/*
 * Tests the string-keyed hash table and its typed wrappers: HashKey, the bucket count chosen from
 * the size hint and how it grows, the case mode, the deleter contract on insert, removing Find and
 * destruction, the First/Next pass and what ends it, key listing and copying. PeekTable shows the
 * bucket count, RecordDeleted stands in for a deleter so that values can be stack or vector ints
 * that are never freed, and Counted counts destructor calls so that CVornMap's ownership can be
 * checked. The destruction test points the event log at a file of its own through an environment
 * variable and loads a small message catalog so that the event text can be matched.
 */
#include "core/hash_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/tests/support/test_catalog.h"
#include "core/vorn_exception.h"

namespace {

// Exposes the bucket count, which only the table itself can see.
class PeekTable : public CVornHashTable {
public:
    using CVornHashTable::CVornHashTable;
    // The destructor takes out and frees every entry before the base destructor runs. Because the
    // base destructor then finds no entries, the event reported for a non-empty table (see the
    // destruction test) never comes from these tests.
    ~PeekTable() override { FreeEntries(TakeAllEntries(), nullptr); }
    // The mask is one less than the bucket count, which is a power of two.
    unsigned Buckets() const { return m_Mask + 1; }
};

// Goes through c_str, so the key ends at the first NUL; keys with NUL bytes are built with an
// explicit length.
CVornString Key(const std::string& text) {
    return CVornString(text.c_str());
}

// Heap values that count how often they are deleted.
struct Counted {
    static int s_Deleted;
    int m_Id;
    explicit Counted(int id) : m_Id(id) {}
    virtual ~Counted() { ++s_Deleted; }
};
int Counted::s_Deleted = 0;

// A deleter that records what it was handed, freeing nothing.
std::vector<void*> g_Deleted;
// Stores the pointer and frees nothing, so the tables may hold addresses of stack or vector ints,
// and a test can check which values the table handed to its deleter.
void RecordDeleted(void* value) {
    g_Deleted.push_back(value);
}

TEST(HashKeyTest, IsLookup2WithInitialValueZero) {
    // Published value of lookup2("hello world", 11, 0).
    EXPECT_EQ(HashKey(Key("hello world")), 447289830u);
    // Keys that differ past the first 12-byte block hash differently.
    EXPECT_NE(HashKey(Key("abcdefghijklmnopq")), HashKey(Key("abcdefghijklmnopr")));
    // The bytes are taken as they are, NUL bytes included.
    EXPECT_NE(HashKey(CVornString("a\0b", 3)), HashKey(CVornString("a\0c", 3)));
}

// Trace of the cases: hints 0 and 1 give 2 buckets, 2 and 3 give 4, 7 gives 8 and 4096 gives 8192.
// A hint that is already a power of two still doubles. A negative hint throws exception 65, with
// the hint in m_Extra.
TEST(HashTableTest, StartsWithTheSmallestPowerOfTwoAboveTheHint) {
    const std::pair<int, unsigned> cases[] = {{0, 2}, {1, 2}, {2, 4}, {3, 4}, {7, 8}, {4096, 8192}};
    for (auto [hint, buckets] : cases) EXPECT_EQ(PeekTable(hint, 0).Buckets(), buckets) << hint;

    try {
        CVornHashTable table(-3, 0);
        ADD_FAILURE() << "no exception";
    } catch (const CVornException& e) {
        EXPECT_EQ(e.m_Code, 65);
        EXPECT_EQ(e.m_Extra, -3);
    }
}

TEST(HashTableTest, GrowsAsItFillsAndFindsEveryKey) {
    PeekTable table(0, 0);
    std::vector<int> values(1000);
    // The table doubles when it already holds as many entries as buckets.
    const std::map<int, unsigned> bucketsAfter = {{2, 2}, {3, 4}, {4, 4}, {5, 8}, {9, 16}};
    for (int i = 0; i < 1000; ++i) {
        values[i] = i;
        table.Insert(Key("key" + std::to_string(i)), &values[i], RecordDeleted);
        auto expected = bucketsAfter.find(i + 1);
        if (expected != bucketsAfter.end()) {
            EXPECT_EQ(table.Buckets(), expected->second) << i + 1;
        }
    }
    EXPECT_EQ(table.Count(), 1000);
    for (int i = 0; i < 1000; ++i) {
        void* found = nullptr;
        ASSERT_TRUE(table.Find(Key("key" + std::to_string(i)), &found, false)) << i;
        EXPECT_EQ(found, &values[i]);
    }
    // With a null out pointer, Find only reports whether the key is present.
    EXPECT_FALSE(table.Find(Key("key1000"), nullptr, false));
}

// In mode 0 keys that differ only in case are separate entries. In mode 1 the second insert
// replaces the first, so only one entry is left and a third spelling finds it.
TEST(HashTableTest, KeyModeDecidesWhetherCaseMatters) {
    int a = 1, b = 2;
    for (int mode : {0, 1}) {
        PeekTable table(0, mode);
        table.Insert(Key("Mail.Host"), &a, RecordDeleted);
        table.Insert(Key("MAIL.host"), &b, RecordDeleted);
        EXPECT_EQ(table.Count(), mode == 0 ? 2 : 1) << mode;
        void* found = nullptr;
        EXPECT_EQ(table.Find(Key("mail.HOST"), &found, false), mode == 1) << mode;
    }

    // In mode 1 the stored form follows the last insert, and Contains gives
    // it back.
    PeekTable table(0, 1);
    table.Insert(Key("alice"), &a, RecordDeleted);
    table.Insert(Key("Alice"), &a, RecordDeleted);
    CVornString name("ALICE");
    // Contains rewrites its argument to the spelling that is stored; for a missing key the
    // argument stays as it was.
    EXPECT_TRUE(table.Contains(name));
    EXPECT_TRUE(name.Equals("Alice", 1));
    CVornString missing("bob");
    EXPECT_FALSE(table.Contains(missing));
    EXPECT_TRUE(missing.Equals("bob", 1));
}

// The deleter gets the value that is replaced, and only when the new pointer differs. Giving it
// the pointer that stays stored would leave the table holding a freed value.
TEST(HashTableTest, InsertHandsOnlyAReplacedOtherValueToTheDeleter) {
    PeekTable table(0, 0);
    int first = 1, second = 2;
    g_Deleted.clear();
    table.Insert(Key("k"), &first, RecordDeleted);
    table.Insert(Key("k"), &second, RecordDeleted);
    EXPECT_EQ(g_Deleted, std::vector<void*>{&first});
    EXPECT_EQ(table.Count(), 1);
    // The same pointer again: it is what stays stored, so it must not go.
    table.Insert(Key("k"), &second, RecordDeleted);
    EXPECT_EQ(g_Deleted, std::vector<void*>{&first});
    void* found = nullptr;
    EXPECT_TRUE(table.Find(Key("k"), &found, false));
    EXPECT_EQ(found, &second);
}

TEST(HashTableTest, FindWithRemoveHandsTheValueBack) {
    PeekTable table(0, 0);
    int one = 1, two = 2;
    g_Deleted.clear();
    table.Insert(Key("one"), &one, RecordDeleted);
    table.Insert(Key("two"), &two, RecordDeleted);
    void* found = nullptr;
    // Removing through Find hands the value back without calling the deleter, so the caller now
    // owns it; a second removal of the same key finds nothing.
    EXPECT_TRUE(table.Find(Key("one"), &found, true));
    EXPECT_EQ(found, &one);
    EXPECT_TRUE(g_Deleted.empty());
    EXPECT_EQ(table.Count(), 1);
    EXPECT_FALSE(table.Find(Key("one"), &found, true));
    EXPECT_TRUE(table.Find(Key("two"), nullptr, false));
}

// Both calls fail on an empty table. With 100 entries every key comes back exactly once, paired
// with its own value.
TEST(HashTableTest, FirstAndNextVisitEachEntryOnce) {
    PeekTable table(0, 0);
    CVornString key;
    void* value = nullptr;
    EXPECT_FALSE(table.First(key, &value));
    EXPECT_FALSE(table.Next(key, &value));

    std::vector<int> values(100);
    for (int i = 0; i < 100; ++i) {
        values[i] = i;
        table.Insert(Key("k" + std::to_string(i)), &values[i], RecordDeleted);
    }
    std::map<std::string, int> seen;
    for (bool more = table.First(key, &value); more; more = table.Next(key, &value)) {
        int i = *static_cast<int*>(value);
        EXPECT_EQ(key.CStr(), "k" + std::to_string(i));
        ++seen[key.CStr()];
    }
    EXPECT_EQ(seen.size(), 100u);
    for (auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;

    // An insert or a removal ends a pass.
    ASSERT_TRUE(table.First(key, &value));
    // After an insert or a removal made during a pass, the next Next returns false instead of
    // going on over buckets that have changed.
    table.Insert(Key("another"), &values[0], RecordDeleted);
    EXPECT_FALSE(table.Next(key, &value));
    ASSERT_TRUE(table.First(key, &value));
    table.Find(Key("k5"), nullptr, true);
    EXPECT_FALSE(table.Next(key, &value));
}

// GetKeys replaces what was in the list, so "stale" is dropped; the keys come in no set order, so
// they are sorted before the comparison.
TEST(HashTableTest, GetKeysReplacesTheListWithEveryKey) {
    PeekTable table(0, 1);
    int v = 0;
    for (const char* k : {"b", "a", "c"}) table.Insert(Key(k), &v, RecordDeleted);
    CVornStringList keys;
    keys.AddTail(CVornString("stale"));
    table.GetKeys(keys);
    std::vector<std::string> got;
    for (int i = 0; i < keys.m_Count; ++i) got.push_back(keys.GetAt(i)->CStr());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

// Copier for CopyFrom: it makes a heap copy, which the target then owns and frees with
// DeleteObject<int>.
void* CopyInt(void* value) {
    return new int(*static_cast<int*>(value));
}

// The copies land in the target: "x" holds 7 at an address other than &x, and the 1 that was there
// before is replaced and deleted.
TEST(HashTableTest, CopyFromStoresCopiesOfEveryValue) {
    PeekTable source(0, 0);
    int x = 7, y = 8;
    source.Insert(Key("x"), &x, RecordDeleted);
    source.Insert(Key("y"), &y, RecordDeleted);
    CVornMap<int> target(0, 0);
    target.Insert(Key("x"), new int(1), DeleteObject<int>);  // replaced, and deleted
    target.CopyFrom(source, CopyInt, DeleteObject<int>);
    EXPECT_EQ(target.Count(), 2);
    int* copy = nullptr;
    ASSERT_TRUE(target.Get("x", &copy));
    EXPECT_EQ(*copy, 7);
    EXPECT_NE(copy, &x);
    ASSERT_TRUE(target.Get("y", &copy));
    EXPECT_EQ(*copy, 8);
}

// Reads the event file of this test, then removes it.
std::string TakeEvents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path.c_str());
    return text.str();
}

TEST(HashTableTest, DestroyingATableWithEntriesReportsThemAndFreesThem) {
    // One error event with the entry count; a single entry is told with a
    // text of its own (the singular). Texts are "M<number> <count>".
    struct Case {
        std::vector<const char*> keys;
        const char* text;
    } cases[] = {{{"a", "b", "c"}, "\tM67 3\t03000000\n"}, {{"a"}, "\tM901 1\t01000000\n"}};
    char dir[] = "/tmp/hash_table_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Loads a catalog with the texts of messages 67 and 901, so that their events can be matched
    // as "M67 3" and "M901 1".
    ASSERT_EQ(0, testsupport::LoadBaseCatalog(
                     std::string(dir) + "/messages",
                     testsupport::NumberedCatalog(902, {{67, " %d"}, {901, " %d"}}), 902));
    std::string events = std::string(dir) + "/events";
    for (const Case& c : cases) {
        // The event log points at the file only while the table lives and is destroyed.
        setenv("ZELORM_EVENTLOG", events.c_str(), 1);
        int v = 0;
        {
            CVornHashTable table(0, 0);
            for (const char* k : c.keys) table.Insert(Key(k), &v, RecordDeleted);
        }  // the process goes on; the leak checker sees the entries freed
        unsetenv("ZELORM_EVENTLOG");
        std::string logged = TakeEvents(events);
        EXPECT_NE(logged.find("\t1\t"), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.text), std::string::npos) << logged;
    }
    testsupport::ClearBaseCatalog();
    unlink((std::string(dir) + "/messages").c_str());
    rmdir(dir);
}

// Trace of s_Deleted: removing v3 makes it 1, removing v4 makes it 2, and removing a missing key
// changes nothing. That leaves 9 entries: 8 objects and the null value. Clear deletes the 8
// objects, for 10, and the two inserted afterwards go with the map, for 12.
TEST(VornMapTest, DeletesEveryValueOnceWhenRemovedClearedOrDestroyed) {
    Counted::s_Deleted = 0;
    {
        CVornMap<Counted> map(0, 1);
        for (int i = 0; i < 10; ++i)
            map.Insert(Key("v" + std::to_string(i)), new Counted(i), DeleteObject<Counted>);
        map.Insert(Key("null"), nullptr, DeleteObject<Counted>);

        Counted* found = nullptr;
        // The map is built in mode 1, so "V3" finds "v3".
        ASSERT_TRUE(map.Get("V3", &found));
        EXPECT_EQ(found->m_Id, 3);
        EXPECT_FALSE(map.Get("v10", &found));

        map.Remove("v3");
        EXPECT_EQ(Counted::s_Deleted, 1);
        map.Remove(Key("v4"));
        map.Remove("absent");
        EXPECT_EQ(Counted::s_Deleted, 2);
        EXPECT_EQ(map.Count(), 9);

        map.Clear();
        EXPECT_EQ(Counted::s_Deleted, 10);
        EXPECT_EQ(map.Count(), 0);
        map.Insert(Key("again"), new Counted(0), DeleteObject<Counted>);
        map.Insert(Key("more"), new Counted(1), DeleteObject<Counted>);
    }
    EXPECT_EQ(Counted::s_Deleted, 12);
}

TEST(VornMapTest, PlainBlocksAreFreed) {
    // The map frees its values with DeleteBlock: Remove frees the strdup block, and the malloc
    // block goes when the map is destroyed.
    CVornMap<char, DeleteBlock> map(0, 0);
    map.Insert(Key("a"), strdup("block"), DeleteBlock);
    map.Insert(Key("b"), malloc(16), DeleteBlock);
    map.Remove("a");
    EXPECT_EQ(map.Count(), 1);
    // The rest goes with the map; the leak checker shows it freed.
}

// Set stores a copy of the value, so changing the source afterwards does not reach the map. Mode 1
// lets every spelling of "subject" reach the one entry.
TEST(VornStringMapTest, SetGetAndRemove) {
    CVornStringMap map(0, 1);
    CVornString value("first");
    map.Set("Subject", value);
    value.Assign("changed");  // the map keeps its own copy
    CVornString out("untouched");
    EXPECT_TRUE(map.Get("subject", out));
    EXPECT_TRUE(out.Equals("first", 1));

    map.Set(Key("SUBJECT"), CVornString("second"));  // the old copy is deleted
    EXPECT_EQ(map.Count(), 1);
    EXPECT_TRUE(map.Get(Key("Subject"), out));
    EXPECT_TRUE(out.Equals("second", 1));

    CVornString kept("kept");
    // A failed Get leaves out as it was.
    EXPECT_FALSE(map.Get("From", kept));
    EXPECT_TRUE(kept.Equals("kept", 1));

    CVornString* stored = nullptr;
    // The pointer form gives the stored string itself rather than a copy.
    EXPECT_TRUE(map.Get("subject", &stored));
    EXPECT_TRUE(stored->Equals("second", 1));

    map.Set("To", CVornString("x"));
    map.Remove("subject");
    map.Remove(Key("to"));
    EXPECT_EQ(map.Count(), 0);
    EXPECT_FALSE(map.Get("Subject", out));
}

}  // namespace
