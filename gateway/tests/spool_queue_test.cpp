/*
 * Exercises the spool queue. CMessageQueue keeps one index file per queue, made of "queued
 * last-attempt name" lines ended by CRLF plus "- name" removal lines. It hands out locked
 * CQueuedMessage objects through TakeNext and gets them back through Release, Remove or MoveTo.
 * The fixture builds real spooled messages with MakeMessage and keeps taken messages in a static
 * list, which TearDown frees if a test never handed them back. It checks a message's lock from a
 * second thread. The tests cover index parsing, rewriting and compaction, crash and kill recovery
 * through RecoverSpool, two forked processes sharing one spool, and worker threads sharing one
 * queue object.
 */
#include "gateway/spool_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/child_holder.h"
#include "core/vorn_mutex.h"
#include "gateway/queued_message.h"
#include "gateway/tests/support/spool_fixture.h"
#include "core/pseudo_random.h"
#include "core/tests/support/vorn_helpers.h"

namespace {

namespace fs = std::filesystem;
using spooltest::ReadWhole;
using spooltest::WriteWhole;

// Holds the lock of a message in a forked child.
class MessageHolder : public testsupport::ChildHolder {
public:
    // The child creates a mutex named after the message and locks it. The callback it returns
    // unlocks the mutex when the test asks the child to let go, so the parent sees the message as
    // busy for as long as the child holds it.
    explicit MessageHolder(const std::string& name)
        : testsupport::ChildHolder(
              [name]() -> Release {
                  // Held through a shared_ptr so the release lambda keeps the mutex alive after
                  // this setup lambda has returned.
                  auto m = std::make_shared<CVornMutex>(("TKMSG" + name).c_str());
                  m->Lock();
                  return [m] {
                      m->Unlock();
                      return true;
                  };
              },
              false) {}
};

// Fixture helpers build messages, take and return them, and read back queue state; m_Spool, m_Now,
// SetClock, SpoolPath and Events come from spooltest::SpoolTest.
class SpoolQueueTest : public spooltest::SpoolTest {
protected:
    // A complete spooled message with one recipient; its name.
    std::string MakeMessage(const char* recipient = "r@x.org") {
        // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
        // void. The message stays locked while sender, recipient and body are written, then the
        // envelope is written and the lock dropped, so a later TakeNext can read a whole envelope
        // and lock it.
        CQueuedMessage message;
        EXPECT_EQ(0, message.Open(nullptr, m_Spool.c_str()));
        EXPECT_EQ(0, message.Lock());
        EXPECT_EQ(0, message.SetSender("s@x.org"));
        message.SetComplete(1);
        EXPECT_EQ(0, message.AddRecipient(recipient, 1, 0, 0));
        EXPECT_EQ(0, message.OpenBodyForWrite(2, 0));
        EXPECT_EQ(0, message.AppendBody(CVornString("Subject: t\r\n\r\nbody\r\n")));
        EXPECT_EQ(0, message.CloseBody());
        EXPECT_EQ(0, message.WriteEnvelope());
        message.Unlock();
        return message.GetName();
    }

    // Two messages queued at times 1 and 2; their names.
    std::pair<std::string, std::string> AddTwoMessages(CMessageQueue& queue) {
        // Braced members are initialised left to right, so the first name is made and queued
        // first, at time 1, and comes ahead of the second, at time 2.
        std::pair<std::string, std::string> names{MakeMessage(), MakeMessage()};
        EXPECT_EQ(0, queue.Add(names.first.c_str(), 1, 0));
        EXPECT_EQ(0, queue.Add(names.second.c_str(), 2, 0));
        return names;
    }

    // "name:state:queued:last" per entry.
    static std::vector<std::string> Entries(CMessageQueue& queue) {
        std::vector<std::string> out;
        // Each entry comes out as, for example, "Mabc:1:1:0": state 1 for a ready entry, 2 while
        // taken, then queued time and last attempt.
        for (const QueueEntry& e : queue.Snapshot())
            out.push_back(e.m_Name + ":" + std::to_string(e.m_State) + ":" +
                          std::to_string(e.m_Queued) + ":" + std::to_string(e.m_LastAttempt));
        return out;
    }

    static std::string Take(CMessageQueue& queue, const std::string& directory) {
        CQueuedMessage* message = queue.TakeNext(directory.c_str());
        if (!message)
            return "<none>";
        std::string name = message->GetName();
        EXPECT_TRUE(message->IsLocked());
        taken().push_back(std::unique_ptr<CQueuedMessage>(message));
        return name;
    }

    // Messages taken and not yet handed back, by name.
    static std::vector<std::unique_ptr<CQueuedMessage>>& taken() {
        // One list shared by every test of the fixture; only the main thread uses it, and TearDown
        // empties it between tests.
        static std::vector<std::unique_ptr<CQueuedMessage>> s_Taken;
        return s_Taken;
    }
    // Gives up ownership and leaves a null slot, which the m check skips next time. The caller
    // passes the raw pointer on to Release, Remove or MoveTo and never deletes it itself.
    CQueuedMessage* Taken(const std::string& name) {
        for (auto& m : taken()) {
            if (m && m->GetName() == name)
                return m.release();
        }
        return nullptr;
    }

    // Held messages are destroyed before the base fixture tears down the spool they live in.
    void TearDown() override {
        taken().clear();
        SpoolTest::TearDown();
    }

