// The libarchive engines (ZIP, TAR, LHA, CAB): member order, names kept as
// labels, entries without data, and hostile archives.

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/tests/support/temp_dir.h"
#include "maker/formats/format_engine.h"
#include "maker/formats/tests/support/format_fixtures.h"

using namespace maker;
using formattest::Entry;
using formattest::MakeArchive;
using formattest::ReadAll;
using formattest::WriteAll;

namespace {

std::unique_ptr<FormatEngine> EngineFor(const std::string& format) {
    return format == "zip" ? MakeZipEngine() : MakeTarEngine();
}

class ZipAndTar : public ::testing::TestWithParam<std::string> {};

// The directory entry "dir/" is in the archive but is not listed as a member. Hostile names such
// as "../../x" and "/etc/x" come back verbatim as Member::name, while their data is written only
// under the temporary directory.
TEST_P(ZipAndTar, MembersInOrderNamesAreLabelsOnly) {
    testsupport::TempDir dir("formats");
    std::vector<Entry> entries = {{"dir/", ""},
                                  {"../../x", "escape attempt"},
                                  {"/etc/x", "absolute"},
                                  {"dir/plain.txt", "plain"},
                                  {"empty", ""}};
    WriteAll(dir.Path("in"), MakeArchive(GetParam(), entries));
    auto engine = EngineFor(GetParam());
    // substr clamps to the archive's length when the archive is shorter than 4096 bytes, so the
    // head is then the whole file.
    std::string head = ReadAll(dir.Path("in")).substr(0, 4096);
    EXPECT_TRUE(engine->Recognises(dir.Path("in"),
                                   reinterpret_cast<const unsigned char*>(head.data()),
                                   head.size()));
    std::vector<Member> members;
    // The temporary directory is made when missing, parents included.
    std::string tmp = dir.Path("a/b/tmp");
    ASSERT_EQ(formattest::ExtractFile(*engine, dir.Path("in"), tmp, members), FormatStatus::kOk);
    // Five entries were written but four members come back, because the directory carries no data.
    ASSERT_EQ(members.size(), 4u);
    const char* names[] = {"../../x", "/etc/x", "dir/plain.txt", "empty"};
    const char* data[] = {"escape attempt", "absolute", "plain", ""};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(members[i].name, names[i]);
        EXPECT_EQ(ReadAll(members[i].dataFile), data[i]);
        EXPECT_EQ(members[i].index, i + 1);  // the directory holds index 0
        EXPECT_EQ(members[i].status, FormatStatus::kOk);
    }
    EXPECT_TRUE(formattest::FilesOnlyIn(tmp, members));
    // A file named x at the test directory root would mean a member name had been used as an
    // output path.
    EXPECT_NE(::access(dir.Path("x").c_str(), F_OK), 0);
    // The parents created for the temporary directory must hold nothing but that directory.
    EXPECT_TRUE(formattest::FilesIn(dir.Path("a/b")) == std::vector<std::string>{"tmp"});
}

