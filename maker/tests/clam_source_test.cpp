// Sets built of ClamAV databases: the container header, when a source is
// newer, the set's date and revision, the engine's check, and a source
// that changes while it is read. Each case runs a whole update of a
// private store (PreUpdate, BuildClamSet, PostUpdate) with the real engine.
#include "maker/kelbrook/clam_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/tests/support/files.h"
#include "defs/shared_defs.h"
#include "defs/tests/support/store_fixture.h"
#include "platform/file_ops.h"

namespace {

using testsupport::ReadWhole;
using testsupport::WriteWhole;

// A header as sigtool writes it, padded to 512 bytes.
std::string Header(const std::string& fields) {
    std::string header = "ClamAV-VDB:" + fields;
    header.resize(512, ' ');
    return header;
}

TEST(ClamHeaderTest, ReadsVersionCountAndBuildTimeOrRefuses) {
    const std::string md5(32, 'a');
    struct Case {
        std::string bytes;
        bool good;
        uint32_t version;
        uint32_t signatures;
        int64_t buildTime;
    };
    const std::vector<Case> cases = {
        {Header("11 Dec 2026 18-32 +0000:7:2:216:" + md5 + ":X:tester:1797013942"), true, 7, 2,
         1797013942},
        // What follows the header (the archive) does not matter.
        {Header("01 Jan 2027 00-00 +0000:27000:4000000:90:" + md5 + ":sig:builder:1798761600") +
             "\x1f\x8b",
         true, 27000, 4000000, 1798761600},
        {Header("11 Dec 2026 18-32 +0000:7:2:216:" + md5 + ":X:tester:1797013942").substr(0, 511),
         false, 0, 0, 0},
        {Header("11 Dec 2026 18-32 +0000:7:2:216").substr(0, 100), false, 0, 0, 0},
        {Header("11 Dec 2026 18-32 +0000:seven:2:216:" + md5 + ":X:tester:1797013942"), false, 0,
         0, 0},
        {Header("11 Dec 2026 18-32 +0000:7:2x:216:" + md5 + ":X:tester:1797013942"), false, 0, 0,
         0},
        {Header("11 Dec 2026 18-32 +0000:7:2:216:" + md5 + ":X:tester:-5"), false, 0, 0, 0},
        {Header("11 Dec 2026 18-32 +0000:7:2:216:" + md5 + ":X:tester"), false, 0, 0, 0},
        {"ClamAV-VDX" + Header(":7:2:216:" + md5 + ":X:tester:1797013942").substr(10), false, 0,
         0, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        ClamHeader header;
        ASSERT_EQ(cases[i].good, ParseClamHeader(cases[i].bytes.data(), cases[i].bytes.size(),
                                                 &header))
            << "case " << i;
        if (!cases[i].good) continue;
        EXPECT_EQ(cases[i].version, header.version) << "case " << i;
        EXPECT_EQ(cases[i].signatures, header.signatures) << "case " << i;
        EXPECT_EQ(cases[i].buildTime, header.buildTime) << "case " << i;
    }
}

// 2026-12-05 12:00 UTC and the day before.
constexpr time_t kDec5 = 1796472000;
constexpr time_t kDec4 = kDec5 - 86400;

class ClamSourceTest : public defstest::StoreTest {
protected:
    ClamSourceTest() { mkdir(m_Temp.Path("source").c_str(), 0700); }
    ~ClamSourceTest() override { SetClamReadHook(nullptr); }

    // A database in the source with its modification time.
    std::string Database(const std::string& name, const std::string& bytes, time_t time) {
        const std::string path = m_Temp.Path("source/" + name);
        WriteWhole(path, bytes);
        SetTime(path, time);
        return path;
    }
    static void SetTime(const std::string& path, time_t time) {
        struct timespec times[2] = {{time, 0}, {time, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    }

    struct Outcome {
        ClamBuildResult result;
        std::string name;
        std::string why;
    };
    // One update of the store from the source directory.
    Outcome Update(const ClamSetOptions& options = ClamSetOptions()) {
        SharedDefs defs;
        char download[kDefsMaxPath];
        Outcome outcome{kClamSetRefused, "", ""};
        if (!defs.PreUpdate(download, sizeof download, kDefsModeUpdateClient)) return outcome;
        outcome.result =
            BuildClamSet({m_Temp.Path("source")}, download, options, &outcome.name, &outcome.why);
        if (outcome.result == kClamSetRefused) {
            std::vector<std::string> names, left;
            platform::ListDirectory(download, &names);
            for (const std::string& name : names)
                if (name != "." && name != "..") left.push_back(name);
            EXPECT_TRUE(left.empty()) << outcome.why;
        }
        EXPECT_EQ(1, defs.PostUpdate());
        return outcome;
    }
};

// The first build is dated by the newest database; an unchanged source is
// nothing newer; a newer file counts the revision up on the same date; a
// store whose newest set is dated later lends the set its date.
TEST_F(ClamSourceTest, NewerDatabasesMakeSetsDatedByTheNewestWithRevisionsCountingUp) {
    Database("a.ndb", "Test.Sig.A:0:*:414243444546\n", kDec4);
    Database("b.hdb", "44d88612fea8a8f36de82e1278abb02f:68:Test.Sig.B\n", kDec5);
    WriteWhole(m_Temp.Path("source/freshclam.dat"), "not a database");

    Outcome first = Update();
    ASSERT_EQ(kClamSetBuilt, first.result) << first.why;
    EXPECT_EQ("20261205.001", first.name);
    EXPECT_EQ("20261205.001", DefInfo("CurDefs"));
    EXPECT_EQ("Test.Sig.A:0:*:414243444546\n", ReadWhole(InRoot("20261205.001/a.ndb")));
    EXPECT_FALSE(platform::PathExists(InRoot("20261205.001/freshclam.dat").c_str()));

    EXPECT_EQ(kClamNothingNewer, Update().result);
    EXPECT_EQ("20261205.001", DefInfo("CurDefs"));

    // An older time is no update; a later one is, on the same date.
    SetTime(m_Temp.Path("source/a.ndb"), kDec4 - 60);
    EXPECT_EQ(kClamNothingNewer, Update().result);
    SetTime(m_Temp.Path("source/a.ndb"), kDec5 + 60);
    Outcome second = Update();
    ASSERT_EQ(kClamSetBuilt, second.result) << second.why;
    EXPECT_EQ("20261205.002", DefInfo("CurDefs"));

    // A database the record does not name is newer too.
    ASSERT_EQ(1, Install(20261209, 7));
    Database("c.ndb", "Test.Sig.C:0:*:464748494a4b\n", kDec4);
    Outcome third = Update();
    ASSERT_EQ(kClamSetBuilt, third.result) << third.why;
    EXPECT_EQ("20261209.008", DefInfo("CurDefs"));
    EXPECT_TRUE(platform::PathExists(InRoot("20261209.008/c.ndb").c_str()));
    // The set is the source's databases: the one the set before held and
    // the source does not is gone from it.
    EXPECT_TRUE(platform::PathExists(InRoot("20261209.007/zelorm.ndb").c_str()));
    EXPECT_FALSE(platform::PathExists(InRoot("20261209.008/zelorm.ndb").c_str()));
}

// The fault this guards against: a set holding one file the engine cannot
// load stopped the scanner plug-in. Every such file is named; the download
// is emptied and the store keeps its set.
TEST_F(ClamSourceTest, AFileTheEngineDoesNotLoadRefusesTheWholeSource) {
    ASSERT_EQ(1, Install(20261201, 1));
    Database("good.ndb", "Test.Sig.Good:0:*:414243444546\n", kDec5);
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"unsigned.cvd", Header("11 Dec 2026 18-32 +0000:7:2:216:" + std::string(32, '0') +
                                ":X:tester:1797013942")},
        {"short.cud", "ClamAV-VDB:11 Dec 2026 18-32 +0000:7"},
        {"broken.ndb", "Test.Sig.Broken:0:*:41424\n"},
        {"empty.hdb", ""},
    };
    for (const auto& [name, bytes] : bad) {
        const std::string path = Database(name, bytes, kDec5);
        Outcome outcome = Update();
        EXPECT_EQ(kClamSetRefused, outcome.result) << name;
        EXPECT_NE(std::string::npos, outcome.why.find(path)) << outcome.why;
        EXPECT_EQ("20261201.001", DefInfo("CurDefs")) << name;
        platform::RemovePath(path.c_str());
    }
    EXPECT_EQ(kClamSetBuilt, Update().result);
}

// The source as freshclam changes it while the client reads: a file
// rewritten in place, or replaced by a rename, during its read.
std::string s_Replacement;
int s_Hooked = 0;

void TruncateEveryTime(const std::string& path, int attempt) {
    ++s_Hooked;
    ASSERT_EQ(0, truncate(path.c_str(), attempt == 0 ? 10 : 5));
}
void TruncateOnce(const std::string& path, int attempt) {
    ++s_Hooked;
    if (attempt == 0) {
        ASSERT_EQ(0, truncate(path.c_str(), 10));
    }
}
void ReplaceOnce(const std::string& path, int attempt) {
    ++s_Hooked;
    if (attempt != 0) return;
    const std::string next = path + ".new";
    WriteWhole(next, s_Replacement);
    ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
}

TEST_F(ClamSourceTest, ASourceChangingWhileReadGivesTheOldOrTheNewSetNeverAMix) {
    ASSERT_EQ(1, Install(20261201, 1));
    const std::string original = "Test.Sig.Old:0:*:414243444546\n";
    const std::string path = Database("daily.ndb", original, kDec5);

    // Cut short during every read: refused, the store keeps its set.
    s_Hooked = 0;
    SetClamReadHook(TruncateEveryTime);
    Outcome outcome = Update();
    EXPECT_EQ(kClamSetRefused, outcome.result);
    EXPECT_NE(std::string::npos, outcome.why.find("changed while it was read")) << outcome.why;
    EXPECT_EQ(2, s_Hooked);
    EXPECT_EQ("20261201.001", DefInfo("CurDefs"));

    // Cut short during the first read and left so: the second read is
    // stable, and the engine refuses what is left.
    WriteWhole(path, original);
    SetTime(path, kDec5);
    SetClamReadHook(TruncateOnce);
    outcome = Update();
    EXPECT_EQ(kClamSetRefused, outcome.result);
    EXPECT_NE(std::string::npos, outcome.why.find(path)) << outcome.why;
    EXPECT_EQ("20261201.001", DefInfo("CurDefs"));

    // Replaced by a complete new file during the first read: the set is
    // the new one, whole.
    WriteWhole(path, original);
    SetTime(path, kDec5);
    s_Replacement = "Test.Sig.New:0:*:464748494a4b\nTest.Sig.New2:0:*:4c4d4e4f5051\n";
    SetClamReadHook(ReplaceOnce);
    outcome = Update();
    ASSERT_EQ(kClamSetBuilt, outcome.result) << outcome.why;
    EXPECT_EQ(s_Replacement, ReadWhole(InRoot(outcome.name + "/daily.ndb")));
}

}  // namespace