    void SetModTime(const std::string& path, time_t t) {
        // Access and modification times are both set to t. This ages files relative to the
        // 600-second age that RecoverSpool is given below.
        struct timeval times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(0, utimes(path.c_str(), times));
    }

    // Tried with a fresh mutex of the same name on a separate thread. TryLock returning 0 means no
    // one held it, and the mutex is unlocked at once so the check itself leaves nothing locked.
    bool LockIsFree(const std::string& name) {
        bool free = false;
        std::thread other([&] {
            CVornMutex m(("TKMSG" + name).c_str());
            free = m.TryLock() == 0;
            if (free)
                m.Unlock();
        });
        other.join();
        return free;
    }
};

// Both new entries are due at once; a released one is not due again until more than 900 seconds
// after its release.
TEST_F(SpoolQueueTest, NewEntriesAreDueAtOnceReleasedOnesAfterTheRetryInterval) {
    CMessageQueue fast("fastq", m_Spool.c_str());
    std::string a = MakeMessage();
    std::string b = MakeMessage();
    ASSERT_EQ(0, fast.Add(a.c_str(), m_Now, 0));
    // Time 0 is written to the index as 0 but held in memory as the current time.
    ASSERT_EQ(0, fast.Add(b.c_str(), 0, 0));
    std::string now = std::to_string(m_Now);
    EXPECT_EQ(now + " 0 " + a + "\r\n0 0 " + b + "\r\n", spooltest::LiveIndex(SpoolPath("fastq")));
    // Time queued 0 is written as given, held as now.
    EXPECT_EQ((std::vector<std::string>{a + ":1:" + now + ":0", b + ":1:" + now + ":0"}),
              Entries(fast));

    EXPECT_EQ(a, Take(fast, m_Spool));
    EXPECT_EQ(b, Take(fast, m_Spool));
    EXPECT_EQ("<none>", Take(fast, m_Spool));
    // Release hands the lock back and records the attempt: last attempt becomes now while the
    // entry stays ready (state 1).
    EXPECT_EQ(0, fast.Release(Taken(a)));
    EXPECT_TRUE(LockIsFree(a));
    EXPECT_EQ(a + ":1:" + now + ":" + now, Entries(fast)[0]);

    // SetClock moves m_Now along, so the next call lands 901 seconds after the release. At 900
    // seconds a is not yet due; at 901 it is.
    SetClock(m_Now + 900);
    EXPECT_EQ("<none>", Take(fast, m_Spool));
    SetClock(m_Now + 1);
    EXPECT_EQ(a, Take(fast, m_Spool));
}

// Another process's rewrite can leave the index's stamp as it was (file
// times move in clock ticks, sizes match, inode numbers are reused): the
// queue must still see the change.
TEST_F(SpoolQueueTest, AnIndexChangedBehindAnUnchangedStampIsStillRead) {
    CMessageQueue fast("fastq", m_Spool.c_str());
    std::string a = MakeMessage();
    std::string b = MakeMessage();
    // Equal name lengths make the rewritten index exactly as long as the old one, so size cannot
    // reveal the change.
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(0, fast.Add(a.c_str(), 1, 0));
    ASSERT_TRUE(fast.Holds(a.c_str()));

    struct stat before;
    ASSERT_EQ(0, stat(SpoolPath("fastq").c_str(), &before));
    WriteWhole(SpoolPath("fastq"), "1 0 " + b + "\r\n");  // same file, same size
    // Access and modification times are put back to their earlier values, leaving content as the
    // only thing that differs.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, SpoolPath("fastq").c_str(), times, 0));

    // Only b is due: a's line is gone from the file, so a has left the queue.
    EXPECT_EQ(b, Take(fast, m_Spool));
    EXPECT_EQ("<none>", Take(fast, m_Spool));
}

TEST_F(SpoolQueueTest, BadNamesAreRefused) {
    CMessageQueue fast("fastq", m_Spool.c_str());
    ASSERT_EQ(0, fast.Add("Mok", 1, 0));
    std::string before = spooltest::LiveIndex(SpoolPath("fastq"));
    // The names are empty, contain a space, a CRLF that would inject a second index line, or a
    // tab, or are 4096 characters long. Each Add returns 1 and leaves the index untouched.
    const std::string cases[] = {"", "a b", "a\r\n1 2 evil", "a\tb", std::string(4096, 'M')};
    for (const std::string& name : cases) EXPECT_EQ(1, fast.Add(name.c_str(), 1, 0)) << name;
    EXPECT_EQ(1, fast.Add(nullptr, 1, 0));
    // 4095 characters is still accepted, so the limit lies between 4095 and 4096.
    EXPECT_EQ(0, fast.Add(std::string(4095, 'M').c_str(), 1, 0));
    EXPECT_EQ(before + "1 0 " + std::string(4095, 'M') + "\r\n", spooltest::LiveIndex(SpoolPath("fastq")));
}

// The in-memory entries are the source when the file disappears. The next Add writes all three
// lines again, with owner read and write permissions only.
TEST_F(SpoolQueueTest, DeletedIndexIsWrittenAgainFromMemory) {
    CMessageQueue fast("fastq", m_Spool.c_str());
    ASSERT_EQ(0, fast.Add("M1", 1, 0));
    ASSERT_EQ(0, fast.Add("M2", 2, 0));
    fs::remove(SpoolPath("fastq"));
    ASSERT_EQ(0, fast.Add("M3", 3, 0));
    EXPECT_EQ("1 0 M1\r\n2 0 M2\r\n3 0 M3\r\n", spooltest::LiveIndex(SpoolPath("fastq")));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(SpoolPath("fastq")).permissions() & fs::perms::all);
    fs::remove(SpoolPath("fastq"));
    // The entries have no envelopes, so Take drops them all. The index is written back empty, and
    // the file still exists.
    EXPECT_EQ("<none>", Take(fast, m_Spool));  // M1..M3 have no envelopes
    EXPECT_EQ("", spooltest::LiveIndex(SpoolPath("fastq")));
    EXPECT_TRUE(fs::exists(SpoolPath("fastq")));
}