// The bomb is 48u << 20 = 50,331,648 bytes. It alone is refused: it is listed with kLimitExceeded
// and no data file, and the container status reports the limit.
TEST_P(ZipAndTar, BoundsStopMembersAndContainers) {
    testsupport::TempDir dir("formats");
    // A bomb member between two small ones: zeros compress a thousandfold
    // in a zip; in a tar the member bound stops it.
    std::vector<Entry> entries = {{"a", "first"}, {"bomb", std::string(48u << 20, '\0')},
                                  {"c", "last"}};
    WriteAll(dir.Path("in"), MakeArchive(GetParam(), entries));
    auto engine = EngineFor(GetParam());
    ExtractLimits limits;
    // Only the tar run sets a member bound, 8 MiB against the 48 MiB member. The zip run relies on
    // the default limits.
    if (GetParam() != "zip") limits.maxMemberBytes = 8u << 20;
    std::vector<Member> members;
    EXPECT_EQ(engine->Extract(dir.Path("in"), dir.Path("tmp"), limits, members),
              FormatStatus::kLimitExceeded);
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[1].status, FormatStatus::kLimitExceeded);
    EXPECT_TRUE(members[1].dataFile.empty());
    // Extraction carries on past the refused member, so "c" is still written.
    EXPECT_EQ(ReadAll(members[2].dataFile), "last");
    EXPECT_TRUE(formattest::FilesOnlyIn(dir.Path("tmp"), members));

    // The member count and total bounds stop the whole container.
    struct {
        const char* what;
        ExtractLimits limits;
        std::size_t listed;
    } stops[] = {
        {"count", [] { ExtractLimits l; l.maxMembers = 1; return l; }(), 1},
        {"total", [] { ExtractLimits l; l.maxTotalBytes = 4u << 20; l.maxRatio = 1u << 30; return l; }(), 2},
    };
    // With maxMembers 1, only "a" is listed. In the "total" row, maxRatio is raised to 1 << 30 so
    // the ratio bound cannot fire first. The 4 MiB total then stops at the bomb, which is the
    // second member listed.
    for (auto& s : stops) {
        std::vector<Member> got;
        EXPECT_EQ(engine->Extract(dir.Path("in"), dir.Path("tmp2"), s.limits, got),
                  FormatStatus::kLimitExceeded)
            << s.what;
        EXPECT_EQ(got.size(), s.listed) << s.what;
        EXPECT_TRUE(formattest::FilesOnlyIn(dir.Path("tmp2"), got)) << s.what;
        // Accepted files are removed between rows so that tmp2 holds only the current row's files
        // when FilesOnlyIn checks it.
        for (const Member& m : got)
            if (!m.dataFile.empty()) ::unlink(m.dataFile.c_str());
    }
}

TEST_P(ZipAndTar, TruncatedAndGarbageArchivesAreDamaged) {
    testsupport::TempDir dir("formats");
    // Both members are 20000 bytes. A cut at 5000 bytes therefore falls inside the first member,
    // and a cut at three quarters of the archive falls in the second.
    std::string good = MakeArchive(
        GetParam(), {{"one", formattest::NoiseBytes(20000)}, {"two", formattest::NoiseBytes(20000, 2)}});
    // For zip, the first 40 bytes cover the first local header (30 fixed bytes plus the name
    // "one"). For tar, they cover the first 512-byte header block. 30000 noise bytes then follow
    // where member data should be.
    std::string garbage = good.substr(0, GetParam() == "zip" ? 40 : 512) +
                          formattest::NoiseBytes(30000, 9);
    struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"truncated in the second member", good.substr(0, good.size() * 3 / 4)},
        {"truncated in the first member", good.substr(0, 5000)},
        {"garbage after a valid header", garbage},
    };
    auto engine = EngineFor(GetParam());
    for (auto& c : cases) {
        WriteAll(dir.Path("in"), c.bytes);
        std::vector<Member> members;
        FormatStatus st = engine->Extract(dir.Path("in"), dir.Path("tmp"), {}, members);
        EXPECT_EQ(st, FormatStatus::kDamaged) << c.what;
        for (const Member& m : members) {
            // Only the first member may survive a cut. Any member that is not kOk must have left
            // no data file.
            if (m.status == FormatStatus::kOk) {
                EXPECT_EQ(m.name, "one") << c.what;
            } else {
                EXPECT_TRUE(m.dataFile.empty()) << c.what;
            }
        }
        EXPECT_TRUE(formattest::FilesOnlyIn(dir.Path("tmp"), members)) << c.what;
        // All three cases extract into the same tmp, so accepted files are removed before the next
        // case.
        for (const Member& m : members)
            if (!m.dataFile.empty()) ::unlink(m.dataFile.c_str());
    }
}

