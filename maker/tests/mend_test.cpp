// The patch library: a patch brings a hub forward and hands its files on;
// every patch that does not fit the hub exactly is refused whole.
#include "maker/api/mend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/support/files.h"
#include "core/tests/support/temp_dir.h"
#include "maker/tests/support/patch_writer.h"
#include "platform/file_ops.h"

namespace {

using patchtest::DefsHeader;
using patchtest::PatchFile;
using patchtest::PatchManifestText;
using testsupport::ReadWhole;
using testsupport::WriteWhole;

using Snapshot = std::map<std::string, std::string>;

// Each test works on a fresh temporary directory holding a hub stamped 20261201.001, an empty
// output directory and a good patch from WritePatch. The hub has VirScan1.dat as its identity
// file, plus Hub.Scr, zelorm.ndb and old.ndb. Apply makes a patcher with
// CreatePatchApplicationInstance, calls ApplyPatch with the patch, hub and output paths and an
// option, then releases it; the tests expect 1 when the patch applies and 0 when it is refused.
// Contents takes a byte-for-byte snapshot of a directory, which lets a test show that a refusal
// left hub and output exactly as they were and that an apply removed leftover temporaries and
// nothing more.
class MendTest : public ::testing::Test {
protected:
    MendTest() { Reset(); }

    // A fresh hub (20261201.001), output and the good patch.
    void Reset() {
        // A new TempDir on each call, so each table case starts from its own directories.
        m_Temp = std::make_unique<testsupport::TempDir>("zelorm-mend");
        for (const char* dir : {"hub", "out"}) mkdir(Temp(dir).c_str(), 0700);
        WriteWhole(Hub("VirScan1.dat"), DefsHeader(20261201, 1));
        WriteWhole(Hub("Hub.Scr"), "; hub\n");
        WriteWhole(Hub("zelorm.ndb"), "Old.Sig:0:*:414243\n");
        WriteWhole(Hub("old.ndb"), "Dropped.Sig:0:*:444546\n");
        // The good patch names the hub's current stamp as its base, replaces three files and
        // removes old.ndb.
        patchtest::WritePatch(Patch(), "20261201.001", Files(), {"old.ndb"});
    }

    std::string Temp(const std::string& name) const { return m_Temp->Path(name); }
    std::string Hub(const std::string& name = "") const {
        return Temp("hub") + (name.empty() ? "" : "/" + name);
    }
    std::string Patch(const std::string& name = "") const {
        return Temp("patch") + (name.empty() ? "" : "/" + name);
    }
    std::string Out(const std::string& name = "") const {
        return Temp("out") + (name.empty() ? "" : "/" + name);
    }

    // The replaced files of the good patch, the identity file first.
    static std::vector<PatchFile> Files() {
        // VirScan1.dat carries the identity header; the patch moves it from 20261201 revision 1 to
        // 20261202 revision 1.
        return {{"VirScan1.dat", DefsHeader(20261202, 1)},
                {"zelorm.ndb", "New.Sig:0:*:414243\n"},
                {"new.ndb", "Added.Sig:0:*:474849\n"}};
    }

    int Apply(int option = 0) {
        IPatchApplication* patcher = CreatePatchApplicationInstance();
        EXPECT_NE(nullptr, patcher);
        // Returns -1 when no patcher is made, a value no test expects, so the comparison fails.
        if (patcher == nullptr) return -1;
        int result = patcher->ApplyPatch(Patch().c_str(), Hub().c_str(), Out().c_str(), option);
        patcher->Release();
        return result;
    }

    // Every entry of a directory (dot names too) with its bytes; a
    // directory or link shows as its kind.
    static Snapshot Contents(const std::string& dir) {
        std::vector<std::string> names;
        platform::ListDirectory(dir.c_str(), &names);
        Snapshot snapshot;
        for (const std::string& name : names) {
            if (name == "." || name == "..") continue;
            struct stat st;
            const std::string path = dir + "/" + name;
            // lstat does not follow links, so a link shows as "<link>" rather than as its target's
            // bytes.
            lstat(path.c_str(), &st);
            snapshot[name] = S_ISREG(st.st_mode) ? ReadWhole(path)
                             : S_ISLNK(st.st_mode) ? "<link>"
                                                   : "<other>";
        }
        return snapshot;
    }