// Another writer's rewrite is adopted at the next operation. Malformed lines are dropped, except
// that a bare LF ending is accepted.
TEST_F(SpoolQueueTest, IndexChangesOfAnotherWriterAreMirrored) {
    CMessageQueue fast("fastq", m_Spool.c_str());
    const auto [a, b] = AddTwoMessages(fast);
    EXPECT_EQ(a, Take(fast, m_Spool));

    // Another process rewrites the index: drops both lines, adds two and
    // some malformed ones.
    // Two lines run together (a crash cut the first) are refused too.
    WriteWhole(SpoolPath("fastq"), "5 0 Mext\r\n6 7 Mother\nbad line\r\n1 2\r\n1 x M3\r\n\r\n8 9 " +
                                       std::string(4096, 'M') +
                                       "\r\n1 0 M41 0 M5\r\n- Mext1 0 M6\r\n- Mother 1 0 M7\r\n");
    // Rejected lines are "bad line", "1 2" without a name, "1 x M3" with a non-numeric time, the
    // empty line, the 4096-character name, and the run-together and removal lines whose names
    // would contain spaces. Mother keeps last attempt 7. a was taken, so it stays in memory as
    // state 2 even though its line is gone, while b, which was not taken, disappears.
    EXPECT_EQ((std::vector<std::string>{"Mext:1:5:0", "Mother:1:6:7", a + ":2:1:0"}),
              Entries(fast));
    // The next rewrite keeps the other writer's lines.
    EXPECT_EQ(0, fast.Remove(Taken(a), 0));
    // The rewrite writes Mother's line back with CRLF.
    EXPECT_EQ("5 0 Mext\r\n6 7 Mother\r\n", spooltest::LiveIndex(SpoolPath("fastq")));
    // An append by the other writer appears at the next operation.
    WriteWhole(SpoolPath("fastq"), ReadWhole(SpoolPath("fastq")) + "9 0 " + b + "\r\n");
    EXPECT_TRUE(fast.Holds(b.c_str()));
    EXPECT_EQ(b, Take(fast, m_Spool));  // Mext and Mother have no envelope
    EXPECT_EQ("9 0 " + b + "\r\n", spooltest::LiveIndex(SpoolPath("fastq")));
}

// A crash can leave the index's last line without its line end: the next
// append must not continue it, and no reader may take two lines run
// together for one.
TEST_F(SpoolQueueTest, ALineCutByACrashDoesNotSwallowTheNextAppend) {
    // Each case writes the index with a cut tail, lets one queue append Madded, and lets a fresh
    // queue read the result.
    const std::string name(20, 'M');  // as long as every spooled name
    struct Cut {
        const char* what;
        std::string tail;  // what the crashed writer left at the end
        std::vector<std::string> entries;  // after one Add: "name:queued"
    };
    // A whole entry missing its CRLF or only its LF is still read. A name cut to five characters
    // is read as that shorter name. The lone "10" is dropped. The cut removal line still removes
    // Mkept.
    const std::vector<Cut> cases = {
        {"entry without its line end", "100 0 " + name,
         {"Mkept:1", name + ":100", "Madded:12345"}},
        {"entry without its LF", "100 0 " + name + "\r",
         {"Mkept:1", name + ":100", "Madded:12345"}},
        {"entry cut in its name", "100 0 " + name.substr(0, 5),
         {"Mkept:1", "MMMMM:100", "Madded:12345"}},
        {"entry cut in a number", "10", {"Mkept:1", "Madded:12345"}},
        {"removal without its line end", "- Mkept", {"Madded:12345"}},
    };
    for (const Cut& c : cases) {
        SCOPED_TRACE(c.what);
        // With a generation line, so that the first reader does not
        // rewrite the index (which drops the cut line).
        WriteWhole(SpoolPath("fastq"), "# 0123456789abcdef\r\n1 0 Mkept\r\n" + c.tail);
        // Two queue objects on one file: the reader has no memory of the writer's Add and must
        // find Madded on its own line.
        CMessageQueue writer("fastq", m_Spool.c_str());
        ASSERT_EQ(0, writer.Add("Madded", 12345, 0));
        CMessageQueue reader("fastq", m_Spool.c_str());  // another process
        std::vector<std::string> seen;
        for (const QueueEntry& e : reader.Snapshot())
            seen.push_back(e.m_Name + ":" + std::to_string(e.m_Queued));
        EXPECT_EQ(c.entries, seen) << ReadWhole(SpoolPath("fastq"));
    }
}