TEST_P(ZipAndTar, RebuildRefusesEditsOfEntriesWithoutData) {
    testsupport::TempDir dir("formats");
    WriteAll(dir.Path("in"), MakeArchive(GetParam(), {{"dir/", ""}, {"a", "a"}}));
    auto engine = EngineFor(GetParam());
    // The archive holds "dir/" at index 0 and "a" at index 1. Editing the directory, or index 2,
    // which does not exist, must be refused.
    for (std::size_t index : {0u, 2u}) {  // the directory; past the end
        std::vector<MemberEdit> edits = {{index, MemberEdit::Action::kRemove, "", ""}};
        EXPECT_EQ(engine->Rebuild(dir.Path("in"), edits, dir.Path("out"), {}),
                  FormatStatus::kUnsupported)
            << index;
        // A refused rebuild leaves no output file behind.
        EXPECT_NE(::access(dir.Path("out").c_str(), F_OK), 0);
    }
}

// "ustar" is both the format name handed to MakeArchive and, through EngineFor, the selector for
// the tar engine.
INSTANTIATE_TEST_SUITE_P(Formats, ZipAndTar, ::testing::Values("zip", "ustar"));

// Both members are written with the password "pw". Extraction lists each with kEncrypted and
// writes no data, and the container status is kEncrypted as well.
TEST(ZipEngine, EncryptedMembersAreReportedAndNotRewritten) {
    testsupport::TempDir dir("formats");
    WriteAll(dir.Path("in.zip"),
             MakeArchive("zip", {{"secret.exe", formattest::ClamExe()}, {"b", "bee"}}, "pw"));
    auto engine = MakeZipEngine();
    std::vector<Member> members;
    EXPECT_EQ(engine->Extract(dir.Path("in.zip"), dir.Path("tmp"), {}, members),
              FormatStatus::kEncrypted);
    ASSERT_EQ(members.size(), 2u);
    for (const Member& m : members) {
        EXPECT_EQ(m.status, FormatStatus::kEncrypted);
        EXPECT_TRUE(m.dataFile.empty());
    }
    // Encrypted members keep their names and archive order.
    EXPECT_EQ(members[0].name, "secret.exe");
    // A rebuild that keeps an encrypted member ("b") fails: it cannot be
    // written again without its key.
    std::vector<MemberEdit> keepOne = {{0, MemberEdit::Action::kRemove, "", ""}};
    EXPECT_EQ(engine->Rebuild(dir.Path("in.zip"), keepOne, dir.Path("out.zip"), {}),
              FormatStatus::kEncrypted);
    EXPECT_NE(::access(dir.Path("out.zip").c_str(), F_OK), 0);
}

