// The file-backed registry: the .reg text it writes and reads, names without
// regard to case, hostile file contents, and writers in several processes.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/tests/support/files.h"
#include "core/tests/support/scoped_env.h"
#include "core/tests/support/temp_dir.h"

namespace {

using namespace platform;

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\ZELORM";

class Registry : public ::testing::Test {
protected:
    std::string fileText() { return testsupport::ReadWhole(m_Path); }
    void writeFile(const std::string& text) { testsupport::WriteWhole(m_Path, text); }
    int setValue(const std::string& key, const std::string& name, uint32_t type,
                 const std::string& data) {
        return RegWriteValue(key, name, type, data.data(), data.size());
    }
    testsupport::TempDir m_Temp{"zelorm-registry"};
    std::string m_Dir = m_Temp.Path();
    std::string m_Path = m_Dir + "/registry.reg";
    testsupport::ScopedEnv m_Registry{"ZELORM_REGISTRY", m_Path};
};

TEST_F(Registry, EveryValueTypeSurvivesTheFileWithEscaping) {
    std::string binary;
    // Each byte value from 0 to 199 goes in once, including NUL, CR, LF, quote and backslash.
    // Binary data must come back whole through the hex form with no escaping of its own.
    for (int i = 0; i < 200; ++i) binary += static_cast<char>(i);
    // The empty name is the default value and is written as @. A value literally named @ is
    // quoted, so the two stay apart. RegListValues must return the values in the order they were
    // written, because the loop below compares them index by index.
    const std::vector<RegValue> values = {
        {"Path", kRegSz, "C:\\dir \"quoted\""},
        {"", kRegSz, "the default"},
        {"Empty", kRegSz, ""},
        {"Lines", kRegSz, std::string("one\r\ntwo\0", 9)},
        {"Count", kRegDword, std::string("\x1f\0\0\0", 4)},
        {"Blob", kRegBinary, binary},
        {"NoBytes", kRegBinary, ""},
        {"Multi", kRegMultiSz, std::string("a\0b\0\0", 5)},
        {"Expand", kRegExpandSz, std::string("%TEMP%\0", 7)},
        {"Big", kRegQword, std::string("\1\2\3\4\5\6\7\x08", 8)},
        {"Odd\\\"Name", kRegSz, "x"},
        {"@", kRegSz, "a value named @, not the default"},
    };
    // RegWriteValue does not create keys, so the key must exist before any value is set.
    ASSERT_EQ(kRegSuccess, RegCreateKey(kKey));
    for (const auto& v : values) ASSERT_EQ(kRegSuccess, setValue(kKey, v.name, v.type, v.data));

    std::string text = fileText();
    // The header must be the very first bytes of the file, at offset 0.
    EXPECT_EQ(0u, text.find("Windows Registry Editor Version 5.00\n"));
    // Count's bytes 1f 00 00 00, read little-endian, are 31 and are written as dword:0000001f.
    // Lines holds CR, LF and a NUL, so it cannot be a quoted string and comes out as hex(1). In
    // Odd\"Name the backslash is doubled and the quote is escaped.
    for (const char* line : {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\ZELORM]\n",
                             "\"Path\"=\"C:\\\\dir \\\"quoted\\\"\"\n", "@=\"the default\"\n",
                             "\"Count\"=dword:0000001f\n", "\"Multi\"=hex(7):61,00,62,00,00\n",
                             "\"NoBytes\"=hex:\n", "\"Odd\\\\\\\"Name\"=\"x\"\n",
                             "\"Lines\"=hex(1):6f,6e,65,0d,0a,74,77,6f,00\n", "\"Big\"=hex(b):"})
        EXPECT_NE(std::string::npos, text.find(line)) << line;
    std::istringstream lines(text);
    // Long hex data, such as the 200-byte Blob, must be wrapped with continuation lines so that no
    // line of the file passes 80 characters.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;