// A finished or moved message is dropped by a removal line; other readers
// (another process) see it gone; once removal lines would make up most of
// the file, it is rewritten with the live entries alone.
TEST_F(SpoolQueueTest, RemovalsAreAppendedUntilTheIndexIsCompacted) {
    // Two queue objects on one index stand in for two processes.
    CMessageQueue fast("fastq", m_Spool.c_str());
    CMessageQueue other("fastq", m_Spool.c_str());
    const auto [a, b] = AddTwoMessages(fast);
    EXPECT_EQ((std::vector<std::string>{a + ":1:1:0", b + ":1:2:0"}), Entries(other));
    EXPECT_EQ(a, Take(fast, m_Spool));
    std::string before = ReadWhole(SpoolPath("fastq"));
    EXPECT_EQ(0, fast.Remove(Taken(a), 1));
    // A removal adds only "- name" to the end of the file; the earlier lines stay as they were.
    EXPECT_EQ(before + "- " + a + "\r\n", ReadWhole(SpoolPath("fastq")));
    EXPECT_EQ((std::vector<std::string>{b + ":1:2:0"}), Entries(other));
    EXPECT_EQ("2 0 " + b + "\r\n", spooltest::LiveIndex(SpoolPath("fastq")));

    // Each cycle adds one entry line and one removal line. Uncompacted, the file would reach 2 *
    // cycles + 3 lines; fewer lines than cycles shows a rewrite happened.
    const size_t cycles = CMessageQueue::kRemovalLineSlack + 10;
    for (size_t i = 0; i < cycles; ++i) {
        // Only the message's name is needed: it gets no body or envelope and is given to Remove,
        // which takes the pointer.
        auto* m = new CQueuedMessage();
        ASSERT_EQ(0, m->Open(nullptr, m_Spool.c_str()));
        ASSERT_EQ(0, fast.Add(m->GetName(), 3, 0));
        ASSERT_EQ(0, fast.Remove(m, 0));
    }
    std::string index = ReadWhole(SpoolPath("fastq"));
    size_t lines = static_cast<size_t>(std::count(index.begin(), index.end(), '\n'));
    EXPECT_LT(lines, cycles) << "never compacted";
    EXPECT_EQ("2 0 " + b + "\r\n", spooltest::LiveIndex(SpoolPath("fastq")));
    EXPECT_EQ((std::vector<std::string>{b + ":1:2:0"}), Entries(other));
    EXPECT_EQ((std::vector<std::string>{b + ":1:2:0"}), Entries(fast));
}

// Skips two unusable entries: Mgone has no files, and bad's envelope is overwritten with content
// that cannot be read as one.
TEST_F(SpoolQueueTest, UnreadableEnvelopeIsSetAsideAndReported) {
    CMessageQueue fast("fastq", m_Spool.c_str());
    std::string bad = MakeMessage();
    std::string good = MakeMessage();
    WriteWhole(SpoolPath(bad + ".env"), "# 2 1\r\n1\r\n");
    ASSERT_EQ(0, fast.Add("Mgone", 1, 0));
    ASSERT_EQ(0, fast.Add(bad.c_str(), 1, 0));
    ASSERT_EQ(0, fast.Add(good.c_str(), 1, 0));
    // Discards the events gathered so far, so the call after Take sees only the events Take
    // produced.
    Events();
    EXPECT_EQ(good, Take(fast, m_Spool));
    EXPECT_EQ("1 0 " + good + "\r\n", spooltest::LiveIndex(SpoolPath("fastq")));
    EXPECT_FALSE(fs::exists(SpoolPath(bad + ".env")));
    // The set-aside envelope keeps its bytes, and its body goes along to badmail with it.
    EXPECT_EQ("# 2 1\r\n1\r\n", ReadWhole(SpoolPath("badmail/" + bad + ".env")));
    EXPECT_TRUE(fs::exists(SpoolPath("badmail/" + bad + ".mes")));
    std::vector<std::string> events = Events();
    ASSERT_EQ(1u, events.size());  // the vanished message is dropped silently
    EXPECT_EQ("1:M824 " + bad + " " + SpoolPath("badmail"), events[0]);
    EXPECT_TRUE(LockIsFree(bad));
}

// Two lines with the same name share one message. Release updates both and Remove drops both,
// leaving Mx's line in the middle untouched.
TEST_F(SpoolQueueTest, EntriesOfOneNameAreResetAndRemovedTogether) {
    CMessageQueue slow("slowq", m_Spool.c_str());
    std::string a = MakeMessage();
    ASSERT_EQ(0, slow.Add(a.c_str(), 1, 0));
    ASSERT_EQ(0, slow.Add("Mx", 2, 0));
    ASSERT_EQ(0, slow.Add(a.c_str(), 3, 0));
    EXPECT_EQ(a, Take(slow, m_Spool));
    SetClock(m_Now + 5);
    EXPECT_EQ(0, slow.Release(Taken(a)));
    std::string t = std::to_string(m_Now);
    // Both of a's lines keep their queued times 1 and 3 but get the same last attempt t. SetClock
    // moved m_Now, so t is the release time.
    EXPECT_EQ("1 " + t + " " + a + "\r\n2 0 Mx\r\n3 " + t + " " + a + "\r\n",
              spooltest::LiveIndex(SpoolPath("slowq")));
    SetClock(m_Now + 901);
    EXPECT_EQ(a, Take(slow, m_Spool));
    // Finishing the message deletes its .env and .mes files and frees its lock.
    EXPECT_EQ(0, slow.Remove(Taken(a), 1));
    EXPECT_EQ("2 0 Mx\r\n", spooltest::LiveIndex(SpoolPath("slowq")));
    EXPECT_FALSE(fs::exists(SpoolPath(a + ".env")));
    EXPECT_FALSE(fs::exists(SpoolPath(a + ".mes")));
    EXPECT_TRUE(LockIsFree(a));
}

