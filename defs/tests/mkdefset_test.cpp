/*
 * Runs the mkdefset set maker as a child process against the fixture's store and checks its exit
 * codes, its output and what it leaves in the store. A made or unchanged set and help give 0, bad
 * arguments give 2, and a refused database or another update holding KBLOCK.DAT gives 1. Each run
 * redirects standard output and error to files in the scratch directory, which MkDefSet and Errors
 * read back, so Errors reports the most recent run. A last test checks the default data files
 * against the clamav-testfiles executable and the EICAR test string.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "core/tests/support/child_holder.h"
#include "core/tests/support/files.h"
#include "defs/shared_defs.h"
#include "defs/tests/support/store_fixture.h"
#include "platform/file_ops.h"
#include "platform/lock_file.h"

namespace {

using defstest::StoreTest;
using testsupport::ReadWhole;

class MkDefSetTest : public StoreTest {
protected:
    struct Run {
        // The exit code, or -1 when the child did not exit normally.
        int status;
        std::string out;
    };
    // Runs the set maker with the test's registry; its exit code and output.
    Run MkDefSet(const std::string& args) {
        const std::string out = m_Temp.Path("out.txt");
        // The shell command is built from args as given, so each test passes several options and
        // paths in one string.
        const std::string command =
            std::string(ZELORM_MKDEFSET) + " " + args + " >" + out + " 2>" + m_Temp.Path("err.txt");
        int status = system(command.c_str());
        // WIFEXITED separates a normal exit from a signal; a signal maps to -1 and so matches no
        // expected code.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadWhole(out)};
    }
    // ZELORM_DEFS_DATA is the directory of the default databases, fixed at build time.
    std::string Data(const char* name) const { return std::string(ZELORM_DEFS_DATA) + "/" + name; }
    std::string Errors() const { return ReadWhole(m_Temp.Path("err.txt")); }
    // mkdir on an existing directory just fails, so repeated calls return the same path.
    std::string EmptyDir() {
        mkdir(m_Temp.Path("empty").c_str(), 0700);
        return m_Temp.Path("empty");
    }
    // A text file holding a signature line under a .txt name, used as an input the tool is
    // expected to refuse.
    std::string NotADatabase() {
        testsupport::WriteWhole(m_Temp.Path("notes.txt"), "Test.Sig:0:*:414243444546\n");
        return m_Temp.Path("notes.txt");
    }
};

TEST_F(MkDefSetTest, MakesAndInstallsTheDefaultSetForAnApplication) {
    Run run = MkDefSet("--date 20261210 --revision 1 --app ZELORM_20 " + Data("zelorm.ndb") + " " +
                       Data("zelorm.hdb"));
    ASSERT_EQ(0, run.status) << ReadWhole(m_Temp.Path("err.txt"));
    // On success the tool prints the directory of the newest installed set.
    EXPECT_EQ(InRoot("20261210.001") + "\n", run.out);
    EXPECT_EQ(ReadWhole(Data("zelorm.ndb")), ReadWhole(InRoot("20261210.001/zelorm.ndb")));
    EXPECT_EQ(ReadWhole(Data("zelorm.hdb")), ReadWhole(InRoot("20261210.001/zelorm.hdb")));
    SharedDefs defs;
    ASSERT_EQ(1, defs.SetAppId("ZELORM_20"));
    // The --app option registers the application, so the application reads the new set as current,
    // dated 2026-12-10, revision 1.
    EXPECT_EQ(1, defs.DefsAreCurrent());
    uint16_t year = 0, month = 0, day = 0;
    uint32_t revision = 0;
    ASSERT_EQ(1, defs.GetCurrentDefsDate(&year, &month, &day, &revision));
    EXPECT_EQ(2026, year);
    EXPECT_EQ(12, month);
    EXPECT_EQ(10, day);
    EXPECT_EQ(1u, revision);

    // An older set is not installed; the newest is still printed.
    run = MkDefSet("--date 20261209 --revision 9 " + Data("zelorm.ndb"));
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(InRoot("20261210.001") + "\n", run.out);
    EXPECT_FALSE(platform::PathExists(InRoot("20261209.009").c_str()));
}

TEST_F(MkDefSetTest, BadArgumentsChangeNothing) {
    const std::string sig = SignatureFile();
    // Covers no revision, a seven-digit date, month 13, 30 February, revisions 256 and -1, no
    // input, a missing file, an empty directory, a non-database and a duplicated input. Also
    // covered: an obsolete name leaving the directory, an unknown option, a relative
    // --common-files and a trailing option without its value.
    const std::vector<std::string> cases = {
        "",
        "--date 20261210 " + sig,
        "--date 2026121 --revision 1 " + sig,
        "--date 20261310 --revision 1 " + sig,
        "--date 20260230 --revision 1 " + sig,
        "--date 20261210 --revision 256 " + sig,
        "--date 20261210 --revision -1 " + sig,
        "--date 20261210 --revision 1",
        "--date 20261210 --revision 1 " + m_Temp.Path("missing.ndb"),
        "--date 20261210 --revision 1 " + EmptyDir(),
        "--date 20261210 --revision 1 " + NotADatabase(),
        "--date 20261210 --revision 1 " + sig + " " + sig,
        "--date 20261210 --revision 1 --obsolete ../x " + sig,
        "--date 20261210 --revision 1 --bogus " + sig,
        "--date 20261210 --revision 1 --common-files relative " + sig,
        "--date 20261210 --revision",
    };
    for (const std::string& args : cases) EXPECT_EQ(2, MkDefSet(args).status) << args;
    // The scratch path common never appears, so none of the refused runs created anything there.
    EXPECT_FALSE(platform::PathExists(m_Temp.Path("common").c_str()));
}

TEST_F(MkDefSetTest, HelpPrintsTheUsageOnStandardOutputAndDoesNothingElse) {
    // --help wins even after other options and before a path that does not exist.
    for (const char* args : {"--help", "-h", "--app ZELORM_20 --help /nowhere"}) {
        Run run = MkDefSet(args);
        EXPECT_EQ(0, run.status) << args;
        EXPECT_NE(std::string::npos, run.out.find("usage: mkdefset")) << args << ": " << run.out;
        EXPECT_EQ("", Errors()) << args;
    }
    EXPECT_FALSE(platform::PathExists(m_Temp.Path("common").c_str()));
}

// A directory is read for its databases (data/defs holds a README beside
// them); without a date the set is dated by the newest database and made
// only when the databases differ from those the newest set was built of.
TEST_F(MkDefSetTest, ADirectoryGivesItsDatabasesAndAnUnchangedOneNothingNew) {
    Run run = MkDefSet("--app ZELORM_20 " + std::string(ZELORM_DEFS_DATA));
    ASSERT_EQ(0, run.status) << Errors();
    const std::string set = DefInfo("CurDefs");
    // A set name is yyyymmdd.rrr, twelve characters.
    ASSERT_EQ(12u, set.size());
    const std::string files = ReadWhole(InRoot(set + "/CATALOG.DAT"));
    EXPECT_NE(std::string::npos, files.find("zelorm.ndb\n"));
    EXPECT_NE(std::string::npos, files.find("zelorm.hdb\n"));
    EXPECT_FALSE(platform::PathExists(InRoot(set + "/README.md").c_str()));
    // SOURCE.DAT records each source database; the ndb is listed as text.
    EXPECT_NE(std::string::npos, ReadWhole(InRoot(set + "/SOURCE.DAT")).find("zelorm.ndb=text "));

    // No --app and no date this time. The inputs are unchanged, so no set is made and the reason
    // goes to standard error while the exit code stays 0.
    run = MkDefSet(std::string(ZELORM_DEFS_DATA));
    EXPECT_EQ(0, run.status) << Errors();
    EXPECT_EQ(set, DefInfo("CurDefs"));
    EXPECT_NE(std::string::npos, Errors().find("those the newest set was built of")) << Errors();
}

// The fault this guards against: a set of one database the engine cannot
// load (an unsigned .cvd, a malformed file) was installed, and the scanner
// plug-in then failed to start on it. Each such input is named and the
// store keeps its set.
TEST_F(MkDefSetTest, ADatabaseTheEngineRefusesIsNamedAndTheStoreKeepsItsSet) {
    // The store first gets a good set 20261201.001 that every case must leave current.
    ASSERT_EQ(0, MkDefSet("--date 20261201 --revision 1 " + SignatureFile()).status) << Errors();
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each case is one bad database given beside a good one.
    const std::vector<Case> cases = {
        // A container whose header reads but which is signed by nobody.
        {"daily.cvd", "ClamAV-VDB:11 Dec 2026 18-32 +0000:7:2:90:" + std::string(32, '0') +
                          ":X:tester:1797013942" + std::string(512, ' ')},
        {"short.cvd", "ClamAV-VDB:11 Dec 2026"},
        {"broken.ndb", "Test.Sig.Broken:0:*:41424\n"},
        {"empty.hdb", ""},
    };
    for (const Case& c : cases) {
        const std::string path = m_Temp.Path(c.name);
        testsupport::WriteWhole(path, c.bytes);
        Run run = MkDefSet("--date 20261202 --revision 1 " + SignatureFile() + " " + path);
        // Exit code 1, not the 2 of a bad argument, with the offending path in the error text.
        EXPECT_EQ(1, run.status) << c.name;
        EXPECT_NE(std::string::npos, Errors().find(path)) << Errors();
        EXPECT_EQ("20261201.001", DefInfo("CurDefs")) << c.name;
        EXPECT_FALSE(platform::PathExists(InRoot("20261202.001").c_str())) << c.name;
        platform::RemovePath(path.c_str());
    }
    // No TMP directory is left behind by any refused run.
    std::vector<std::string> entries = RootEntries();
    for (const std::string& entry : entries) EXPECT_NE(0u, entry.rfind("TMP", 0)) << entry;
}

TEST_F(MkDefSetTest, RefusesWhileAnotherUpdateRuns) {
    ASSERT_EQ(0, MkDefSet("--date 20261201 --revision 1 " + SignatureFile()).status);
    platform::LockFile held;
    // While the test holds KBLOCK.DAT the tool exits with 1; after release the same command
    // succeeds.
    ASSERT_TRUE(held.Acquire(InRoot("KBLOCK.DAT")));
    EXPECT_EQ(1, MkDefSet("--date 20261202 --revision 1 " + SignatureFile()).status);
    held.Release();
    EXPECT_EQ(0, MkDefSet("--date 20261202 --revision 1 " + SignatureFile()).status);
    EXPECT_EQ("20261202.001", DefInfo("CurDefs"));
}

TEST_F(MkDefSetTest, CommonFilesChoosesWhereANewStoreGoes) {
    const std::string base = m_Temp.Path("elsewhere");
    Run run = MkDefSet("--common-files " + base + " --date 20261201 --revision 1 " +
                       SignatureFile());
    ASSERT_EQ(0, run.status);
    // The store is created under a fixed subpath of the given base, and the printed path shows it.
    EXPECT_EQ(base + "/Quorvane Shared/VirusDefs/20261201.001\n", run.out);
}

TEST(DefaultSetDataTest, TheMd5SignatureMatchesTheTestFileOfClamavTestfiles) {
    const std::string hdb = ReadWhole(std::string(ZELORM_DEFS_DATA) + "/zelorm.hdb");
    const std::string exe = ReadWhole("/usr/share/clamav-testfiles/clam.exe");
    // The test needs the clamav-testfiles package and fails with a message when its file is
    // absent.
    ASSERT_FALSE(exe.empty()) << "clamav-testfiles is not installed";
    char line[128];
    // The same MD5 the core library computes would do; md5sum is the
    // independent witness here.
    FILE* md5 = popen("md5sum /usr/share/clamav-testfiles/clam.exe", "r");
    ASSERT_NE(nullptr, md5);
    // md5sum prints the 32 hex digits of the digest first, and these become the hash field of the
    // expected line.
    ASSERT_NE(nullptr, fgets(line, sizeof line, md5));
    pclose(md5);
    const std::string expected =
        std::string(line, 32) + ":" + std::to_string(exe.size()) + ":Zelorm.Test.ClamAV-TestFile\n";
    EXPECT_EQ(expected, hdb);
    const std::string ndb = ReadWhole(std::string(ZELORM_DEFS_DATA) + "/zelorm.ndb");
    const std::string eicar =
        "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    std::string hex;
    char pair[3];
    // Each byte becomes two lowercase hex digits; pair holds the two digits and the terminator.
    for (unsigned char c : eicar) {
        snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    // In an ndb line, target type 0 and offset * let the hex pattern match in any file at any
    // position.
    EXPECT_EQ("Zelorm.Test.EICAR:0:*:" + hex + "\n", ndb);
}

}  // namespace