    std::unique_ptr<testsupport::TempDir> m_Temp;
};

TEST_F(MendTest, APatchBringsTheHubForwardAndHandsOnTheReplacedFiles) {
    // 1 means applied; the output then holds exactly the replaced files and nothing else.
    ASSERT_EQ(1, Apply());
    Snapshot expectedOut;
    for (const PatchFile& file : Files()) expectedOut[file.name] = file.bytes;
    EXPECT_EQ(expectedOut, Contents(Out()));
    Snapshot expectedHub = expectedOut;
    expectedHub["Hub.Scr"] = "; hub\n";  // kept; old.ndb dropped; no temporary left
    EXPECT_EQ(expectedHub, Contents(Hub()));

    // The hub has moved on: the same patch never applies twice.
    for (const PatchFile& file : Files()) platform::RemovePath(Out(file.name).c_str());
    // The hub now carries 20261202.001, so the patch's base no longer fits; the apply returns 0
    // and leaves hub and output untouched.
    EXPECT_EQ(0, Apply());
    EXPECT_EQ(expectedHub, Contents(Hub()));
    EXPECT_TRUE(Contents(Out()).empty());
}

TEST_F(MendTest, AHubWithoutABinaryFileIsKnownByItsTextFile) {
    platform::RemovePath(Hub("VirScan1.dat").c_str());
    WriteWhole(Hub("VirScanT.dat"), DefsHeader(20261201, 1, "ZLDT"));
    // A patch with no removals that replaces only the text identity file, moving it to 20261203
    // revision 2.
    patchtest::WritePatch(Patch(), "20261201.001",
                          {{"VirScanT.dat", DefsHeader(20261203, 2, "ZLDT")}});
    ASSERT_EQ(1, Apply());
    EXPECT_EQ(DefsHeader(20261203, 2, "ZLDT"), ReadWhole(Hub("VirScanT.dat")));
    EXPECT_EQ(DefsHeader(20261203, 2, "ZLDT"), ReadWhole(Out("VirScanT.dat")));
    EXPECT_EQ("Dropped.Sig:0:*:444546\n", ReadWhole(Hub("old.ndb")));  // not named: kept
}

// A process killed during an apply leaves its temporaries beside their
// targets, each up to a whole definitions file; the next apply removes
// them, whether its own patch applies or not, and nothing else.
TEST_F(MendTest, TemporariesOfAKilledApplyAreRemovedByTheNextApply) {
    struct Case {
        const char* what;
        std::function<void()> patch;
        int result;
    };
    const Case cases[] = {
        {"a patch that applies", [] {}, 1},
        {"a patch for another base",
         [this] { patchtest::WritePatch(Patch(), "20261130.001", Files(), {"old.ndb"}); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        c.patch();
        const Snapshot before = Contents(Hub());
        // Temporaries named as an apply leaves them: a dot, the target's name, a dot and six
        // letters or digits.
        for (const char* leftover : {".zelorm.ndb.aB3xYz", ".VirScan1.dat.000000", ".new.ndb.Zz9Zz9"})
            WriteWhole(Hub(leftover), "half a file");
        // Not what an apply leaves: kept as they are.
        WriteWhole(Temp("elsewhere"), "not the hub's");
        ASSERT_EQ(0, symlink(Temp("elsewhere").c_str(), Hub(".zelorm.ndb.Link01").c_str()));
        mkdir(Hub(".old.ndb.Dir001").c_str(), 0700);
        // Near misses that must stay: a link and a directory in the temporary's pattern, a suffix
        // of three characters or one with a dash, a doubled dot, a space in the name, and a name
        // without the leading dot.
        const std::map<std::string, std::string> kept = {
            {".zelorm.ndb.Link01", "<link>"}, {".old.ndb.Dir001", "<other>"},
            {".hidden", "mine"},             {".zelorm.ndb.abc", "mine"},
            {".zelorm.ndb.abc-12", "mine"},  {"..x.ABCDEF", "mine"},
            {".a b.ABCDEF", "mine"},         {"zelorm.ndb.ABCDEF", "mine"},
        };
        for (const auto& [name, bytes] : kept)
            if (bytes == "mine") WriteWhole(Hub(name), bytes);

        EXPECT_EQ(c.result, Apply());
        // The expected hub is the snapshot from before the leftovers were written, moved forward
        // only when the patch applies, with the kept entries added back.
        Snapshot expected = before;
        if (c.result == 1) {
            expected.erase("old.ndb");
            for (const PatchFile& file : Files()) expected[file.name] = file.bytes;
        }
        for (const auto& [name, bytes] : kept) expected[name] = bytes;
        EXPECT_EQ(expected, Contents(Hub()));
        EXPECT_EQ("not the hub's", ReadWhole(Temp("elsewhere")));
    }
}

TEST_F(MendTest, APatchThatDoesNotFitIsRefusedWithNothingChanged) {
    // The good manifest text, which replaceLine edits one line at a time.
    const std::string good = ReadWhole(Patch("PATCH.DAT"));
    auto manifest = [this](const std::string& text) { WriteWhole(Patch("PATCH.DAT"), text); };
    // Names holding a slash go only into the manifest, since no such file can be placed in the
    // patch directory.
    auto withFiles = [this, manifest](std::vector<PatchFile> files,
                                     std::vector<std::string> remove = {}) {
        manifest(PatchManifestText("20261201.001", files, remove));
        for (const PatchFile& file : files)
            if (file.name.find('/') == std::string::npos) WriteWhole(Patch(file.name), file.bytes);
    };
    // Replaces the first occurrence of from; from must occur in the good manifest, or text.replace
    // gets npos and throws.
    auto replaceLine = [good, manifest](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        manifest(text);
    };
    struct Case {
        const char* what;
        std::function<void()> setUp;
        int option;
    };
    // ZELORM.NDB and patch.dat differ from zelorm.ndb and PATCH.DAT only in case, yet are refused
    // as a name twice and as the manifest's own name, so names compare without regard to case. The
    // checksum and size cases change one byte of new.ndb or add one, and option 1 is refused on
    // its own.
    const Case cases[] = {
        {"another base", [&] { replaceLine("base 20261201.001", "base 20261130.001"); }, 0},
        {"a checksum that differs (the last file)",
         [&] { WriteWhole(Patch("new.ndb"), "Added.Sig:0:*:474840\n"); }, 0},
        {"a size that differs",
         [&] { WriteWhole(Patch("new.ndb"), "Added.Sig:0:*:4748490\n"); }, 0},
        {"the identity file not replaced", [&] { withFiles({Files()[1]}); }, 0},
        {"the identity file not later",
         [&] { withFiles({{"VirScan1.dat", DefsHeader(20261201, 1)}}); }, 0},
        {"the identity file older",
         [&] { withFiles({{"VirScan1.dat", DefsHeader(20261130, 9)}}); }, 0},
        {"an identity file without a header",
         [&] { withFiles({{"VirScan1.dat", "short"}}); }, 0},
        {"a name leading out", [&] { withFiles({Files()[0], {"../escape", "x"}}); }, 0},
        {"a name with a slash", [&] { withFiles({Files()[0], {"sub/x", "x"}}); }, 0},
        {"a dot name", [&] { withFiles({Files()[0], {".hidden", "x"}}); }, 0},
        {"the manifest's own name", [&] { withFiles({Files()[0], {"patch.dat", "x"}}); }, 0},
        {"a name twice", [&] { withFiles(Files(), {"ZELORM.NDB"}); }, 0},
        {"another first line", [&] { replaceLine("ZELPATCH 1", "ZELPATCH 2"); }, 0},
        {"an unknown line", [&] { manifest(good + "rename old.ndb older.ndb\n"); }, 0},
        {"two bases", [&] { manifest(good + "base 20261201.001\n"); }, 0},
        {"no base", [&] { replaceLine("base 20261201.001\n", ""); }, 0},
        {"two blanks between words", [&] { replaceLine("remove old.ndb", "remove  old.ndb"); }, 0},
        {"a control byte", [&] { replaceLine("# made", "#\x01made"); }, 0},
        {"a manifest over 64 KiB",
         [&] { manifest(good + "#" + std::string(65536, 'x') + "\n"); }, 0},
        {"no manifest", [&] { platform::RemovePath(Patch("PATCH.DAT").c_str()); }, 0},
        {"a replaced file missing", [&] { platform::RemovePath(Patch("new.ndb").c_str()); }, 0},
        {"a replaced file that is a link",
         [&] {
             // Moves the good bytes to a file outside the patch and links to it, so only the
             // file's kind differs.
             const std::string bytes = ReadWhole(Patch("new.ndb"));
             WriteWhole(Temp("elsewhere"), bytes);
             platform::RemovePath(Patch("new.ndb").c_str());
             ASSERT_EQ(0, symlink(Temp("elsewhere").c_str(), Patch("new.ndb").c_str()));
         },
         0},
        {"a directory in the hub where a file goes",
         [&] { mkdir(Hub("new.ndb").c_str(), 0700); }, 0},
        {"a link in the hub where a dropped file is",
         [&] {
             // old.ndb becomes a link; the patch would remove it, and the test expects the whole
             // apply refused instead.
             platform::RemovePath(Hub("old.ndb").c_str());
             ASSERT_EQ(0, symlink(Temp("elsewhere").c_str(), Hub("old.ndb").c_str()));
         },
         0},
        {"a hub without identity", [&] { platform::RemovePath(Hub("VirScan1.dat").c_str()); }, 0},
        {"a name already in the output", [&] { WriteWhole(Out("zelorm.ndb"), "mine"); }, 0},
        {"an option", [] {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        c.setUp();
        const Snapshot hub = Contents(Hub()), out = Contents(Out());
        // Each refusal returns 0 and leaves hub and output exactly as snapshotted, so no part of a
        // bad patch is applied.
        EXPECT_EQ(0, Apply(c.option));
        EXPECT_EQ(hub, Contents(Hub()));
        EXPECT_EQ(out, Contents(Out()));
    }
}

}  // namespace