// While another process holds a's lock, TakeNext passes over a without marking it: it stays state
// 1 with last attempt 0.
TEST_F(SpoolQueueTest, BusyMessageIsSkippedAndLeftReady) {
    CMessageQueue fast("fastq", m_Spool.c_str());
    const auto [a, b] = AddTwoMessages(fast);
    {
        MessageHolder holder(a);
        ASSERT_TRUE(holder.Started());
        // The child reports 'y' once it holds the lock; after Command it reports 'r' once it has
        // let go.
        ASSERT_EQ('y', holder.Report());
        EXPECT_EQ(b, Take(fast, m_Spool));
        EXPECT_EQ("<none>", Take(fast, m_Spool));
        EXPECT_EQ(a + ":1:1:0", Entries(fast)[0]);
        holder.Command();
        ASSERT_EQ('r', holder.Report());
        ASSERT_TRUE(holder.Reap());
    }
    EXPECT_EQ(a, Take(fast, m_Spool));
}

TEST_F(SpoolQueueTest, MoveGoesToTheTargetOrReleasesTheMessage) {
    CMessageQueue fast("fastq", m_Spool.c_str());
    CMessageQueue slow("slowq", m_Spool.c_str());
    const auto [a, b] = AddTwoMessages(fast);
    EXPECT_EQ(a, Take(fast, m_Spool));
    // The entry arrives in slowq with queued time and last attempt both set to now. It leaves
    // fastq, the files stay, and the lock is freed.
    EXPECT_EQ(0, fast.MoveTo(Taken(a), slow));
    std::string t = std::to_string(m_Now);
    EXPECT_EQ(t + " " + t + " " + a + "\r\n", spooltest::LiveIndex(SpoolPath("slowq")));
    EXPECT_EQ("2 0 " + b + "\r\n", spooltest::LiveIndex(SpoolPath("fastq")));
    EXPECT_TRUE(fs::exists(SpoolPath(a + ".env")));
    EXPECT_TRUE(LockIsFree(a));

    // A target whose index cannot be written: the message is released.
    fs::create_directory(SpoolPath("brokenq"));
    CMessageQueue broken("brokenq", m_Spool.c_str());
    EXPECT_EQ(b, Take(fast, m_Spool));
    Events();
    // MoveTo returns 1 and the message falls back to a release: it stays in fastq, its last
    // attempt is now, an event names both queues, and it is due again 901 seconds later.
    EXPECT_EQ(1, fast.MoveTo(Taken(b), broken));
    EXPECT_EQ((std::vector<std::string>{b + ":1:2:" + t}), Entries(fast));
    EXPECT_TRUE(LockIsFree(b));
    EXPECT_TRUE(HasEvent("2:M827 " + b + " fastq -> brokenq"));
    SetClock(m_Now + 901);
    EXPECT_EQ(b, Take(fast, m_Spool));
}

// Each case starts with no index, then writes the leftovers listed. With only "_old", its content
// is used; with "_new" as well, "_new" wins; with neither, an empty index is created and no event
// is raised.
TEST_F(SpoolQueueTest, MissingIndexIsRestoredAtTheFirstAccess) {
    struct Case {
        std::vector<std::string> files;  // suffix=content
        const char* expected;
    } cases[] = {
        {{"_old=1 0 Ma\r\n2 0 Mb\r\n"}, "Ma:1:1:0|Mb:1:2:0|"},
        {{"_old=1 0 Ma\r\n", "_new=3 0 Mc\r\n"}, "Mc:1:3:0|"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        fs::remove(SpoolPath("fastq"));
        fs::remove(SpoolPath("fastq_old"));
        fs::remove(SpoolPath("fastq_new"));
        for (const std::string& f : c.files)
            WriteWhole(SpoolPath("fastq" + f.substr(0, 4)), f.substr(5));
        Events();
        CMessageQueue fast("fastq", m_Spool.c_str());
        std::string got;
        for (const std::string& e : Entries(fast)) got += e + "|";
        EXPECT_EQ(c.expected, got);
        EXPECT_TRUE(fs::exists(SpoolPath("fastq")));
        EXPECT_EQ(!c.files.empty(), HasEvent("2:M826 " + SpoolPath("fastq")));
    }
}

// Each round the writer runs Add, TakeNext and Release in a loop, reports after iteration 0, 5,
// ... 25, and is killed at some point after that. The index must still end in CRLF, and every live
// line must parse as an entry.
TEST_F(SpoolQueueTest, IndexSurvivesAWriterKilledAtAnyMoment) {
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) names.push_back(MakeMessage());
    for (int round = 0; round < 6; ++round) {
        ASSERT_EQ("w", spooltest::KillOnceReported([&](const auto& report) {
            CMessageQueue fast("fastq", m_Spool.c_str());
            for (int i = 0;; ++i) {
                const std::string& name = names[static_cast<size_t>(i) % names.size()];
                fast.Add(name.c_str(), i, 0);
                if (CQueuedMessage* m = fast.TakeNext(m_Spool.c_str()))
                    fast.Release(m);
                if (i == round * 5)
                    report("w");
            }
        }));

        ASSERT_TRUE(fs::exists(SpoolPath("fastq"))) << "round " << round;
        std::string index = ReadWhole(SpoolPath("fastq"));
        ASSERT_FALSE(index.empty());
        EXPECT_EQ("\r\n", index.substr(index.size() - 2)) << "round " << round;
        // Every line is whole: the queue reads as many entries as there
        // are live entry lines.
        std::string live = spooltest::LiveIndex(SpoolPath("fastq"));
        CMessageQueue fast("fastq", m_Spool.c_str());
        EXPECT_EQ(static_cast<size_t>(std::count(live.begin(), live.end(), '\n')),
                  fast.Snapshot().size());
    }
}