    std::vector<RegValue> got;
    ASSERT_EQ(kRegSuccess, RegListValues(kKey, got));
    // A file the registry wrote itself must read back with no warnings.
    EXPECT_EQ(0, RegLastParseWarnings());
    ASSERT_EQ(values.size(), got.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i].name, got[i].name);
        EXPECT_EQ(values[i].type, got[i].type) << values[i].name;
        EXPECT_EQ(values[i].data, got[i].data) << values[i].name;
    }
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirCase) {
    // A trailing separator is accepted and names the same key as kKey.
    ASSERT_EQ(kRegSuccess, RegCreateKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\ZELORM\\"));
    // Key lookup ignores case in every path component.
    EXPECT_EQ(kRegSuccess, RegKeyExists("hkey_local_machine\\software\\QUORVANE\\zelorm"));
    ASSERT_EQ(kRegSuccess, setValue(kKey, "InstallDir", kRegSz, "/opt/a"));
    // This second spelling reaches the same value and replaces it rather than adding one.
    ASSERT_EQ(kRegSuccess, setValue(kKey, "INSTALLDIR", kRegSz, "/opt/b"));
    RegValue v;
    ASSERT_EQ(kRegSuccess, RegQueryValue(kKey, "installdir", v));
    // The name keeps the spelling of its first write, while the data comes from the last write.
    EXPECT_EQ("InstallDir", v.name);
    EXPECT_EQ("/opt/b", v.data);

    // A second spelling reaches the existing key; subkeys list in one order.
    for (const char* name : {"b", "A", "c_", "C"})
        ASSERT_EQ(kRegSuccess,
                  RegCreateKey("HKEY_LOCAL_MACHINE\\software\\QUORVANE\\" + std::string(name)));
    std::vector<std::string> subkeys;
    ASSERT_EQ(kRegSuccess, RegListSubKeys("HKEY_LOCAL_MACHINE\\SOFTWARE", subkeys));
    // The keys created with the spellings software and QUORVANE were placed under the existing
    // child, so SOFTWARE still lists only one.
    EXPECT_EQ(std::vector<std::string>{"Quorvane"}, subkeys);
    ASSERT_EQ(kRegSuccess, RegListSubKeys("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane", subkeys));
    // Subkeys sort without regard to case: A, b, C, then c_, which follows C because it extends
    // the same letters, then ZELORM.
    EXPECT_EQ((std::vector<std::string>{"A", "b", "C", "c_", "ZELORM"}), subkeys);
}

TEST_F(Registry, ValueLinesOfTheFileAreReadOrSkipped) {
    struct Case {
        std::string line;
        bool read;
        uint32_t type;
        std::string data;
    };
    // Accepted lines report their type and bytes, and every other line must be skipped with
    // exactly one warning. Hex digits may be either case. A dword takes at most eight digits, so
    // nine is refused. A hex byte takes one or two digits, so 123 is refused, and so is a trailing
    // comma. A backslash at the end of a line joins the next line despite its leading blanks. A
    // 70000-character line passes the length bound and is refused.
    const Case cases[] = {
        {"\"v\"=\"plain\"", true, kRegSz, "plain"},
        {"\"v\" = \"blanks around\"  ", true, kRegSz, "blanks around"},
        {"\"v\"=\"a\\\\b\\\"c\"", true, kRegSz, "a\\b\"c"},
        {"\"v\"=dword:1F", true, kRegDword, std::string("\x1f\0\0\0", 4)},
        {"\"v\"=DWORD:ffffffff", true, kRegDword, "\xff\xff\xff\xff"},
        {"\"v\"=hex:1,ab", true, kRegBinary, "\x01\xab"},
        {"\"v\"=hex(7):61,00,\\\n  62,00,\\\n  00", true, kRegMultiSz, std::string("a\0b\0\0", 5)},
        {"\"v\"=hex(2):25,00\r", true, kRegExpandSz, std::string("%\0", 2)},
        {"\"v\"=\"unterminated", false, kRegNone, ""},
        {"\"v\"=\"bad \\escape\"", false, kRegNone, ""},
        {"\"v\"=\"trailing\" junk", false, kRegNone, ""},
        {"\"v\"=dword:123456789", false, kRegNone, ""},
        {"\"v\"=dword:", false, kRegNone, ""},
        {"\"v\"=hex:01,", false, kRegNone, ""},
        {"\"v\"=hex:0g", false, kRegNone, ""},
        {"\"v\"=hex:123", false, kRegNone, ""},
        {"\"v\"=hex(zz):01", false, kRegNone, ""},
        {"\"v\"=-", false, kRegNone, ""},
        {"v=\"unquoted name\"", false, kRegNone, ""},
        {"\"v\"", false, kRegNone, ""},
        {"\"v\"=\"" + std::string(70000, 'x') + "\"", false, kRegNone, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        // Each case writes the whole file anew, so a warning counted for one line cannot carry
        // over into the next.
        writeFile("Windows Registry Editor Version 5.00\n\n[" + kKey + "]\n" + c.line + "\n");
        RegValue v;
        int rc = RegQueryValue(kKey, "v", v);
        if (c.read) {
            ASSERT_EQ(kRegSuccess, rc);
            EXPECT_EQ(c.type, v.type);
            EXPECT_EQ(c.data, v.data);
            EXPECT_EQ(0, RegLastParseWarnings());
        } else {
            // A skipped line is treated as if absent: the query reports not found rather than an
            // error.
            EXPECT_EQ(kRegNotFound, rc);
            EXPECT_EQ(1, RegLastParseWarnings());
        }
    }
}

TEST_F(Registry, MalformedLinesAreCountedAndKeptThroughARewrite) {
    // The file starts with a UTF-8 byte order mark and uses CRLF endings. It holds a comment, a
    // value before any section, two bad values, a section under an unknown root, and the same
    // section twice.
    const std::string file =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; written by hand\r\n"
        "\"stray\"=\"before any section\"\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\ZELORM]\r\n"
        "\"Good\"=\"1\"\r\n"
        "\"Bad\"=dword:xyz\r\n"
        "\"Long\"=\"" +
        std::string(70000, 'x') +
        "\"\r\n"
        "[NOT_A_ROOT\\Key]\r\n"
        "\"Hidden\"=\"in a section that cannot exist\"\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\ZELORM]\r\n"
        "\"Good\"=\"2\"\r\n";
    writeFile(file);
    RegValue v;
    ASSERT_EQ(kRegSuccess, RegQueryValue(kKey, "Good", v));
    // Sections with the same name merge, so Good takes the value given in the later section.
    EXPECT_EQ("2", v.data);                // the later line wins
    EXPECT_EQ(4, RegLastParseWarnings());  // stray, Bad, Long, the bad section

    // Any write rewrites the file. Lines that could not be read are kept as they stood, CRLF
    // included, so hand-written text survives a rewrite.
    ASSERT_EQ(kRegSuccess, setValue(kKey, "New", kRegSz, "n"));
    std::string text = fileText();
    for (const char* kept :
         {"; written by hand\r\n", "\"stray\"=\"before any section\"\r\n", "\"Bad\"=dword:xyz\r\n",
          "[NOT_A_ROOT\\Key]\r\n", "\"Hidden\"=\"in a section that cannot exist\"\r\n"})
        EXPECT_NE(std::string::npos, text.find(kept)) << kept;
    EXPECT_EQ(std::string::npos, text.find("xxxxxxxxxx"));  // over the bound: dropped
    std::vector<RegValue> values;
    ASSERT_EQ(kRegSuccess, RegListValues(kKey, values));
    // The over-long line is gone after the rewrite, which leaves three warnings: stray, Bad and
    // the bad section.
    EXPECT_EQ(3, RegLastParseWarnings());
    // Only Good and New count as values; Hidden sits in the rejected section. New is listed second
    // because it was written later.
    ASSERT_EQ(2u, values.size());
    EXPECT_EQ("New", values[1].name);
}

// A line that cannot be read is kept as it stands: a stray CR must not be
// lost on the way, which could turn the line into a value.
TEST_F(Registry, AnUnreadableLineStaysUnreadableThroughRewrites) {
    // Each case ends in a doubled CR or a dangling continuation. These are endings where dropping
    // or moving a single byte while rewriting would change what the line parses as.
    const std::string lines[] = {
        "\"\"=hex:\r\r",                 // at the end, without LF
        "\"\"=hex:\r\r\n\"z\"=\"1\"\n",
        "\"a\"=dword:1\r\r\n",
        "\"a\"=\"x\"\r\r\n",
        "\"a\"=hex:01,\\\r\n  02\r\r\n",  // a continued line
        "\"a\"=hex:01,\\",             // continued past the end of the file
        "\r\r\n",
    };
    // The lambda flattens the name, type and data of each value into one string, so whole lists
    // compare in one check.
    auto describe = [](const std::vector<RegValue>& values) {
        std::string out;
        for (const RegValue& v : values)
            out += v.name + ":" + std::to_string(v.type) + ":" + v.data + ";";
        return out;
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        writeFile("Windows Registry Editor Version 5.00\r\n\r\n[" + kKey + "]\r\n" + line);
        std::vector<RegValue> values;
        ASSERT_EQ(kRegSuccess, RegListValues(kKey, values));
        const std::string before = describe(values);
        const int warnings = RegLastParseWarnings();
        // Creating a new subkey forces a full rewrite without touching kKey's values. Two rounds
        // show that an already rewritten file rewrites to the same meaning and the same warning
        // count.
        for (int rewrite = 0; rewrite < 2; ++rewrite) {
            ASSERT_EQ(kRegSuccess, RegCreateKey(kKey + "\\Other" + std::to_string(rewrite)));
            ASSERT_EQ(kRegSuccess, RegListValues(kKey, values));
            EXPECT_EQ(before, describe(values)) << fileText();
            EXPECT_EQ(warnings, RegLastParseWarnings());
        }
    }
}

TEST_F(Registry, AFileWithoutHeaderIsReadWithOneWarning) {
    writeFile("[" + kKey + "]\n\"a\"=\"b\"\n");
    RegValue v;
    EXPECT_EQ(kRegSuccess, RegQueryValue(kKey, "a", v));
    // A missing header costs one warning, but the sections are still read.
    EXPECT_EQ(1, RegLastParseWarnings());
}

TEST_F(Registry, RefusesBadArgumentsMissingKeysAndOversizedFiles) {
    // The bad paths are: empty, a lone separator, no root, an unknown root, an empty component,
    // and a line break.
    for (const char* bad : {"", "\\", "SOFTWARE\\Quorvane", "HKEY_NOWHERE\\x",
                            "HKEY_LOCAL_MACHINE\\\\x", "HKEY_LOCAL_MACHINE\\a\nb"})
        EXPECT_EQ(kRegBadArgument, RegCreateKey(bad)) << bad;
    // A single component of 256 characters is over the length bound.
    EXPECT_EQ(kRegBadArgument, RegCreateKey("HKEY_LOCAL_MACHINE\\" + std::string(256, 'k')));
    EXPECT_EQ(kRegSuccess, RegKeyExists("HKEY_LOCAL_MACHINE"));  // roots always exist
    EXPECT_EQ(kRegNotFound, RegKeyExists(kKey));                 // no file yet
    EXPECT_EQ(kRegNotFound, setValue(kKey, "v", kRegSz, "x"));   // keys are not created
    ASSERT_EQ(kRegSuccess, RegCreateKey(kKey));
    // A name with a line break could not be written as one line, so it is refused.
    EXPECT_EQ(kRegBadArgument, setValue(kKey, "two\nlines", kRegSz, "x"));
    // One byte over 1 MiB of data is refused.
    EXPECT_EQ(kRegBadArgument, setValue(kKey, "v", kRegBinary, std::string((1 << 20) + 1, 'x')));
    EXPECT_EQ(kRegAccessDenied, RegDeleteKey("HKEY_LOCAL_MACHINE"));
    EXPECT_EQ(kRegNotFound, RegDeleteValue(kKey, "absent"));

    // A writer that died leaves "<file>.new"; the next writer is not blocked.
    std::ofstream(m_Path + ".new") << "half a file";
    // The stale .new file must not block the write and must not be left behind afterwards.
    EXPECT_EQ(kRegSuccess, setValue(kKey, "v", kRegSz, "x"));
    EXPECT_FALSE(std::filesystem::exists(m_Path + ".new"));

    // The file is grown one byte past 16 MiB. Readers and writers both refuse it with kRegBadFile,
    // and the writer leaves it untouched.
    std::filesystem::resize_file(m_Path, (16u << 20) + 1);
    EXPECT_EQ(kRegBadFile, RegKeyExists(kKey));
    EXPECT_EQ(kRegBadFile, setValue(kKey, "v", kRegSz, "y"));
    EXPECT_EQ((16u << 20) + 1, std::filesystem::file_size(m_Path));  // never rewritten
}

// Every reader answers the same for a malformed path and for a key that is
// not there, and leaves what the caller passed in as it was.
TEST_F(Registry, ReadersRefuseBadPathsAndMissingKeysAlike) {
    ASSERT_EQ(kRegSuccess, RegCreateKey(kKey));
    struct Case {
        std::string key;
        int expected;
    } cases[] = {{"HKEY_NOWHERE\\x", kRegBadArgument}, {kKey + "\\Absent", kRegNotFound}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The outputs are seeded with "kept", so a reader that changed them on failure would show
        // it.
        RegValue value{"kept", kRegSz, "x"};
        std::vector<std::string> subkeys{"kept"};
        std::vector<RegValue> values{value};
        EXPECT_EQ(c.expected, RegKeyExists(c.key));
        EXPECT_EQ(c.expected, RegQueryValue(c.key, "v", value));
        EXPECT_EQ(c.expected, RegListSubKeys(c.key, subkeys));
        EXPECT_EQ(c.expected, RegListValues(c.key, values));
        EXPECT_EQ("kept", value.name);
        EXPECT_EQ(std::vector<std::string>{"kept"}, subkeys);
        ASSERT_EQ(1u, values.size());
        EXPECT_EQ("kept", values[0].name);
    }
    RegValue value;
    // When the key exists but the value does not, the result is not found rather than bad
    // argument.
    EXPECT_EQ(kRegNotFound, RegQueryValue(kKey, "absent", value));  // the key is there
}

TEST_F(Registry, DeletingAKeyRemovesItsSubtree) {
    ASSERT_EQ(kRegSuccess, RegCreateKey(kKey + "\\Sub\\Deeper"));
    ASSERT_EQ(kRegSuccess, setValue(kKey + "\\Sub", "v", kRegSz, "x"));
    ASSERT_EQ(kRegSuccess, setValue(kKey, "keep", kRegSz, "y"));
    // Deleting a value ignores case in its name.
    ASSERT_EQ(kRegSuccess, RegDeleteValue(kKey, "KEEP"));
    // A lowercase spelling removes Sub together with Deeper and Sub's value.
    EXPECT_EQ(kRegSuccess, RegDeleteKey(kKey + "\\sub"));
    EXPECT_EQ(kRegNotFound, RegKeyExists(kKey + "\\Sub\\Deeper"));
    EXPECT_EQ(kRegNotFound, RegDeleteKey(kKey + "\\Sub"));
    std::vector<RegValue> values;
    ASSERT_EQ(kRegSuccess, RegListValues(kKey, values));
    // keep was deleted above, so kKey has no values left.
    EXPECT_TRUE(values.empty());
}

TEST_F(Registry, TextReadRawIsAlwaysTerminatedWithinTheBuffer) {
    ASSERT_EQ(kRegSuccess, RegCreateKey(kKey));
    ASSERT_EQ(kRegSuccess, setValue(kKey, "Text", kRegSz, "abc"));  // stored without NUL
    ASSERT_EQ(kRegSuccess, setValue(kKey, "Bytes", kRegBinary, "abc"));
    char buffer[8];
    memset(buffer, 'X', sizeof buffer);
    uint32_t type = 0;
    size_t length = 0;
    // A capacity of 4 holds "abc" plus the terminator added to text types. The reported length of
    // 3 does not count that terminator.
    ASSERT_EQ(kRegSuccess, RegReadValueInto(kKey, "Text", buffer, 4, &type, &length));
    EXPECT_STREQ("abc", buffer);
    EXPECT_EQ(kRegSz, type);
    EXPECT_EQ(3u, length);

    memset(buffer, 'X', sizeof buffer);
    // A capacity of 3 cannot hold the text plus its NUL, so the call returns kRegMoreData and
    // writes nothing. The type and length pointers may be null.
    EXPECT_EQ(kRegMoreData, RegReadValueInto(kKey, "Text", buffer, 3, nullptr, nullptr));
    EXPECT_EQ('X', buffer[0]);  // nothing written
    // Three binary bytes fit a capacity of 3 exactly, and no terminator is added, so buffer[3]
    // keeps its X.
    EXPECT_EQ(kRegSuccess, RegReadValueInto(kKey, "Bytes", buffer, 3, nullptr, nullptr));
    EXPECT_EQ(0, memcmp(buffer, "abcX", 4));  // binary data is copied as it is
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNoValue) {
    ASSERT_EQ(kRegSuccess, RegCreateKey(kKey));
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
        // Both children fork after the key exists. Each writes 200 values named after its writer
        // number and loop index.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < 200; ++i) {
                std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
                if (setValue(kKey, name, kRegSz, name) != kRegSuccess)
                    ++failures;
                RegValue v;  // readers in between always see a whole file
                // w0_0 may not exist yet when writer 1 reads, so only a value that is present but
                // wrong counts as a failure.
                if (RegQueryValue(kKey, "w0_0", v) == kRegSuccess && v.data != "w0_0")
                    ++failures;
            }
            // _exit skips gtest's teardown and the fixture's destructors in the child, so only the
            // parent cleans up the temporary directory.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<RegValue> values;
    ASSERT_EQ(kRegSuccess, RegListValues(kKey, values));
    // Two writers times 200 values gives 400, so none was lost to interleaved rewrites.
    EXPECT_EQ(400u, values.size());
    EXPECT_EQ(0, RegLastParseWarnings());
}

}  // namespace
