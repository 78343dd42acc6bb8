// Sets built of ClamAV databases: the container header, when a source
// differs from the installed set, the set's date and revision, the
// engine's check, and a source that changes while it is copied. Each case runs a whole update of a
// private store (PreUpdate, BuildClamSet, PostUpdate) with the real engine.
#include "maker/kelbrook/clam_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/tests/support/files.h"
#include "defs/defs_set.h"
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
    ~ClamSourceTest() override { SetClamCopyHook(nullptr); }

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
// nothing new, whatever its times; changed content counts the revision up
// on the same date; a store whose newest set is dated later lends the set
// its date.
TEST_F(ClamSourceTest, ChangedDatabasesMakeSetsDatedByTheNewestWithRevisionsCountingUp) {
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

    // Times alone change nothing: an older or a later time of the same
    // content is no update; new content is, on the same date.
    SetTime(m_Temp.Path("source/a.ndb"), kDec4 - 60);
    EXPECT_EQ(kClamNothingNewer, Update().result);
    SetTime(m_Temp.Path("source/a.ndb"), kDec5 + 60);
    EXPECT_EQ(kClamNothingNewer, Update().result);
    Database("a.ndb", "Test.Sig.A2:0:*:414243444547\n", kDec5 + 60);
    Outcome second = Update();
    ASSERT_EQ(kClamSetBuilt, second.result) << second.why;
    EXPECT_EQ("20261205.002", DefInfo("CurDefs"));

    // A database the record does not name is a change too.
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

// The source as freshclam or an administrator changes it between the
// reading that judged it and the copy: rewritten in place, cut short, or
// replaced by a rename.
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
// New bytes of the same size under the same modification time: only the
// content tells.
void RewriteInPlaceOnce(const std::string& path, int attempt) {
    ++s_Hooked;
    if (attempt != 0) return;
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    WriteWhole(path, s_Replacement);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

TEST_F(ClamSourceTest, ASourceChangingBeforeItsCopyGivesTheOldOrTheNewSetNeverAMix) {
    ASSERT_EQ(1, Install(20261201, 1));
    const std::string original = "Test.Sig.Old:0:*:414243444546\n";
    const std::string path = Database("daily.ndb", original, kDec5);

    // Cut short before every copy: taken twice, then refused as a source
    // that changed; the store keeps its set.
    s_Hooked = 0;
    SetClamCopyHook(TruncateEveryTime);
    Outcome outcome = Update();
    EXPECT_EQ(kClamSetRefused, outcome.result);
    EXPECT_EQ("the source changed during the update: " + path, outcome.why);
    EXPECT_EQ(2, s_Hooked);
    EXPECT_EQ("20261201.001", DefInfo("CurDefs"));

    // Cut short before the first copy and left so: the second taking is
    // stable, and the engine refuses what is left, in its own words about
    // the source file (not the scratch copy it loaded).
    WriteWhole(path, original);
    SetClamCopyHook(TruncateOnce);
    outcome = Update();
    EXPECT_EQ(kClamSetRefused, outcome.result);
    EXPECT_EQ(0u, outcome.why.find("the engine does not load " + path + ": ")) << outcome.why;
    EXPECT_NE(std::string::npos, outcome.why.find(m_Temp.Path("source") + "\"")) << outcome.why;
    EXPECT_EQ(std::string::npos, outcome.why.find("CHECK.TMP")) << outcome.why;
    EXPECT_EQ(std::string::npos, outcome.why.find("error 2")) << outcome.why;
    EXPECT_EQ("20261201.001", DefInfo("CurDefs"));

    // Replaced by a complete new file, or rewritten in place with the same
    // size and time, before the first copy: the set is the new one, whole.
    for (auto hook : {ReplaceOnce, RewriteInPlaceOnce}) {
        WriteWhole(path, original);
        SetTime(path, kDec5);
        s_Replacement = hook == ReplaceOnce
                            ? "Test.Sig.New:0:*:464748494a4b\nTest.Sig.New2:0:*:4c4d4e4f5051\n"
                            : "Test.Sig.Niu:0:*:464748494a4b\n";
        // In place, the new text has the old one's size (and its time is
        // put back), so only the content tells them apart.
        if (hook == RewriteInPlaceOnce) {
            ASSERT_EQ(original.size(), s_Replacement.size());
        }
        s_Hooked = 0;
        SetClamCopyHook(hook);
        outcome = Update();
        ASSERT_EQ(kClamSetBuilt, outcome.result) << outcome.why;
        EXPECT_EQ(2, s_Hooked);
        EXPECT_EQ(s_Replacement, ReadWhole(InRoot(outcome.name + "/daily.ndb")));
    }
}

// Cuts c.ndb short before each of its copies, by half.
void TruncateCEveryTime(const std::string& path, int) {
    struct stat st;
    if (path.size() < 6 || path.compare(path.size() - 6, 6, "/c.ndb") != 0) return;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    ASSERT_EQ(0, truncate(path.c_str(), st.st_size / 2));
}

// Runs against one source directory that changes between them: after each
// the installed set's databases are the source's, file by file (or, for a
// refused run, still the set before).
TEST_F(ClamSourceTest, TheInstalledSetFollowsTheSourceFileByFile) {
    const std::string a = "Test.Sig.A:0:*:414243444546\n";
    Database("a.ndb", a, kDec5);
    Database("b.hdb", "44d88612fea8a8f36de82e1278abb02f:68:Test.Sig.B\n", kDec5);
    // The databases of a directory by name and content.
    auto databases = [](const std::string& dir) {
        std::map<std::string, std::string> found;
        std::vector<std::string> names;
        platform::ListDirectory(dir.c_str(), &names);
        for (const std::string& name : names)
            if (IsClamDatabaseName(name)) found[name] = ReadWhole(dir + "/" + name);
        return found;
    };
    auto installed = [&] { return databases(InRoot(DefInfo("CurDefs"))); };
    struct Step {
        const char* what;
        std::function<void()> change;
        void (*hook)(const std::string&, int);
        ClamBuildResult result;
    };
    const std::vector<Step> steps = {
        {"first", [] {}, nullptr, kClamSetBuilt},
        {"unchanged", [] {}, nullptr, kClamNothingNewer},
        {"added", [&] { Database("c.ndb", "Test.Sig.C:0:*:464748494a4b\n", kDec4); }, nullptr,
         kClamSetBuilt},
        {"removed", [&] { platform::RemovePath(m_Temp.Path("source/b.hdb").c_str()); }, nullptr,
         kClamSetBuilt},
        {"replaced by older content with an older time",
         [&] { Database("a.ndb", "Test.Sig.A0:0:*:414243444547\n", kDec4 - 86400); }, nullptr,
         kClamSetBuilt},
        {"truncated while copied",
         [&] { Database("c.ndb", "Test.Sig.C2:0:*:464748494a4c\n", kDec5); }, TruncateCEveryTime,
         kClamSetRefused},
        {"whole again", [] {}, nullptr, kClamSetBuilt},
        {"the same bytes under a new time",
         [&] { SetTime(m_Temp.Path("source/a.ndb"), kDec5 + 3600); }, nullptr, kClamNothingNewer},
    };
    for (const Step& step : steps) {
        const std::map<std::string, std::string> before =
            step.result == kClamSetRefused ? installed() : std::map<std::string, std::string>();
        step.change();
        SetClamCopyHook(step.hook);
        const Outcome outcome = Update();
        SetClamCopyHook(nullptr);
        ASSERT_EQ(step.result, outcome.result) << step.what << ": " << outcome.why;
        if (step.result == kClamSetRefused) {
            EXPECT_EQ(before, installed()) << step.what;
            // Put the file back as it was meant to be for the next run.
            Database("c.ndb", "Test.Sig.C2:0:*:464748494a4c\n", kDec5);
        } else {
            EXPECT_EQ(databases(m_Temp.Path("source")), installed()) << step.what;
        }
    }
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"a.ndb", "Test.Sig.A0:0:*:414243444547\n"},
                  {"c.ndb", "Test.Sig.C2:0:*:464748494a4c\n"}}),
              installed());
}

}  // namespace
