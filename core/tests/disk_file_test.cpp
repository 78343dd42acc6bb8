// The disk file: opening and its failures, write-behind in 64 KiB blocks,
// reads to the end, long lines in pieces of the line bound, stat-based
// answers, temporary files and the path lock between threads and between
// processes.
#include "core/disk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/file_fixture.h"
#include "core/vorn_date.h"
#include "core/vorn_event.h"
#include "core/tests/support/vorn_helpers.h"

namespace {

using filetest::ReadWhole;
using filetest::Str;
using filetest::TryPathLockElsewhere;
using filetest::WriteWhole;

// Every test runs on filetest::FileTest and uses its Path, m_Dir and Events helpers; Events gives
// the events reported since the last call as strings such as "1:M93 (path, errno)".
class DiskFileTest : public filetest::FileTest {};

// Goes through a CVornString and Str so that the path can be compared as a std::string; for a
// temporary file that got no name the result is empty (see the missing-directory test).
std::string PathOf(const CVornDiskFile& f) {
    CVornString path(f.GetPath());
    return Str(path);
}

// Each case fails with a different errno: no file and no create, an exclusive create of an
// existing file, a create in a missing directory, and a read-only open of a directory. The path
// lock must be given back even though Open failed.
TEST_F(DiskFileTest, FailedOpensReport93AndReleaseThePathLock) {
    WriteWhole(Path("there"), "x");
    struct Case {
        std::string path;
        unsigned flags;
        int error;
    } cases[] = {
        {Path("missing"), 0, ENOENT},
        {Path("there"), kFileCreate | kFileExclusive, EEXIST},
        {Path("nodir/file"), kFileCreate, ENOENT},
        {m_Dir + "/work", kFileReadOnly, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CVornDiskFile f(c.path.c_str(), c.flags);
        EXPECT_FALSE(f.Open());
        EXPECT_FALSE(f.IsOpen());
        // One event per case, so Events drains what the previous iteration reported.
        EXPECT_EQ(
            std::vector<std::string>{"1:M93 (" + c.path + ", " + std::to_string(c.error) + ")"},
            Events());
        // 0 means the lock of this path is free for another holder; it is 1 while an opener holds
        // it (see the turn-taking tests).
        EXPECT_EQ(0, TryPathLockElsewhere(c.path));
    }
    // The exclusive create failed without truncating or writing to the file that was already
    // there.
    EXPECT_EQ("x", ReadWhole(Path("there")));
}

// Trace: kWriteBlock - 1 bytes stay buffered and the file is still empty; the one byte from
// PutChar fills the block, so exactly kWriteBlock bytes reach the file; "end" then waits for
// WriteOut and "." for Flush. Tell counts (kWriteBlock - 1) + 1 + 3 + 1 = kWriteBlock + 4.
TEST_F(DiskFileTest, WritesReachTheFileInBlocksOrOnWriteOutOrFlush) {
    std::string path = Path("chunks");
    CVornDiskFile f(path.c_str(), kFileCreate);
    ASSERT_TRUE(f.Open());
    std::string bytes(CVornDiskFile::kWriteBlock - 1, 'w');
    ASSERT_EQ(CVornDiskFile::kWriteBlock - 1, f.Write(bytes.data(), bytes.size()));
    EXPECT_EQ("", ReadWhole(path));
    ASSERT_TRUE(f.PutChar('!'));
    EXPECT_EQ(static_cast<size_t>(CVornDiskFile::kWriteBlock), ReadWhole(path).size());
    ASSERT_EQ(3, f.Write("end", 3));
    EXPECT_EQ(static_cast<size_t>(CVornDiskFile::kWriteBlock), ReadWhole(path).size());
    EXPECT_TRUE(f.WriteOut());
    EXPECT_EQ(bytes + "!end", ReadWhole(path));
    ASSERT_EQ(1, f.Write(".", 1));
    EXPECT_TRUE(f.Flush());
    EXPECT_EQ(bytes + "!end.", ReadWhole(path));
    EXPECT_EQ(CVornDiskFile::kWriteBlock + 4, f.Tell());
    ASSERT_TRUE(f.Close());
    // On a closed file each reports under its own name.
    EXPECT_FALSE(f.WriteOut());
    EXPECT_FALSE(f.Flush());
    EXPECT_EQ(
        (std::vector<std::string>{"1:M94 (WriteOut, " + path + ")", "1:M94 (Flush, " + path + ")"}),
        Events());
}

// Read with a count of 0 reads everything to the end: 5000 bytes here, more than one small read.
// At the end it returns 0 and empties the string instead of leaving the previous contents in it.
TEST_F(DiskFileTest, ReadToTheEndGetsEverythingThenEmptiesTheString) {
    std::string path = Path("big");
    CVornDiskFile f(path.c_str(), kFileCreate);
    ASSERT_TRUE(f.Open());
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>('a' + i % 26);
    ASSERT_EQ(5000, f.Write(CVornString(bytes.data(), 5000)));
    // The second argument is the origin as lseek counts it: 0 the start, 1 the current position, 2
    // the end.
    ASSERT_TRUE(f.Seek(0, 0));
    CVornString s;
    EXPECT_EQ(5000, f.Read(s, 0));
    EXPECT_EQ(bytes, Str(s));
    EXPECT_EQ(5000, f.Size());
    EXPECT_EQ(0, f.Read(s, 0));
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_TRUE(f.Close());
    // A second Close fails and reports M94 naming Close.
    EXPECT_FALSE(f.Close());
    EXPECT_EQ(std::vector<std::string>{"2:M94 (Close, " + path + ")"}, Events());
}

// From position 3 a move of -10 would land at -7, so Seek fails with EINVAL. The position stays 3,
// and the next GetChar reads 'd', the byte at index 3 of "abcdef".
TEST_F(DiskFileTest, SeekBeforeTheStartFailsAndKeepsThePosition) {
    std::string path = Path("seek");
    WriteWhole(path, "abcdef");
    CVornDiskFile f(path.c_str(), 0);
    ASSERT_TRUE(f.Open());
    ASSERT_TRUE(f.Seek(3, 0));
    EXPECT_FALSE(f.Seek(-10, 1));
    EXPECT_EQ(3, f.Tell());
    EXPECT_EQ(std::vector<std::string>{"1:M97 (" + path + ", " + std::to_string(EINVAL) + ")"},
              Events());
    char c;
    EXPECT_TRUE(f.GetChar(c));
    EXPECT_EQ('d', c);
}

// A file without line ends must not be read into memory whole.
// The string form holds at most the bound at a time: a longer line comes in
// pieces of the bound, nothing of it is lost and nothing is refused.
TEST_F(DiskFileTest, ALineBeyondTheBoundComesInPiecesOfTheBound) {
    std::string path = Path("long");
    const int bound = CVornDiskFile::kMaxLineLength;
    std::string longLine(2 * bound + 10, 'z');
    longLine.back() = '\n';
    WriteWhole(path, "short\n" + longLine + "end");
    CVornDiskFile f(path.c_str(), kFileReadOnly);
    ASSERT_TRUE(f.Open());
    CVornString line;
    // The count includes the line end: "short\n" is 6 bytes.
    EXPECT_EQ(6, f.ReadLine(line, "\n"));
    std::string joined;
    // The long line is 2 * bound + 10 bytes with the '\n' as its last byte, so it comes back as
    // bound, bound and then 10 bytes, the last piece holding the '\n'.
    for (int expected : {bound, bound, 10}) {
        ASSERT_EQ(expected, f.ReadLine(line, "\n"));
        joined += Str(line);
    }
    EXPECT_EQ(longLine, joined);
    // A last line without a line end is still returned whole, and then 0 marks the end of the
    // file.
    EXPECT_EQ(3, f.ReadLine(line, "\n"));
    EXPECT_EQ("end", Str(line));
    EXPECT_EQ(0, f.ReadLine(line, "\n"));
    EXPECT_TRUE(Events().empty());
}

// utime sets the access time to 1000000 and the modification time to 1234567. GetModTime and Size
// read the file's status without opening it.
TEST_F(DiskFileTest, SizeAndModificationTimeComeFromTheFileOpenOrClosed) {
    std::string path = Path("stat");
    WriteWhole(path, "12345");
    struct utimbuf times = {1000000, 1234567};
    ASSERT_EQ(0, utime(path.c_str(), &times));
    CVornDiskFile f(path.c_str(), 0);
    CVornDate date(static_cast<time_t>(1));
    f.GetModTime(date);
    EXPECT_EQ(1234567, date.GetTime());
    EXPECT_EQ(5, f.Size());
    ASSERT_TRUE(f.Open());
    ASSERT_TRUE(f.Seek(0, 2));
    f.Write("67", 2);
    // After a seek to the end, "67" is still in the write buffer, yet Size gives 5 + 2.
    EXPECT_EQ(7, f.Size());  // pending bytes count
    EXPECT_TRUE(f.Close());

    // For a missing file GetModTime leaves the date at 42 and Size returns -1. Each call reports
    // its own M100 with ENOENT, so the same event appears twice.
    std::string missing = Path("missing");
    CVornDiskFile none(missing.c_str(), 0);
    CVornDate kept(static_cast<time_t>(42));
    none.GetModTime(kept);
    EXPECT_EQ(42, kept.GetTime());
    EXPECT_EQ(-1, none.Size());
    std::string m100 = "1:M100 (" + missing + ", " + std::to_string(ENOENT) + ")";
    EXPECT_EQ((std::vector<std::string>{m100, m100}), Events());
}

// What the system stores (spooled mail, logs, lists) is for the service
// alone, also when it runs without a umask.
TEST_F(DiskFileTest, FilesAreCreatedPrivateWhateverTheUmask) {
    // With umask 0 nothing masks the mode that the open asks for, so the check sees exactly that
    // mode. The umask is restored before the checks, and 07777 keeps only the permission bits.
    mode_t saved = umask(0);
    CVornDiskFile made(Path("made").c_str(), kFileCreate | kFileAppend);
    EXPECT_TRUE(made.Open());
    EXPECT_TRUE(made.Close());
    CVornDiskFile temp((m_Dir + "/work").c_str(), "om", "aa", "tmp");
    umask(saved);
    for (const std::string& path : {Path("made"), PathOf(temp)}) {
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
        EXPECT_EQ(0600u, st.st_mode & 07777) << path;
    }
}

// Spooled mail may pass 2 GiB. The file is sparse: nothing of the hole is
// written or held in memory.
TEST_F(DiskFileTest, PositionsAndSizesPassTwoGibibytes) {
    // far is 2^31 + 100 = 2147483748, beyond a signed 32-bit offset; truncate extends the
    // five-byte file to that size with a hole.
    const long long far = (1LL << 31) + 100;
    std::string path = Path("big");
    WriteWhole(path, "head\n");
    ASSERT_EQ(0, truncate(path.c_str(), far));

    CVornDiskFile f(path.c_str(), 0);
    ASSERT_TRUE(f.Open());
    ASSERT_TRUE(f.Seek(0, 2));
    EXPECT_EQ(far, f.Tell());
    ASSERT_EQ(5, f.Write("tail\n", 5));
    EXPECT_EQ(far + 5, f.Size());
    // Starting two bytes before the old end, the line is the two NUL bytes of the hole followed by
    // "tail\n", 7 bytes, ending at far + 5.
    ASSERT_TRUE(f.Seek(far - 2, 0));
    CVornString line;
    EXPECT_EQ(7, f.ReadLine(line, "\n"));
    EXPECT_EQ(std::string("\0\0tail\n", 7), Str(line));
    EXPECT_EQ(far + 5, f.Tell());
    EXPECT_TRUE(f.IsEof());
    // Cuts "tail\n" down to "ta", so the size becomes far + 2.
    ASSERT_TRUE(f.Truncate(far + 2));
    EXPECT_EQ(far + 2, f.Size());
    ASSERT_TRUE(f.Close());

    // Appending follows the end wherever it lies.
    CVornDiskFile log(path.c_str(), kFileAppend);
    ASSERT_TRUE(log.Open());
    ASSERT_EQ(3, log.Write("end", 3));
    // The append starts at the end, far + 2, and "end" ends at far + 5, whatever the position of
    // the open was.
    EXPECT_EQ(far + 5, log.Tell());
    ASSERT_TRUE(log.Close());
    EXPECT_EQ(far + 5, CVornDiskFile(path.c_str(), 0).Size());
    EXPECT_EQ(std::vector<std::string>{}, Events());
}

// A delete-on-close file is gone once its object is destroyed. After Detach the returned CVornFile
// takes over: destroying the original leaves the file alone, and so does Close on the taker, which
// leaves "kept" readable. The file goes only when the taker itself is destroyed.
TEST_F(DiskFileTest, FlagDeleteOnCloseRemovesTheFileUnlessItWasDetached) {
    std::string path = Path("doomed");
    {
        CVornDiskFile f(path.c_str(), kFileCreate | kFileDeleteOnClose);
        ASSERT_TRUE(f.Open());
        f.Write("x", 1);
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    std::unique_ptr<CVornFile> taker;
    {
        CVornDiskFile f(path.c_str(), kFileCreate | kFileDeleteOnClose);
        ASSERT_TRUE(f.Open());
        f.Write("kept", 4);
        taker.reset(f.Detach());
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(taker->Close());
    EXPECT_EQ("kept", ReadWhole(path));
    taker.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Names are built from the directory, the prefix "om", a two-letter part counted up from "aa" and
// the extension "tmp". omaa.tmp exists and the lock of omab.tmp is held elsewhere, so omac.tmp is
// the first name that is both free and unlocked.
TEST_F(DiskFileTest, TemporaryFilesSkipNamesThatExistOrAreLocked) {
    std::string dir = m_Dir + "/work";
    WriteWhole(dir + "/omaa.tmp", "someone else's");
    // Another thread holds the lock of the next name.
    CVornEvent held, done;
    // The holder takes the same named lock as the disk file, through PathToLockName, and keeps it
    // until done. Waiting on held makes sure the lock is taken before the temporary file chooses
    // its name.
    std::thread holder([&] {
        CVornString name((dir + "/omab.tmp").c_str());
        PathToLockName(name);
        CVornMutex m;
        m.Lock(name.CStr());
        held.Set();
        done.Wait();
        m.Unlock();
    });
    held.Wait();
    std::string made;
    {
        CVornDiskFile temp(dir.c_str(), "om", "aa", "tmp");
        made = PathOf(temp);
        EXPECT_EQ(dir + "/omac.tmp", made);
        // The temporary file is created at construction, before Open, and is removed when the
        // object is destroyed, as the check after the scope shows.
        EXPECT_TRUE(std::filesystem::exists(made));
        ASSERT_TRUE(temp.Open());
        EXPECT_EQ(5, temp.Write("temp!", 5));
    }
    done.Set();
    holder.join();
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_EQ("someone else's", ReadWhole(dir + "/omaa.tmp"));
    EXPECT_TRUE(Events().empty());
}

TEST_F(DiskFileTest, ATemporaryFileReplacedByALinkOrAnotherFileIsNotOpened) {
    std::string dir = m_Dir + "/work";
    std::string victim = m_Dir + "/victim";
    WriteWhole(victim, "precious");
    // A file planted at once after the removal must not pass for ours even
    // where the file system hands out the freed inode number again; and a
    // detached file keeps the guard.
    for (bool detached : {false, true}) {
        for (bool asLink : {true, false}) {
            CVornDiskFile temp(dir.c_str(), "zz", "aa", "tmp");
            std::string made = PathOf(temp);
            ASSERT_FALSE(made.empty());
            // When detached, Open goes through the CVornFile that Detach returned, which must keep
            // the same check on the created file.
            std::unique_ptr<CVornFile> taker(detached ? temp.Detach() : nullptr);
            CVornFile& file = detached ? *taker : temp;
            std::filesystem::remove(made);
            if (asLink) {
                std::filesystem::create_symlink(victim, made);
            } else {
                // Writing under a side name and then renaming puts a different file at the name in
                // one step.
                WriteWhole(made + ".other", "planted");
                std::filesystem::rename(made + ".other", made);
            }
            EXPECT_FALSE(file.Open()) << asLink << detached;
            // Neither a symlink nor a planted file may lead Open to write through to the victim.
            EXPECT_EQ("precious", ReadWhole(victim));
        }
    }
}

TEST_F(DiskFileTest, TemporaryNamesMadeAtOnceAreAllDifferent) {
    std::string dir = m_Dir + "/work";
    const int kThreads = 4, kEach = 25;
    // Every file lives until all are made: a deleted file would free its name.
    std::vector<std::unique_ptr<CVornDiskFile>> files[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                files[t].push_back(std::make_unique<CVornDiskFile>(dir.c_str(), "om", "aa", "tmp"));
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::string> unique;
    for (auto& list : files) {
        for (auto& f : list) unique.insert(PathOf(*f));
    }
    // 4 threads × 25 files = 100 names, all of them distinct and none left empty by a failed
    // attempt.
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), unique.size());
    EXPECT_EQ(0u, unique.count(""));
    EXPECT_TRUE(Events().empty());
}

// In a missing directory every attempt fails. The constructor gives up with an empty path after
// reporting eight events, the first being the failed create of omaa.tmp with ENOENT, and a later
// Open fails too.
TEST_F(DiskFileTest, TemporaryFileInAMissingDirectoryGivesUpAndOpensNothing) {
    std::string dir = m_Dir + "/absent";
    CVornDiskFile temp(dir.c_str(), "om", "aa", "tmp");
    EXPECT_TRUE(temp.GetPath().IsEmpty());
    std::vector<std::string> events = Events();
    ASSERT_EQ(8u, events.size());
    EXPECT_EQ("1:M93 (" + dir + "/omaa.tmp, " + std::to_string(ENOENT) + ")", events[0]);
    EXPECT_FALSE(temp.Open());
}

// A thread that holds a path open keeps other openers waiting; flag 0x40 does
// not wait.
TEST_F(DiskFileTest, ThreadsOpeningOnePathTakeTurns) {
    std::string path = Path("shared");
    CVornEvent opened, release;
    // The first opener writes "first;" into its buffer and holds the path until release is set.
    std::thread first([&] {
        CVornDiskFile f(path.c_str(), kFileCreate);
        f.Open();
        f.Write("first;", 6);
        opened.Set();
        release.Wait();
        f.Close();
    });
    opened.Wait();
    EXPECT_EQ(1, TryPathLockElsewhere(path));

    // This opener skips the path lock, so it gets in even though the first thread still holds the
    // path.
    CVornDiskFile unlocked(path.c_str(), kFileNoPathLock);
    EXPECT_TRUE(unlocked.Open());
    EXPECT_TRUE(unlocked.Close());

    std::atomic<bool> secondOpened{false};
    std::string seen;
    // This opener blocks in Open until the first thread's Close, which writes out the buffered
    // bytes; that is why it reads "first;".
    std::thread second([&] {
        CVornDiskFile f(path.c_str(), 0);
        f.Open();
        secondOpened = true;
        CVornString s;
        f.Read(s, 0);
        seen = Str(s);
        f.Close();
    });
    release.Set();
    second.join();
    first.join();
    EXPECT_TRUE(secondOpened);
    EXPECT_EQ("first;", seen);  // the first opener's bytes were out when the second got in
    EXPECT_EQ(0, TryPathLockElsewhere(path));
}

// The path lock is held per thread and counted: b's open does not wait for a, closing b keeps the
// lock held elsewhere, and only a's Close frees it.
TEST_F(DiskFileTest, OneThreadMayOpenOnePathTwice) {
    std::string path = Path("twice");
    CVornDiskFile a(path.c_str(), kFileCreate);
    CVornDiskFile b(path.c_str(), 0);
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(b.Open());
    EXPECT_TRUE(b.Close());
    EXPECT_EQ(1, TryPathLockElsewhere(path));
    EXPECT_TRUE(a.Close());
    EXPECT_EQ(0, TryPathLockElsewhere(path));
}

// Another process holds the path open; an opener here waits for it to close.
TEST_F(DiskFileTest, ProcessesOpeningOnePathTakeTurns) {
    // The up pipe carries the child's reports to the parent and the down pipe carries the parent's
    // command to the child. The child reports 'y' only after its Open succeeded, so the parent
    // knows that the lock is held in another process.
    std::string path = Path("between");
    int up[2], down[2];
    ASSERT_EQ(0, pipe2(up, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(down, O_CLOEXEC));
    pid_t pid = testsupport::ForkWithoutThreads();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char rc = 'n';
        try {
            CVornDiskFile f(path.c_str(), kFileCreate);
            if (f.Open()) {
                rc = 'y';
                (void)!write(up[1], &rc, 1);
                char cmd;
                if (read(down[0], &cmd, 1) == 1)
                    f.Write("child;", 6);
                f.Close();
            }
        } catch (...) {
        }
        (void)!write(up[1], &rc, 1);
        // _exit leaves the child without running the exit handlers and static destructors it
        // inherited from the test process.
        _exit(0);
    }
    // The parent closes the ends it does not use, so a read on up[0] returns 0 instead of hanging
    // if the child exits without reporting.
    close(up[1]);
    close(down[0]);
    char report = 0;
    ASSERT_EQ(1, read(up[0], &report, 1));
    ASSERT_EQ('y', report);

    EXPECT_EQ(1, TryPathLockElsewhere(path));
    std::string seen;
    std::thread opener([&] {
        CVornDiskFile f(path.c_str(), kFileReadOnly);
        f.Open();
        CVornString s;
        f.Read(s, 0);
        seen = Str(s);
        f.Close();
    });
    (void)!write(down[1], "x", 1);
    opener.join();
    // The reader, waiting on the child's lock, gets in only after the child's write and Close, so
    // it sees "child;".
    EXPECT_EQ("child;", seen);
    close(up[0]);
    close(down[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(0, TryPathLockElsewhere(path));
}

}  // namespace