// One recovery pass over a spool holding each kind of leftover. orphan has files but no index line
// and is queued, which gives the return value 1. queued's stray .env_new is removed. Mold and
// Mlonely are older than 600 seconds and are deleted; Myoung and Mfresh are younger and kept. Mbad
// goes to badmail. notes.txt is not touched. held is locked by the child and skipped.
TEST_F(SpoolQueueTest, RecoveryQueuesOrphansAndClearsOldReservations) {
    CMessageQueue fast("fastq", m_Spool.c_str());
    CMessageQueue slow("slowq", m_Spool.c_str());
    std::string orphan = MakeMessage();
    std::string queued = MakeMessage();
    std::string held = MakeMessage();
    ASSERT_EQ(0, fast.Add(queued.c_str(), 1, 0));
    WriteWhole(SpoolPath(queued + ".env_new"), "# 2 1\r\n");
    WriteWhole(SpoolPath("Mold.env"), "");
    WriteWhole(SpoolPath("Mold.mes"), "partial");
    SetModTime(SpoolPath("Mold.env"), m_Now - 601);
    WriteWhole(SpoolPath("Myoung.env"), "");
    SetModTime(SpoolPath("Myoung.env"), m_Now - 10);
    WriteWhole(SpoolPath("Mbad.env"), "not an envelope\r\n");
    WriteWhole(SpoolPath("Mlonely.mes"), "body");
    SetModTime(SpoolPath("Mlonely.mes"), m_Now - 601);
    WriteWhole(SpoolPath("Mfresh.mes"), "body");
    SetModTime(SpoolPath("Mfresh.mes"), m_Now - 10);
    WriteWhole(SpoolPath("notes.txt"), "left alone");

    MessageHolder holder(held);
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ('y', holder.Report());
    Events();
    EXPECT_EQ(1, RecoverSpool(m_Spool.c_str(), fast, slow, 600));

    std::string t = std::to_string(m_Now);
    EXPECT_EQ("", spooltest::LiveIndex(SpoolPath("slowq")));
    EXPECT_EQ("1 0 " + queued + "\r\n" + t + " 0 " + orphan + "\r\n",
              spooltest::LiveIndex(SpoolPath("fastq")));
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(m_Spool)) left.insert(entry.path().filename());
    std::set<std::string> expected = {orphan + ".env", orphan + ".mes", queued + ".env",
                                      queued + ".mes", held + ".env",   held + ".mes",
                                      "Myoung.env",    "Mfresh.mes",    "badmail",
                                      "notes.txt",     "fastq",         "slowq"};
    // The _old copies may be left beside the indexes; they are taken out of the comparison so the
    // check does not depend on them.
    left.erase("fastq_old");
    left.erase("slowq_old");
    EXPECT_EQ(expected, left);
    EXPECT_TRUE(fs::exists(SpoolPath("badmail/Mbad.env")));
    std::vector<std::string> events = Events();
    EXPECT_NE(events.end(), std::find(events.begin(), events.end(),
                                      "4:M825 " + orphan + " fastq"));
    EXPECT_NE(events.end(), std::find(events.begin(), events.end(),
                                      "1:M824 Mbad " + SpoolPath("badmail")));

    // Run again: nothing more to do.
    EXPECT_EQ(0, RecoverSpool(m_Spool.c_str(), fast, slow, 600));
    holder.Command();
    ASSERT_EQ('r', holder.Report());
    ASSERT_TRUE(holder.Reap());
    EXPECT_EQ(1, RecoverSpool(m_Spool.c_str(), fast, slow, 600));  // the held one now
    EXPECT_TRUE(fast.Holds(held.c_str()));
    EXPECT_EQ(-1, RecoverSpool(SpoolPath("missing").c_str(), fast, slow, 600));
}

