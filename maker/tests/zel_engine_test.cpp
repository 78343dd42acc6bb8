// The virus engine on libclamav: loads the database files of a set (not the
// store's files beside them), finds a signature in a plain file but not
// inside a container, names and numbers findings stably, says why a set was
// refused, repairs nothing, and scans from several threads.

#include "maker/api/zel_engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "core/tests/support/temp_dir.h"
#include "maker/tests/support/recording_sink.h"

namespace {

// Tests the libclamav-backed engine through its C entry points. Each test builds a definitions set
// in a temporary directory with MakeSet or its own signature file, then opens an engine on it with
// ZELEngineInit. Files go through the Scan helper, which turns a virus handle into a name and id
// and frees it, and the test closes the engine at the end. Together the tests cover detection,
// container skipping, the clean-content cache, set-name packing, refusal texts, buffer sizing and
// concurrent scans on one handle.
const std::string kTestFiles = "/usr/share/clamav-testfiles/";

// A definitions set whose one signature is the test program clam.exe, beside
// files of the store that are not signatures.
std::string MakeSet(const testsupport::TempDir& dir, const std::string& name = "20260315.007") {
    std::string set = dir.Path(name);
    ravtest::RunCommand("mkdir -p " + set);
    std::string md5 = ravtest::RunCommand("md5sum " + kTestFiles + "clam.exe | cut -d' ' -f1");
    // The command's output ends in a newline, which would otherwise become part of the hash field.
    md5.pop_back();
    // A hash signature line with hash, size and name fields; the engine counts only this file,
    // since cl_load picks database files by name.
    ravtest::WriteFile(set + "/test.hdb", md5 + ":544:Zelorm.Test.Clam\n");
    ravtest::WriteFile(set + "/VirScan1.dat", "not a signature file\x01\x02");
    ravtest::WriteFile(set + "/CATALOG.DAT", "[catalog]\n");
    return set;
}

struct Finding {
    int32_t rc;
    std::string name;
    std::string id;
};

Finding Scan(ZELHANDLE engine, const std::string& path) {
    ZELVIRUS virus = nullptr;
    // The virus handle is set only on a finding; rc is 0 for both clean and infected files.
    Finding f{ZELScanFile(engine, path.c_str(), "", 0, &virus), "", ""};
    if (virus) {
        char buffer[260];
        int32_t size = sizeof buffer;
        EXPECT_EQ(ZELGetVirusInfo(virus, ZEL_INFO_NAME, buffer, &size), 0);
        f.name = buffer;
        // Reset because a failed ZELGetVirusInfo rewrites size with the length it needs.
        size = sizeof buffer;
        EXPECT_EQ(ZELGetVirusInfo(virus, ZEL_INFO_ID, buffer, &size), 0);
        f.id = buffer;
        ZELFreeVirusHandle(virus);
    }
    return f;
}

TEST(ZelEngine, FindsTheSignatureInPlainFilesOnly) {
    testsupport::TempDir dir;
    int32_t error = -1;
    ZELHANDLE engine = ZELEngineInit(MakeSet(dir).c_str(), dir.Path("missing.ini").c_str(), 0, 0,
                                     0, &error);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(error, 0);
    Finding found = Scan(engine, kTestFiles + "clam.exe");
    EXPECT_EQ(found.rc, 0);
    EXPECT_EQ(found.name, "Zelorm.Test.Clam");  // no ".UNOFFICIAL"
    EXPECT_FALSE(found.id.empty());
    // The id is a 31-bit hash of the cleaned name, so the same signature gives the same id on
    // every scan.
    EXPECT_EQ(Scan(engine, kTestFiles + "clam.exe").id, found.id);
    // Containers are the decomposition component's work.
    for (const char* container : {"clam.zip", "clam.tar.gz", "clam.cab", "clam.mail",
                                  "clam.exe.mbox.base64"}) {
        // The engine clears archive and mail parsing in its options, so each container comes back
        // clean with rc 0.
        Finding f = Scan(engine, kTestFiles + container);
        EXPECT_EQ(f.rc, 0) << container;
        EXPECT_EQ(f.name, "") << container;
    }
    ravtest::WriteFile(dir.Path("clean.txt"), "nothing here\n");
    EXPECT_EQ(Scan(engine, dir.Path("clean.txt")).name, "");
    // Opening fails in ReadSmallFile, which maps to ZEL_ERR_READ before any scan.
    EXPECT_EQ(Scan(engine, dir.Path("absent")).rc, ZEL_ERR_READ);
    // Any non-null handle and path get this answer, so callers can't expect a disinfected file.
    EXPECT_EQ(ZELRepairFile(engine, (kTestFiles + "clam.exe").c_str(), "exe"),
              ZEL_ERR_NOT_REPAIRABLE);
    ZELEngineClose(engine);
}

TEST(ZelEngine, FindsABodyPatternWhetherTheFileIsReadOrMapped) {
    // Files up to 1 MiB are read into the thread's buffer and scanned from
    // memory, larger ones are mapped by libclamav: the verdict is the same.
    testsupport::TempDir dir;
    std::string set = dir.Path("20260315.008");
    ravtest::RunCommand("mkdir -p " + set);
    const std::string pattern = "zelorm-pattern-test";
    std::string hex;
    // An ndb body signature takes its pattern as lowercase hex, two digits per byte.
    for (unsigned char c : pattern) {
        char two[3];
        snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    // Target 0 and offset * let the pattern match in any file type at any position.
    ravtest::WriteFile(set + "/test.ndb", "Zelorm.Test.Pattern:0:*:" + hex + "\n");
    int32_t error = -1;
    ZELHANDLE engine = ZELEngineInit(set.c_str(), "", 0, 0, 0, &error);
    ASSERT_NE(engine, nullptr);
    const std::size_t kMiB = 1u << 20;
    struct {
        std::size_t size;
        bool infected;
    } cases[] = {{pattern.size() + 2, true},  {kMiB, true},      {kMiB + 1, true},
                 {3 * kMiB, true},            {kMiB, false},     {3 * kMiB, false}};
    int n = 0;
    for (const auto& c : cases) {
        std::string body(c.size, 'x');
        // Putting the pattern at the very end proves the whole file is scanned on either path.
        if (c.infected) body.replace(body.size() - pattern.size(), pattern.size(), pattern);
        std::string path = dir.Path("f" + std::to_string(n++));
        ravtest::WriteFile(path, body);
        Finding f = Scan(engine, path);
        EXPECT_EQ(f.rc, 0) << c.size;
        EXPECT_EQ(f.name, c.infected ? "Zelorm.Test.Pattern" : "") << c.size;
    }
    // An empty file gets 0 from ReadSmallFile and so goes through cl_scanfile rather than the
    // buffer.
    ravtest::WriteFile(dir.Path("empty"), "");
    EXPECT_EQ(Scan(engine, dir.Path("empty")).rc, 0);
    EXPECT_EQ(Scan(engine, dir.Path("empty")).name, "");
    ZELEngineClose(engine);
}

TEST(ZelEngine, RemembersCleanContentsOnlyAndOnlyForItsOwnSet) {
    // Clean results are remembered by content: a path written again, a set
    // that knows more, and a finding must each be scanned anew.
    testsupport::TempDir dir;
    std::string withPattern = dir.Path("20260315.009");
    ravtest::RunCommand("mkdir -p " + withPattern);
    ravtest::WriteFile(withPattern + "/test.ndb",
                       "Zelorm.Test.Remembered:0:*:7a656c6f726d2d72656d656d6265726564\n");
    int32_t error = -1;
    ZELHANDLE without = ZELEngineInit(MakeSet(dir).c_str(), "", 0, 0, 0, &error);
    ZELHANDLE with = ZELEngineInit(withPattern.c_str(), "", 0, 0, 0, &error);
    ASSERT_NE(without, nullptr);
    ASSERT_NE(with, nullptr);
    const std::string infected = "a zelorm-remembered b";
    const std::string path = dir.Path("part");
    ravtest::WriteFile(path, infected);
    // Each engine has its own CleanContents, so this set's clean verdict must not hide the finding
    // from the other engine.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Scan(without, path).name, "") << i;
    // The second pass still finds it because CL_VIRUS results are never remembered.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Scan(with, path).name, "Zelorm.Test.Remembered") << i;
    ravtest::WriteFile(path, "a clean text");
    EXPECT_EQ(Scan(with, path).name, "");
    // This scan can be answered from the cache, since the digest of the clean text was remembered
    // just before.
    EXPECT_EQ(Scan(with, path).name, "");
    ravtest::WriteFile(path, infected);
    // The bytes differ from the remembered clean content, so the SHA-256 misses and the file is
    // scanned again.
    EXPECT_EQ(Scan(with, path).name, "Zelorm.Test.Remembered");
    ZELEngineClose(without);
    ZELEngineClose(with);
}

TEST(ZelEngine, CountsSignaturesAndPacksTheSetDate) {
    testsupport::TempDir dir;
    int32_t error = -1;
    ZELHANDLE engine = ZELEngineInit(MakeSet(dir).c_str(), "", 0, 2, 0, &error);
    ASSERT_NE(engine, nullptr);
    uint32_t count = 0;
    EXPECT_EQ(ZELGetVirusDefCount(engine, &count), 0);
    EXPECT_EQ(count, 1u);
    // Word 0 is the caller's block size in bytes; any value other than 20 is refused.
    uint32_t block[5] = {20, 0, 0, 0, 0};
    EXPECT_EQ(ZELGetVirusDBInfoEx(engine, block), 0);
    EXPECT_EQ(block[1], 1u);
    EXPECT_EQ(block[2], 20260315u);
    EXPECT_EQ(block[3], 7u);
    // Year, month and day sit above bit 20, 16 and 11, and the low 11 bits hold revision 7.
    EXPECT_EQ(block[4], (2026u << 20) | (3u << 16) | (15u << 11) | 7u);
    uint32_t wrongSize[5] = {16, 0, 0, 0, 0};
    EXPECT_EQ(ZELGetVirusDBInfoEx(engine, wrongSize), ZEL_ERR_BADARG);
    ZELEngineClose(engine);

    // "custom" fails ReadSetName's twelve-character check, so date and revision stay 0 and the
    // packed word is 0.
    engine = ZELEngineInit(MakeSet(dir, "custom").c_str(), "", 0, 0, 0, &error);
    ASSERT_NE(engine, nullptr);
    uint32_t other[5] = {20, 0, 0, 0, 0};
    ZELGetVirusDBInfoEx(engine, other);
    EXPECT_EQ(other[4], 0u);
    ZELEngineClose(engine);
}

TEST(ZelEngine, RefusesBadArgumentsAndBrokenSets) {
    testsupport::TempDir dir;
    std::string set = MakeSet(dir);
    struct Case {
        const char* what;
        std::string dir;
        uint16_t level;
        int32_t error;
        std::string why;  // part of the last error text
    };
    ravtest::RunCommand("mkdir -p " + dir.Path("broken") + " " + dir.Path("empty"));
    ravtest::WriteFile(dir.Path("broken") + "/bad.ndb", "this is not a signature\n");
    // The only file has a name cl_load does not treat as a database, so the load finds nothing to
    // use.
    ravtest::WriteFile(dir.Path("empty") + "/VirScan1.dat", "ZLD1");
    const Case cases[] = {
        {"level above 3", set, 4, ZEL_ERR_ARGUMENT, "heuristic level"},
        {"empty directory name", "", 0, ZEL_ERR_ARGUMENT, "directory"},
        {"missing directory", dir.Path("nowhere"), 0, ZEL_ERR_DEFS, dir.Path("nowhere")},
        {"malformed signature file", dir.Path("broken"), 0, ZEL_ERR_DEFS,
         dir.Path("broken") + "/bad.ndb"},
        // No protection at all is no set to run on.
        {"no database file", dir.Path("empty"), 0, ZEL_ERR_DEFS, "No supported database"},
    };
    for (const Case& c : cases) {
        int32_t error = 0;
        // The level is the only varying argument besides the directory; any level above 3 is
        // refused before libclamav is touched.
        EXPECT_EQ(ZELEngineInit(c.dir.c_str(), "", 0, c.level, 0, &error), nullptr) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        char why[1024];
        int32_t size = sizeof why;
        // The text is thread-local and was set by the failed init just above on this thread.
        ASSERT_EQ(ZELGetLastErrorText(why, &size), 0) << c.what;
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.what << ": " << why;
    }
    char tiny[2];
    int32_t size = sizeof tiny;
    // The last failure's text is longer than one byte, so size is rewritten to its length plus
    // one.
    EXPECT_EQ(ZELGetLastErrorText(tiny, &size), ZEL_ERR_BUFFER);
    EXPECT_GT(size, 2);
    EXPECT_EQ(ZELGetLastErrorText(nullptr, &size), ZEL_ERR_BADARG);
    // A non-null starting value shows ZELScanFile clears the out-parameter before rejecting the
    // null handle.
    ZELVIRUS virus = reinterpret_cast<ZELVIRUS>(1);
    EXPECT_EQ(ZELScanFile(nullptr, "x", "", 0, &virus), ZEL_ERR_BADARG);
    EXPECT_EQ(virus, nullptr);
    uint32_t count;
    EXPECT_EQ(ZELGetVirusDefCount(nullptr, &count), ZEL_ERR_BADARG);
    EXPECT_EQ(ZELEngineClose(nullptr), ZEL_ERR_BADARG);
}

TEST(ZelEngine, VirusInfoReportsTheSizeNeeded) {
    testsupport::TempDir dir;
    int32_t error;
    ZELHANDLE engine = ZELEngineInit(MakeSet(dir).c_str(), "", 0, 0, 0, &error);
    ASSERT_NE(engine, nullptr);
    ZELVIRUS virus = nullptr;
    ASSERT_EQ(ZELScanFile(engine, (kTestFiles + "clam.exe").c_str(), "exe", 0, &virus), 0);
    ASSERT_NE(virus, nullptr);
    char small[4];
    int32_t size = sizeof small;
    EXPECT_EQ(ZELGetVirusInfo(virus, ZEL_INFO_NAME, small, &size), ZEL_ERR_BUFFER);
    // sizeof on the literal counts the terminating zero, matching the length plus one the function
    // reports.
    EXPECT_EQ(size, static_cast<int32_t>(sizeof "Zelorm.Test.Clam"));
    // size holds 17 from the call above, so the refusal comes from item 7 being neither name nor
    // id.
    EXPECT_EQ(ZELGetVirusInfo(virus, 7, small, &size), ZEL_ERR_BADARG);
    ZELFreeVirusHandle(virus);
    ZELEngineClose(engine);
}

TEST(ZelEngine, ScansConcurrentlyOnOneHandle) {
    testsupport::TempDir dir;
    int32_t error;
    ZELHANDLE engine = ZELEngineInit(MakeSet(dir).c_str(), "", 0, 0, 0, &error);
    ASSERT_NE(engine, nullptr);
    ravtest::WriteFile(dir.Path("clean.txt"), "nothing\n");
    std::vector<std::thread> threads;
    std::vector<int> hits(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Alternating by (i + t) keeps infected and clean scans running at the same time
                // across threads.
                bool infected = (i + t) % 2 == 0;
                Finding f = Scan(engine, infected ? kTestFiles + "clam.exe" : dir.Path("clean.txt"));
                // A scan counts only with rc 0 and the expected verdict, so any mix-up between
                // threads lowers a count below 20.
                if (f.rc == 0 && (f.name == "Zelorm.Test.Clam") == infected) ++hits[t];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int h : hits) EXPECT_EQ(h, 20);
    ZELEngineClose(engine);
}

TEST(ZelEngine, TheTableCarriesEveryFunction) {
    // Value-initialised so that any member ZELGetEngineApi leaves unset would stay null and fail
    // the checks.
    ZelEngineApi api{};
    ASSERT_EQ(ZELGetEngineApi(&api), 0);
    EXPECT_EQ(api.ScanFile, &ZELScanFile);
    EXPECT_EQ(api.RepairFile, &ZELRepairFile);
    EXPECT_EQ(api.GetVirusDBInfoEx, &ZELGetVirusDBInfoEx);
    EXPECT_EQ(api.GetLastErrorText, &ZELGetLastErrorText);
    EXPECT_EQ(ZELGetEngineApi(nullptr), ZEL_ERR_BADARG);
}

}  // namespace