// A stored ZIP of empty members with Unix modes (0: none given), with a
// central directory unless localOnly.
std::string EmptyMembersZip(const std::vector<std::pair<std::string, unsigned>>& members,
                            bool localOnly) {
    // Appends the low `bytes` bytes of v, least significant first, which is the byte order of ZIP
    // fields.
    auto put = [](std::string& s, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string local, central;
    for (const auto& [name, mode] : members) {
        // A central record points at its local header, so that header's offset is the local
        // buffer's size before it is appended. Each local header is 30 bytes plus its name, so a
        // second member starts at 30 plus the first name's length.
        std::uint32_t offset = static_cast<std::uint32_t>(local.size());
        put(local, 0x04034b50, 4);
        put(local, 20, 2);
        for (int i = 0; i < 5; ++i) put(local, 0, i < 4 ? 2 : 4);  // flags .. crc
        // The compressed and uncompressed sizes are both zero, so no data bytes follow the name.
        put(local, 0, 4);
        put(local, 0, 4);
        put(local, static_cast<std::uint32_t>(name.size()), 2);
        put(local, 0, 2);
        local += name;
        put(central, 0x02014b50, 4);
        put(central, mode ? (3u << 8 | 20) : 20, 2);  // made on Unix when a mode is given
        put(central, 20, 2);
        for (int i = 0; i < 4; ++i) put(central, 0, 2);  // flags, method, time, date
        for (int i = 0; i < 3; ++i) put(central, 0, 4);  // crc, sizes
        put(central, static_cast<std::uint32_t>(name.size()), 2);
        for (int i = 0; i < 4; ++i) put(central, 0, 2);  // extra, comment, disk, internal
        // The Unix mode goes in the high 16 bits of the external attributes, for example 0100644
        // << 16. A mode of 0 leaves those bits zero.
        put(central, mode << 16, 4);
        put(central, offset, 4);
        central += name;
    }
    // Returning here leaves out the central records and the end record entirely.
    if (localOnly) return local;
    std::string eocd;
    put(eocd, 0x06054b50, 4);
    // These four zero bytes are the two 2-byte disk-number fields.
    put(eocd, 0, 4);
    put(eocd, static_cast<std::uint32_t>(members.size()), 2);
    put(eocd, static_cast<std::uint32_t>(members.size()), 2);
    put(eocd, static_cast<std::uint32_t>(central.size()), 4);
    // The central records are appended right after the last local header, so their offset equals
    // local.size().
    put(eocd, static_cast<std::uint32_t>(local.size()), 4);
    put(eocd, 0, 2);
    return local + central + eocd;
}

// Entries libarchive reads but its ZIP writer refuses: the rebuild must
// fail (the walker then deals with the whole archive) without reaching the
// writer's failure path, which leaks (LeakSanitizer checks this test).
TEST(ZipEngine, EntriesTheWriterWouldRefuseFailTheRebuildUpFront) {
    testsupport::TempDir dir("formats");
    struct {
        const char* what;
        std::string zip;
        // replaced is the index that gets edited. In the first case it is the nameless member
        // itself. In the second case it is "b", so the nameless member at index 0 would have to be
        // copied unchanged.
        std::size_t replaced;
    } cases[] = {
        {"a member without a name, local header only", EmptyMembersZip({{"", 0}}, true), 0},
        {"a member without a name", EmptyMembersZip({{"", 0100644}, {"b", 0100644}}, false), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(dir.Path("in.zip"), c.zip);
        WriteAll(dir.Path("new"), "replacement");
        // Read as a member (the first case's end is missing: damaged).
        std::vector<Member> members;
        // The status is ignored, because the local-only zip extracts as damaged. Its member must
        // still be read as kOk.
        MakeZipEngine()->Extract(dir.Path("in.zip"), dir.Path("tmp"), {}, members);
        ASSERT_GT(members.size(), c.replaced);
        EXPECT_EQ(members[c.replaced].status, FormatStatus::kOk);
        std::vector<MemberEdit> edits = {
            {c.replaced, MemberEdit::Action::kReplace, dir.Path("new"), ""}};
        // Any status other than kOk passes. What matters is that the rebuild fails and leaves no
        // out.zip.
        EXPECT_NE(MakeZipEngine()->Rebuild(dir.Path("in.zip"), edits, dir.Path("out.zip"), {}),
                  FormatStatus::kOk);
        EXPECT_NE(::access(dir.Path("out.zip").c_str(), F_OK), 0);
        for (const Member& m : members)
            if (!m.dataFile.empty()) ::unlink(m.dataFile.c_str());
    }
}

// Each fixture holds one member the engine cannot decode. The member is still listed with its
// stored name, as it is spelled in the archive, and with kUnsupported. Nothing is written to tmp.
TEST(ZipEngine, MethodsLibarchiveCannotReadAreUnsupported) {
    testsupport::TempDir dir("formats");
    struct {
        const char* file;
        const char* name;
    } cases[] = {{"clam.impl.zip", "CLAM.EXE"}, {"clam.d64.zip", "clam.exe"}};
    for (auto& c : cases) {
        std::vector<Member> members;
        EXPECT_EQ(MakeZipEngine()->Extract(formattest::ClamFile(c.file), dir.Path("tmp"), {},
                                           members),
                  FormatStatus::kUnsupported)
            << c.file;
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0].name, c.name);
        EXPECT_EQ(members[0].status, FormatStatus::kUnsupported);
        EXPECT_TRUE(formattest::FilesIn(dir.Path("tmp")).empty());
    }
}

