// Archives inside mail through the real format libraries: a member removed
// or replaced comes back in an archive that an independent reader (unzip,
// Python's tarfile) reads; a zip bomb and a member named like a path stay
// harmless. Each test is skipped while its format library is not built.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/tests/support/temp_dir.h"
#include "maker/mime_message.h"
#include "maker/ravel.h"
#include "maker/rav_engines.h"
#include "maker/rav_object.h"
#include "maker/tests/support/recording_sink.h"

namespace {

using ravtest::RecordingSink;

// Each test calls Start first and skips when it returns false; TearDown then still runs, and it
// checks for a null engine because Start may have returned before loading anything.
class ArchivesTest : public ::testing::Test {
protected:
    // The ID and MIME engines and one format library; false when the
    // library is not built.
    bool Start(const char* library, const char* word) {
        // When the named format library is not built, engine comes back null and nothing has been
        // added to the walker yet.
        m_Format = ravtest::LoadFormatEngine(library, word, word);
        if (!m_Format.engine) return false;
        // The test input is a mail message, so the MIME engine is registered beside the format
        // engine to reach the attached archive.
        m_Ravel.AddEngine(&m_Id);
        m_Ravel.AddEngine(&m_Mime);
        m_Ravel.AddEngine(m_Format.engine);
        // Scratch files of the walk go under the test's own tmp directory, which the zip bomb test
        // later checks for leftovers.
        m_Ravel.SetTempDir(m_Dir.Path("tmp").c_str());
        return true;
    }
    void TearDown() override {
        // Engines are taken out of the walker before the format engine is removed, so the walker
        // holds no engine that has been removed.
        m_Ravel.RemoveEngines();
        if (m_Format.engine) m_Format.remove(m_Format.engine);
    }

    // A message with the archive at path attached as name (base64).
    std::string Attach(const std::string& path, const std::string& name) {
        // Every call writes to the same msg.eml, so a test keeps only its latest message.
        std::string message = m_Dir.Path("msg.eml");
        // The arguments are joined into a shell command without quoting, so path, name and message
        // must not contain spaces or quotes.
        ravtest::RunCommand(
            "python3 -c '\nimport sys\nfrom email.message import EmailMessage\n"
            "m = EmailMessage()\nm[\"From\"] = \"a@example.com\"\nm[\"Subject\"] = \"s\"\n"
            "m.set_content(\"see attachment\")\n"
            "m.add_attachment(open(sys.argv[1], \"rb\").read(), maintype=\"application\",\n"
            "                 subtype=\"octet-stream\", filename=sys.argv[2])\n"
            "open(sys.argv[3], \"wb\").write(bytes(m))\n' " +
            path + " " + name + " " + message);
        return message;
    }

    // Wraps the input file in an object, walks it with the sink's decisions, and keeps the name
    // the walker reports in m_NewName for Detach.
    int32_t Walk(const std::string& path, RecordingSink& sink) {
        IRavObject* file = nullptr;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that
        // return void.
        EXPECT_EQ(rav::NewFileObject(path.c_str(), path.c_str(), &file), 0);
        char newName[RAV_PATH_SIZE];
        int32_t rc = m_Ravel.Process(file, &sink, &m_State, newName, sizeof newName);
        // Copied only after Process has filled newName; the rebuilt-archive tests pass it to
        // Detach.
        m_NewName = newName;
        delete file;
        return rc;
    }

    // The attachment called name in the message at path, written to out.
    void Detach(const std::string& path, const std::string& name, const std::string& out) {
        std::string message = ravtest::ReadFile(path);
        rav::MimeParse parse;
        // Each part named name has its body range decoded with its transfer encoding and written
        // to out; with no such part, out is not written and the later reads of it fail.
        rav::ParseMime(message, 100, parse);
        for (const rav::MimePart& p : parse.parts)
            if (p.name == name)
                ravtest::WriteFile(out, rav::DecodeBody(std::string_view(message).substr(
                                                            p.bodyStart, p.bodyEnd - p.bodyStart),
                                                        p.encoding));
    }