// Two processes share one spool: every message is delivered exactly once,
// also those that each process adds while the other takes.
TEST_F(SpoolQueueTest, TwoProcessesShareOneSpool) {
    // Twenty shared messages plus ten that each child adds gives the 40 names expected below. Each
    // child runs until 200 polls in a row find nothing.
    CMessageQueue fast("fastq", m_Spool.c_str());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(0, fast.Add(MakeMessage().c_str(), 1, 0));

    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = testsupport::ForkWithoutThreads();
        ASSERT_GE(children[c], 0);
        if (children[c] != 0)
            continue;
        // Each process draws its own spool names, as two processes started
        // at different times do (a name may come back once its message is
        // gone, which would look like a message taken twice).
        platform::SetTestTime(m_Now + 1 + c);
        ResetPseudoRandom();
        CMessageQueue queue("fastq", m_Spool.c_str());
        CMessageQueue slow("slowq", m_Spool.c_str());
        std::string log = Path("taken" + std::to_string(c));
        std::string lines;
        int added = 0;
        int idle = 0;
        while (idle < 200) {
            if (added < 10) {
                std::string name = MakeMessage(("c" + std::to_string(c) + "@x.org").c_str());
                if (queue.Add(name.c_str(), 1, 0) != 0)
                    _exit(2);
                ++added;
            }
            CQueuedMessage* m = queue.TakeNext(m_Spool.c_str());
            if (!m) {
                ++idle;
                continue;
            }
            idle = 0;
            lines += std::string(m->GetName()) + "\n";
            // Half are moved to slowq, half finished: both leave fastq.
            if (lines.size() % 2)
                queue.MoveTo(m, slow);
            else
                queue.Remove(m, 1);
        }
        WriteWhole(log, lines);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::multiset<std::string> seen;
    for (int c = 0; c < 2; ++c) {
        std::string text = ReadWhole(Path("taken" + std::to_string(c)));
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            seen.insert(text.substr(start, end - start));
    }
    // Every name taken in either child is counted. 40 entries, each seen once, means nothing was
    // lost and nothing was taken twice; every slowq entry must be one of them.
    EXPECT_EQ(40u, seen.size());
    for (const std::string& name : seen) EXPECT_EQ(1u, seen.count(name)) << name;
    EXPECT_EQ("", spooltest::LiveIndex(SpoolPath("fastq")));
    CMessageQueue slow("slowq", m_Spool.c_str());
    for (const QueueEntry& e : slow.Snapshot()) EXPECT_EQ(1u, seen.count(e.m_Name));
}

// A receiving session killed at each step of storing a message; the
// recovery at the next start then finds the spool in order.
// A session killed at any step, and a power cut that loses the unsynced
// "fastq" line of an accepted message: nothing acknowledged is lost, and
// nothing is queued twice. A message whose line is gone goes back to
// "fastq", to be scanned ("slowq" holds only scanned mail).
TEST_F(SpoolQueueTest, SessionKilledAtEachStepIsRecovered) {
    // kReceivingBody leaves no envelope, so recovery deletes the files. kEnvelopeWritten leaves a
    // message that no queue lists, so it is queued (1). kQueued is already listed (0).
    // kQueuedLineLost has its line truncated away, so it is queued again (1).
    enum Step { kReceivingBody, kEnvelopeWritten, kQueued, kQueuedLineLost };
    struct Case {
        Step step;
        int requeued;         // by the recovery
        const char* queue;    // where the message is then found, or none
    } cases[] = {
        {kReceivingBody, 0, nullptr},
        {kEnvelopeWritten, 1, "fastq"},
        {kQueued, 0, "fastq"},
        {kQueuedLineLost, 1, "fastq"},
    };
    for (const Case& c : cases) {
        const std::string name = spooltest::KillOnceReported([&](const auto& report) {
            CMessageQueue fast("fastq", m_Spool.c_str());
            CQueuedMessage message;
            if (message.Open(nullptr, m_Spool.c_str()) != 0 || message.Lock() != 0 ||
                message.SetSender("s@x.org") != 0 || message.OpenBodyForWrite(2, 0) != 0 ||
                message.AppendBody(CVornString("Subject: crash\r\n\r\nline\r\n")) != 0)
                _exit(1);
            std::string name = message.GetName();
            if (c.step != kReceivingBody) {
                message.SetComplete(1);
                if (message.AddRecipient("r@x.org", 1, 0, 0) != 0 || message.CloseBody() != 0 ||
                    message.WriteEnvelope() != 0)
                    _exit(1);
                if (c.step == kQueued && fast.Add(name.c_str(), m_Now, 0) != 0)
                    _exit(1);
            }
            report(name);
            // pause() keeps the child alive while it holds the message until it is killed.
            for (;;) pause();  // killed here, still holding the message
        });
        ASSERT_FALSE(name.empty());
        if (c.step == kQueuedLineLost)
            fs::resize_file(SpoolPath("fastq"), 0);  // the appended line never reached the disk

        // The spool files carry real modification times, so the clock is set 601 seconds past real
        // time to exceed the 600-second age.
        SetClock(time(nullptr) + 601);  // past the reservation age (files carry real times)
        CMessageQueue fast("fastq", m_Spool.c_str());
        CMessageQueue slow("slowq", m_Spool.c_str());
        EXPECT_EQ(c.requeued, RecoverSpool(m_Spool.c_str(), fast, slow, 600)) << name;
        if (!c.queue) {
            EXPECT_FALSE(fs::exists(SpoolPath(std::string(name) + ".env"))) << name;
            EXPECT_FALSE(fs::exists(SpoolPath(std::string(name) + ".mes"))) << name;
            continue;
        }
        CMessageQueue& queue = std::string(c.queue) == "fastq" ? fast : slow;
        std::unique_ptr<CQueuedMessage> taken(queue.TakeNext(m_Spool.c_str()));
        ASSERT_TRUE(taken) << name;
        EXPECT_EQ(std::string(name), taken->GetName());
        EXPECT_EQ("r@x.org", taken->GetRecipients()->m_Address);
        // The body as stored (the missing Date, Message-Id and From added).
        std::string body = ReadWhole(SpoolPath(std::string(name) + ".mes"));
        EXPECT_EQ(0u, body.find("Subject: crash\r\n"));
        // "\r\n\r\nline\r\n" is 10 bytes, so finding it at size - 10 means the body ends there,
        // with the blank line that ends the headers directly before it.
        EXPECT_EQ(body.size() - 10, body.find("\r\n\r\nline\r\n"));
        // Queued once, in one queue.
        size_t entries = 0;
        for (CMessageQueue* q : {&fast, &slow})
            for (const QueueEntry& e : q->Snapshot()) entries += e.m_Name == name ? 1 : 0;
        EXPECT_EQ(1u, entries) << name;
        // Finishing the message empties the spool before the next case.
        EXPECT_EQ(0, queue.Remove(taken.release(), 1));
    }
}