// A tar header declaring a size past the member bound is refused before a
// byte of it is read (the data is not even there).
TEST(TarEngine, HugeDeclaredSizeIsRefusedUpFront) {
    testsupport::TempDir dir("formats");
    std::string tar = MakeArchive("ustar", {{"huge", "tiny"}, {"next", "after"}});
    // Size field: 12 octal bytes at offset 124; then fix the checksum.
    std::string size = "77777777777";
    // Replacing 11 characters keeps the field's twelfth byte as written. Eleven octal 7s declare
    // 8^11 − 1 = 8,589,934,591 bytes, while the entry holds only "tiny".
    tar.replace(124, 11, size);
    unsigned sum = 0;
    // The checksum sums all 512 header bytes, with the eight checksum bytes counted as spaces.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(tar[i]);
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum);
    // Six octal digits and a NUL fill the first seven checksum bytes. The eighth keeps the byte
    // MakeArchive wrote.
    tar.replace(148, 7, std::string(field, 6) + '\0');
    WriteAll(dir.Path("in.tar"), tar);
    std::vector<Member> members;
    FormatStatus st = MakeTarEngine()->Extract(dir.Path("in.tar"), dir.Path("tmp"), {}, members);
    // Any container status other than kOk is accepted. The refusal itself is checked on the
    // member's status.
    EXPECT_NE(st, FormatStatus::kOk);
    ASSERT_FALSE(members.empty());
    EXPECT_EQ(members[0].name, "huge");
    EXPECT_EQ(members[0].status, FormatStatus::kLimitExceeded);
    // Not even "next" leaves a file.
    EXPECT_TRUE(formattest::FilesIn(dir.Path("tmp")).empty());
}

TEST(LhaEngine, StoredMembersAreReadAndTheEngineIsReadOnly) {
    testsupport::TempDir dir("formats");
    WriteAll(dir.Path("in.lzh"),
             formattest::MakeLhaStored({{"clam.exe", formattest::ClamExe()}, {"b.txt", "bee"}}));
    auto engine = MakeLhaEngine();
    std::vector<Member> members;
    ASSERT_EQ(formattest::ExtractFile(*engine, dir.Path("in.lzh"), dir.Path("tmp"), members),
              FormatStatus::kOk);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, "clam.exe");
    EXPECT_EQ(ReadAll(members[0].dataFile), formattest::ClamExe());
    EXPECT_EQ(ReadAll(members[1].dataFile), "bee");
    // The whole file is the head and the path is empty, so recognition here rests on the bytes
    // alone.
    std::string head = ReadAll(dir.Path("in.lzh"));
    EXPECT_TRUE(engine->Recognises("", reinterpret_cast<const unsigned char*>(head.data()),
                                   head.size()));
    EXPECT_FALSE(engine->CanReplaceMembers());
    EXPECT_FALSE(engine->CanRemoveMembers());
    // Even an empty edit list is refused with kUnsupported, and no output file is left.
    EXPECT_EQ(engine->Rebuild(dir.Path("in.lzh"), {}, dir.Path("out"), {}),
              FormatStatus::kUnsupported);
    EXPECT_NE(::access(dir.Path("out").c_str(), F_OK), 0);
}

TEST(CabEngine, TruncatedCabinetIsDamagedAndTheEngineIsReadOnly) {
    testsupport::TempDir dir("formats");
    std::string cab = ReadAll(formattest::ClamFile("clam.cab"));
    // Dropping the last 100 bytes of the fixture must give kDamaged for the whole cabinet and
    // leave no data file. The members are not inspected.
    WriteAll(dir.Path("cut.cab"), cab.substr(0, cab.size() - 100));
    auto engine = MakeCabEngine();
    std::vector<Member> members;
    EXPECT_EQ(engine->Extract(dir.Path("cut.cab"), dir.Path("tmp"), {}, members),
              FormatStatus::kDamaged);
    EXPECT_TRUE(formattest::FilesIn(dir.Path("tmp")).empty());
    EXPECT_FALSE(engine->CanReplaceMembers());
    EXPECT_FALSE(engine->CanRemoveMembers());
}

}  // namespace