    testsupport::TempDir m_Dir;
    rav::CRavel m_Ravel;
    rav::CIdEngine m_Id;
    rav::CMimeEngine m_Mime;
    ravtest::LoadedEngine m_Format;
    // Filled by Process; the rebuild tests expect RAV_STATE_REBUILT.
    uint16_t m_State = 0;
    std::string m_NewName;
};

TEST_F(ArchivesTest, ZipMembersRemovedAndReplacedReadBackWithUnzip) {
    if (!Start("Zip", "Zip")) GTEST_SKIP() << "libRav2Zip.so is not built";
    ravtest::RunCommand("python3 -c '\nimport sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                        "    for n, d in ((\"a.txt\", \"one\"), (\"b.exe\", \"two\"), (\"c.txt\", \"three\")):\n"
                        "        z.writestr(n, d)\n' " +
                        m_Dir.Path("in.zip"));
    std::string message = Attach(m_Dir.Path("in.zip"), "in.zip");
    RecordingSink sink;
    // Decisions are keyed by member name: b.exe is dropped and c.txt gets new contents, while
    // a.txt keeps its default.
    sink.decisions["b.exe"].remove = true;
    sink.decisions["c.txt"] = {.replace = true, .text = "repaired", .newName = "", .contentType = ""};
    ASSERT_EQ(Walk(message, sink), 0);
    // A rebuilt state means m_NewName names a new message that holds the changed archive.
    ASSERT_EQ(m_State, RAV_STATE_REBUILT);
    Detach(m_NewName, "in.zip", m_Dir.Path("out.zip"));
    // unzip -Z1 prints one member name per line, so this checks both that b.exe is gone and the
    // order of what is left.
    EXPECT_EQ(ravtest::RunCommand("unzip -Z1 " + m_Dir.Path("out.zip")), "a.txt\nc.txt\n");
    EXPECT_EQ(ravtest::RunCommand("unzip -p " + m_Dir.Path("out.zip") + " c.txt"), "repaired");
    EXPECT_EQ(ravtest::RunCommand("unzip -p " + m_Dir.Path("out.zip") + " a.txt"), "one");
}

TEST_F(ArchivesTest, TarMembersRemovedReadBackWithPython) {
    if (!Start("TAR", "TAR")) GTEST_SKIP() << "libRav2TAR.so is not built";
    // m_Dir.Path("") is the test directory, so the tar holds the bare names a.txt and b.exe.
    ravtest::RunCommand("cd " + m_Dir.Path("") + " && printf one > a.txt && printf two > b.exe && "
                        "tar -cf in.tar a.txt b.exe");
    std::string message = Attach(m_Dir.Path("in.tar"), "in.tar");
    RecordingSink sink;
    sink.decisions["b.exe"].remove = true;
    ASSERT_EQ(Walk(message, sink), 0);
    ASSERT_EQ(m_State, RAV_STATE_REBUILT);
    Detach(m_NewName, "in.tar", m_Dir.Path("out.tar"));
    // Python's tarfile must read the rebuilt archive; getnames lists the members that remain.
    EXPECT_EQ(ravtest::RunCommand("python3 -c 'import sys, tarfile; "
                                  "print(tarfile.open(sys.argv[1]).getnames())' " +
                                  m_Dir.Path("out.tar")),
              "['a.txt']\n");
}

TEST_F(ArchivesTest, AZipBombIsStoppedAndReported) {
    if (!Start("Zip", "Zip")) GTEST_SKIP() << "libRav2Zip.so is not built";
    // 600 MiB of zeros in a zip of well under a megabyte.
    ravtest::RunCommand("python3 -c '\nimport sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                        "    with z.open(\"zeros.bin\", \"w\", force_zip64=True) as f:\n"
                        "        block = bytes(1 << 20)\n"
                        "        for _ in range(600): f.write(block)\n' " +
                        m_Dir.Path("bomb.zip"));
    std::string message = Attach(m_Dir.Path("bomb.zip"), "bomb.zip");
    RecordingSink sink;
    ASSERT_EQ(Walk(message, sink), 0);
    // The walk still returns 0; the limit shows only as an objectError call with RAVERR_LIMIT.
    bool limit = false;
    for (const ravtest::Call& c : sink.calls)
        limit |= c.kind == "objectError" && c.code == RAVERR_LIMIT;
    EXPECT_TRUE(limit);
    const ravtest::Call* member = sink.Find("object", "zeros.bin");
    // The member may or may not be handed to the sink; if it is, its data must be shorter than
    // 600u << 20 = 629145600 bytes.
    if (member) {
        EXPECT_LT(member->data.size(), 600u << 20);
    }
    // Nothing of the walk is left: at most the walker's own directory,
    // which it keeps for the thread's next walk with emptied spare files.
    int entries = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_Dir.Path("tmp"))) {
        const std::string name = e.path().filename().string();
        // rfind with start 0 tests for a prefix: a directory beginning with rav- is allowed, as is
        // an empty file beginning with spare-.
        const bool keptDir = e.is_directory() && name.rfind("rav-", 0) == 0;
        const bool spare = e.is_regular_file() && name.rfind("spare-", 0) == 0 &&
                           e.file_size() == 0;
        // Anything else counts, such as a spare file still holding data or any other file.
        entries += !keptDir && !spare;
    }
    EXPECT_EQ(entries, 0);
}

TEST_F(ArchivesTest, AZipMemberNamedLikeAPathIsALabel) {
    if (!Start("Zip", "Zip")) GTEST_SKIP() << "libRav2Zip.so is not built";
    ravtest::RunCommand("python3 -c '\nimport sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
                        "    z.writestr(\"../../x\", \"escape\")\n' " +
                        m_Dir.Path("path.zip"));
    std::string message = Attach(m_Dir.Path("path.zip"), "path.zip");
    RecordingSink sink;
    ASSERT_EQ(Walk(message, sink), 0);
    const ravtest::Call* member = nullptr;
    for (const ravtest::Call& c : sink.calls)
        if (c.kind == "object" && c.data == "escape") member = &c;
    ASSERT_NE(member, nullptr);
    // No file x was written into the test directory, so the member's name was not followed as a
    // path there.
    EXPECT_EQ(ravtest::RunCommand("ls " + m_Dir.Path("x") + " 2>/dev/null"), "");
}

}  // namespace
