/*
 * Tests the platform INI profile functions on real files in a temporary directory: reading keys,
 * whole sections and section names, writing and deleting keys and sections, and refusing bad input
 * or files. Each test writes raw text with WriteWhole, calls the functions by path, and checks
 * either their out values or the file's bytes with ReadWhole. Every call takes only the path, so a
 * later call in a test sees the file exactly as the earlier one left it. Rewrites are compared
 * byte for byte, so any drift in untouched lines, line ends or permissions shows up.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/tests/support/files.h"
#include "core/tests/support/temp_dir.h"
#include "platform/file_ops.h"

namespace {

using testsupport::ReadWhole;
using testsupport::WriteWhole;

class IniFileTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so m_File is built from m_Temp only because
    // m_Temp is declared first.
    testsupport::TempDir m_Temp{"zelorm-ini"};
    std::string m_File = m_Temp.Path("TEST.DAT");
};

TEST_F(IniFileTest, ReadsKeysAndSectionsAsWindowsProfilesDo) {
    // Mixes CR LF and LF lines, padding around names and values, a comment, a duplicate key in
    // another case, spaces inside a header's brackets, keyless entries, and a second section whose
    // name differs only in case.
    WriteWhole(m_File,
               "top=outside\r\n"
               "[DefDates]\r\n"
               "  CurDefs =  20261210.001  \r\n"
               "; LastDefs=commented\r\n"
               "LastDefs=20261209.003\r\n"
               "CURDEFS=second\r\n"
               "[ Files ]\n"
               "VirScan1.dat\n"
               "\n"
               "  zelorm.ndb  \n"
               "[defdates]\n"
               "CurDefs=later section\n");
    // When found is false, IniReadString must return false and the value is not compared.
    struct {
        const char* section;
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"DefDates", "CurDefs", true, "20261210.001"},   // trimmed; first of duplicates
        {"DEFDATES", "lastdefs", true, "20261209.003"},  // names without regard to case
        {"DefDates", "; LastDefs", false, ""},           // comments are no keys
        {"Files", "VirScan1.dat", false, ""},            // entries without '=' are no keys
        {"DefDates", "top", false, ""},                  // lines before any section
        {"Missing", "CurDefs", false, ""},
    };
    for (const auto& c : cases) {
        std::string value = "unchanged";
        EXPECT_EQ(c.found, platform::IniReadString(m_File, c.section, c.key, value))
            << c.section << "/" << c.key;
        if (c.found) {
            EXPECT_EQ(c.value, value);
        }
    }
    std::vector<std::string> lines;
    // "files" finds "[ Files ]", so header names are trimmed and matched without regard to case;
    // entries are trimmed, blank lines dropped, and keyless lines kept.
    ASSERT_TRUE(platform::IniReadSection(m_File, "files", lines));
    EXPECT_EQ((std::vector<std::string>{"VirScan1.dat", "zelorm.ndb"}), lines);
    // The comment line is dropped, inner spacing such as "CurDefs =  20261210.001" stays, and the
    // later [defdates] section adds nothing.
    ASSERT_TRUE(platform::IniReadSection(m_File, "DefDates", lines));
    EXPECT_EQ((std::vector<std::string>{"CurDefs =  20261210.001", "LastDefs=20261209.003",
                                        "CURDEFS=second"}),
              lines);
    std::vector<std::string> names;
    // Names come in file order; "top" has no header and the repeated defdates is not listed again.
    ASSERT_TRUE(platform::IniSectionNames(m_File, names));
    EXPECT_EQ((std::vector<std::string>{"DefDates", "Files"}), names);
}

TEST_F(IniFileTest, SectionsAndNamesAreReadWholeWithoutALimit) {
    std::string text = "[Files]\n";
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        expected.push_back("signature-file-with-a-long-name-" + std::to_string(i) + ".ndb");
        text += expected.back() + "\n";
    }
    std::vector<std::string> sections;
    for (int i = 0; i < 2000; ++i) {
        sections.push_back("20261210." + std::to_string(i));
        text += "[" + sections.back() + "]\nZELORM_20=1\n";
    }
    WriteWhole(m_File, text);
    std::vector<std::string> lines;
    ASSERT_TRUE(platform::IniReadSection(m_File, "Files", lines));
    EXPECT_EQ(expected, lines);
    std::vector<std::string> names;
    ASSERT_TRUE(platform::IniSectionNames(m_File, names));
    // One more than the generated sections, for [Files]; the last name read must be the last
    // generated.
    ASSERT_EQ(sections.size() + 1, names.size());
    EXPECT_EQ(sections.back(), names.back());
}

TEST_F(IniFileTest, WritesAndDeletesKeepingEverythingElse) {
    WriteWhole(m_File, "; kept comment\n[A]\nx=1\n\n[B]\nentry\ny=2\n");
    // "a" matches [A] and "X" matches x; the rewritten line takes the case passed, giving "X=10".
    ASSERT_TRUE(platform::IniWriteString(m_File, "a", "X", "10"));     // replaces, keeps case
    // A new key goes after the section's last key, ahead of its trailing blank line.
    ASSERT_TRUE(platform::IniWriteString(m_File, "A", "z", "3"));      // added after x
    ASSERT_TRUE(platform::IniWriteString(m_File, "C", "k", "v"));      // new section at the end
    EXPECT_EQ("; kept comment\n[A]\nX=10\nz=3\n\n[B]\nentry\ny=2\n[C]\nk=v\n", ReadWhole(m_File));

    ASSERT_TRUE(platform::IniDeleteKey(m_File, "A", "x"));
    // Deleting an absent key or section still succeeds.
    ASSERT_TRUE(platform::IniDeleteKey(m_File, "A", "absent"));
    ASSERT_TRUE(platform::IniDeleteKey(m_File, "Absent", "x"));
    // Removes the header and every line up to [C], the keyless "entry" included; the blank line
    // before it belonged to [A] and stays.
    ASSERT_TRUE(platform::IniDeleteSection(m_File, "b"));
    EXPECT_EQ("; kept comment\n[A]\nz=3\n\n[C]\nk=v\n", ReadWhole(m_File));

    const std::string fresh = m_Temp.Path("NEW.DAT");
    // Unlike the reads below, a delete on a missing file succeeds and does not create it.
    ASSERT_TRUE(platform::IniDeleteKey(fresh, "A", "x"));  // a missing file: nothing to do
    EXPECT_FALSE(platform::PathExists(fresh.c_str()));
    ASSERT_TRUE(platform::IniWriteString(fresh, "DefDates", "CurDefs", "20261210.001"));
    EXPECT_EQ("[DefDates]\nCurDefs=20261210.001\n", ReadWhole(fresh));
}

// A change rewrites the whole file: every line it does not touch must come
// back byte for byte, so no other value changes.
TEST_F(IniFileTest, RewritesKeepUntouchedLinesByteForByte) {
    struct {
        const char* what;
        std::string before;
        std::function<bool(const std::string&)> change;
        std::string after;
    } cases[] = {
        {"a CR before the CR LF", "[A]\r\nx=y\r\r\n[B]\r\nz=1\r\n",
         [](const std::string& f) { return platform::IniWriteString(f, "B", "z", "2"); },
         "[A]\r\nx=y\r\r\n[B]\r\nz=2\r\n"},
        {"CR LF lines, a key added", "[A]\r\nx=y\r\n\r\n[B]\r\n",
         [](const std::string& f) { return platform::IniWriteString(f, "A", "w", "2"); },
         "[A]\r\nx=y\r\nw=2\r\n\r\n[B]\r\n"},
        {"no line end at the end, a section added", "[A]\nx=y",
         [](const std::string& f) { return platform::IniWriteString(f, "B", "w", "2"); },
         "[A]\nx=y\n[B]\nw=2\n"},
        {"a lone CR at the end, a key added", "[A]\nx=y\r",
         [](const std::string& f) { return platform::IniWriteString(f, "A", "w", "2"); },
         "[A]\nx=y\r\nw=2\n"},
        {"a key deleted", "[A]\r\nw=1\nx=y\r\r\n",
         [](const std::string& f) { return platform::IniDeleteKey(f, "A", "w"); },
         "[A]\r\nx=y\r\r\n"},
        {"a section deleted", "[B]\nw=1\n[A]\r\nx=y\r\r\n",
         [](const std::string& f) { return platform::IniDeleteSection(f, "B"); },
         "[A]\r\nx=y\r\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteWhole(m_File, c.before);
        std::string before, after;
        // Must succeed before each change, even where [A] comes after the section to be deleted.
        ASSERT_TRUE(platform::IniReadString(m_File, "A", "x", before));
        ASSERT_TRUE(c.change(m_File));
        // For "[A]\nx=y\r" the lone CR is kept, a LF completes that line, and "w=2\n" follows.
        EXPECT_EQ(c.after, ReadWhole(m_File));
        ASSERT_TRUE(platform::IniReadString(m_File, "A", "x", after));
        EXPECT_EQ(before, after);
    }
}

// Each case holds CR, LF or NUL in a value, a ']', LF or nothing as a section, or a key that is
// empty, holds '=' or starts with '[', ';' or a space.
TEST_F(IniFileTest, RefusesNamesAndValuesThatWouldStartANewRecord) {
    WriteWhole(m_File, "[A]\nx=1\n");
    struct {
        std::string section, key, value;
    } cases[] = {
        {"A", "x", "1\n[B]"},    {"A", "x", "1\rz=2"},   {"A", "x", std::string("1\0", 2)},
        {"A]", "x", "1"},        {"A\n", "x", "1"},       {"", "x", "1"},
        {"A", "x=y", "1"},       {"A", "[x", "1"},        {"A", ";x", "1"},
        {"A", "", "1"},          {"A", " x", "1"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(platform::IniWriteString(m_File, c.section, c.key, c.value)) << c.key;
    // All refusals happen before anything is written.
    EXPECT_EQ("[A]\nx=1\n", ReadWhole(m_File));
}

// The mode must survive the rewrite, and the directory must hold only the file afterwards, so no
// temporary copy is left.
TEST_F(IniFileTest, RewriteKeepsPermissionsAndLeavesNoTemporaryFile) {
    WriteWhole(m_File, "[A]\nx=1\n");
    chmod(m_File.c_str(), 0600);
    ASSERT_TRUE(platform::IniWriteString(m_File, "A", "x", "2"));
    struct stat st;
    ASSERT_EQ(0, stat(m_File.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::vector<std::string> names;
    ASSERT_TRUE(platform::ListDirectory(m_Temp.Path().c_str(), &names));
    EXPECT_EQ(3u, names.size());  // ".", ".." and the file
}

TEST_F(IniFileTest, UnreadableOrOversizedFilesAreRefusedAndKept) {
    std::string value;
    std::vector<std::string> lines;
    EXPECT_FALSE(platform::IniReadString(m_Temp.Path("missing"), "A", "x", value));
    EXPECT_FALSE(platform::IniReadSection(m_Temp.Path("missing"), "A", lines));
    // A directory in the file's place: nothing read, nothing written.
    EXPECT_FALSE(platform::IniReadSection(m_Temp.Path(), "A", lines));
    EXPECT_FALSE(platform::IniWriteString(m_Temp.Path(), "A", "x", "1"));
    // Writing does not make missing directories.
    EXPECT_FALSE(platform::IniWriteString(m_Temp.Path("no/such/dir/F.DAT"), "A", "x", "1"));

    // Just over 16 MiB, mostly one long comment line; reads, writes and deletes all refuse it.
    std::string big = "[A]\nx=1\n" + std::string(16 * 1024 * 1024, ';');
    WriteWhole(m_File, big);
    EXPECT_FALSE(platform::IniReadString(m_File, "A", "x", value));
    EXPECT_FALSE(platform::IniWriteString(m_File, "A", "x", "2"));
    EXPECT_FALSE(platform::IniDeleteSection(m_File, "A"));
    // Refused changes leave the file at its original size.
    EXPECT_EQ(big.size(), ReadWhole(m_File).size());
}

}  // namespace