// The delivery workers of one process share the queue objects; removals
// that meet at the locks are written in one rewrite, and each still hears
// its own result.
TEST_F(SpoolQueueTest, WorkerThreadsNeverTakeOneMessageTwice) {
    // Four threads share one queue object, each taking and finishing until TakeNext returns null.
    // 40 names, each seen once, with no failed Remove and an empty index.
    CMessageQueue fast("fastq", m_Spool.c_str());
    for (int i = 0; i < 40; ++i) ASSERT_EQ(0, fast.Add(MakeMessage().c_str(), 1, 0));
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> workers;
    std::atomic<int> failed{0};
    for (size_t w = 0; w < got.size(); ++w) {
        workers.emplace_back([&, w] {
            while (CQueuedMessage* m = fast.TakeNext(m_Spool.c_str())) {
                got[w].push_back(m->GetName());
                failed += fast.Remove(m, 1) != 0;
            }
        });
    }
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(0, failed.load());
    std::multiset<std::string> all;
    for (const auto& names : got) all.insert(names.begin(), names.end());
    EXPECT_EQ(40u, all.size());
    for (const std::string& name : all) EXPECT_EQ(1u, all.count(name)) << name;
    EXPECT_EQ("", spooltest::LiveIndex(SpoolPath("fastq")));
}

// Sessions add while workers take and finish: the changes each thread
// hands to the holder of the locks are all written, once, and every Add
// hears that its line is in the index.
TEST_F(SpoolQueueTest, AddsAndRemovalsHandedToTheHolderAreEachWrittenOnce) {
    // Six adders queue ten messages each while four workers take and finish them.
    CMessageQueue fast("fastq", m_Spool.c_str());
    const size_t kAdders = 6;
    const size_t kPerAdder = 10;
    std::vector<std::vector<std::string>> names(kAdders);
    for (auto& list : names)
        for (size_t i = 0; i < kPerAdder; ++i) list.push_back(MakeMessage());
    std::atomic<int> failed{0};
    std::atomic<size_t> addersDone{0};
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> threads;
    for (size_t a = 0; a < kAdders; ++a) {
        threads.emplace_back([&, a] {
            for (const std::string& name : names[a]) {
                failed += fast.Add(name.c_str(), 1, 0) != 0;
                // By the time Add returns, the line is in the index unless a worker has already
                // finished the message and deleted its envelope.
                EXPECT_TRUE(spooltest::LiveIndex(SpoolPath("fastq")).find(name) != std::string::npos ||
                            !fs::exists(SpoolPath(name + ".env")))
                    << name;  // written before Add returned (unless finished since)
            }
            ++addersDone;
        });
    }
    for (size_t w = 0; w < got.size(); ++w) {
        threads.emplace_back([&, w] {
            for (;;) {
                // Read before TakeNext: if every Add had already returned and TakeNext then finds
                // nothing, nothing can arrive later. Reading it after TakeNext could miss an Add
                // that returned in between and leave an entry behind.
                const bool last = addersDone.load() == kAdders;  // every Add returned
                CQueuedMessage* m = fast.TakeNext(m_Spool.c_str());
                if (!m) {
                    if (last)
                        break;
                    continue;
                }
                got[w].push_back(m->GetName());
                failed += fast.Remove(m, 1) != 0;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failed.load());
    std::multiset<std::string> all;
    for (const auto& list : got) all.insert(list.begin(), list.end());
    EXPECT_EQ(kAdders * kPerAdder, all.size());
    for (const std::string& name : all) EXPECT_EQ(1u, all.count(name)) << name;
    EXPECT_EQ("", spooltest::LiveIndex(SpoolPath("fastq")));
    EXPECT_TRUE(Entries(fast).empty());
}

// PrepareSpoolDirectory creates the directory with mode 0700 and accepts it again as it is. It
// refuses a directory widened to 0777, a plain file, and a path whose parent is missing.
TEST_F(SpoolQueueTest, SpoolDirectoryIsPrivate) {
    std::string dir = Path("newspool");
    EXPECT_TRUE(PrepareSpoolDirectory(dir.c_str()));
    EXPECT_EQ(fs::perms::owner_all, fs::status(dir).permissions() & fs::perms::all);
    EXPECT_TRUE(PrepareSpoolDirectory(dir.c_str()));
    chmod(dir.c_str(), 0777);
    EXPECT_FALSE(PrepareSpoolDirectory(dir.c_str()));
    WriteWhole(Path("plain"), "");
    EXPECT_FALSE(PrepareSpoolDirectory(Path("plain").c_str()));
    EXPECT_FALSE(PrepareSpoolDirectory(Path("no/such/parent").c_str()));
    EXPECT_STREQ("/var/lib/zelorm", kDefaultSpoolDirectory);
    // Null name and directory fall back to "defaultq" inside the default spool directory.
    CMessageQueue defaults(nullptr, nullptr);
    EXPECT_EQ("defaultq", defaults.GetName());
    EXPECT_EQ("/var/lib/zelorm/defaultq", defaults.GetIndexPath());
}

}  // namespace
