// The LZ (SZDD), TNEF and RTF readers: names, bounds and damaged input.

#include <gtest/gtest.h>

#include <functional>

#include "core/tests/support/temp_dir.h"
#include "maker/formats/format_engine.h"
#include "maker/formats/tests/support/format_fixtures.h"

using namespace maker;
using formattest::ReadAll;
using formattest::WriteAll;

namespace {

// Appends v as four little-endian bytes, the field order of the SZDD, TNEF and OLE1 data built
// below.
void Le32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The two-byte little-endian counterpart, used for the TNEF key and checksums.
void Le16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

// An SZDD file declaring `declared` bytes whose data are the literals of
// `data` (a flag byte of all ones before each eight).
std::string Szdd(const std::string& data, std::uint32_t declared, char method = 'A') {
    // The 8-byte magic is followed by the method byte, one more byte ('e' here, '_' in the
    // hand-built case below) and the declared length, making a 14-byte header.
    std::string out("SZDD\x88\xf0\x27\x33", 8);
    out.push_back(method);
    out.push_back('e');
    Le32(out, declared);
    // Each group of up to eight bytes gets a 0xFF flag, and the last group may be short. For
    // example, 18 literals form groups of 8, 8 and 2, which is 21 bytes after the header.
    for (std::size_t i = 0; i < data.size(); i += 8) {
        out.push_back('\xff');
        out += data.substr(i, 8);
    }
    return out;
}

// Keeps the members' statuses in listing order, so that a case can compare them as one vector.
std::vector<FormatStatus> Statuses(const std::vector<Member>& members) {
    std::vector<FormatStatus> out;
    for (const Member& m : members) out.push_back(m.status);
    return out;
}

// An input, the limits it is extracted under, the status the extraction
// must end with, and what else the test expects of its members.
template <typename Expected>
struct ExtractCase {
    const char* what;
    std::string bytes;
    ExtractLimits limits;
    FormatStatus status;
    // Whatever the case's check compares: decoded text, names or statuses.
    Expected expected;
};

// Extracts each case's bytes with engine into a temporary directory and
// checks its status; check then looks at the members and removes the data
// files it accepted, after which the directory must be empty.
template <typename Expected, std::size_t N>
void ExpectExtractions(
    const FormatEngine& engine, const ExtractCase<Expected> (&cases)[N],
    const std::function<void(const ExtractCase<Expected>&, const std::vector<Member>&)>& check) {
    testsupport::TempDir dir("formats");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(dir.Path("in"), c.bytes);
        std::vector<Member> members;
        // The status is checked with EXPECT, so check and the emptiness test still run when the
        // status is wrong.
        EXPECT_EQ(engine.Extract(dir.Path("in"), dir.Path("tmp"), c.limits, members), c.status);
        check(c, members);
        EXPECT_TRUE(formattest::FilesIn(dir.Path("tmp")).empty());
    }
}

TEST(LzEngine, LiteralsMatchesAndFaults) {
    // "abcabcabcabc": three literals, then a match of 9 from the window
    // position where writing started (4096 - 16).
    std::string matched("SZDD\x88\xf0\x27\x33" "A_", 10);
    // Declares 12 output bytes: the 3 literals plus the 9 copied.
    Le32(matched, 12);
    // Flag 0x07 marks the first three items as literals and the fourth as a match. This follows
    // the Szdd helper's convention, where a set bit means a literal.
    matched += std::string("\x07" "abc", 4);
    // The match reads from 0xFF0 while it writes there, so its 9 bytes repeat "abc" three times: 3
    // + 9 = 12, the declared length.
    matched.push_back(static_cast<char>(0xF0));
    matched.push_back(static_cast<char>(0xF6));  // position 0xFF0, length 6 + 3
    ExtractLimits small;
    // A 100-byte member bound, set against the 1000 bytes declared by the last case.
    small.maxMemberBytes = 100;
    // "header cut" keeps 11 of the 14 header bytes, so it ends inside the declared length.
    // "truncated" declares 20 bytes but supplies only 8. "data past the declared size" declares 4
    // of its 8 bytes.
    const ExtractCase<std::string> cases[] = {
        {"matches", matched, {}, FormatStatus::kOk, "abcabcabcabc"},
        {"literals", Szdd("literal bytes only", 18), {}, FormatStatus::kOk, "literal bytes only"},
        {"data past the declared size is ignored", Szdd("abcdefgh", 4), {}, FormatStatus::kOk, "abcd"},
        {"truncated", Szdd("abcdefgh", 20), {}, FormatStatus::kDamaged, ""},
        {"header cut", Szdd("", 0).substr(0, 11), {}, FormatStatus::kDamaged, ""},
        {"other method", Szdd("abc", 3, 'B'), {}, FormatStatus::kUnsupported, ""},
        {"declared past the bound", Szdd("abc", 1000), small, FormatStatus::kLimitExceeded, ""},
    };
    ExpectExtractions<std::string>(*MakeLzEngine(), cases, [](const auto& c, const auto& members) {
        if (c.status == FormatStatus::kOk) {
            ASSERT_EQ(members.size(), 1u);
            EXPECT_EQ(ReadAll(members[0].dataFile), c.expected);
            EXPECT_EQ(members[0].name, "");
            ::unlink(members[0].dataFile.c_str());
        } else if (!members.empty()) {
            // A refused or damaged input may list no member. If one is listed, it must be the only
            // one and carry the case's status.
            EXPECT_EQ(Statuses(members), std::vector<FormatStatus>{c.status});
        }
    });
}

// A TNEF stream with one attachment per (title, data) pair.
std::string Tnef(const std::vector<std::pair<std::string, std::string>>& attachments) {
    std::string out;
    // The signature and the 16-bit key make up a stream's first six bytes, which the "huge
    // attribute length" case reuses.
    Le32(out, 0x223E9F78);
    Le16(out, 0x1234);
    // Each attribute is a level byte, a 32-bit id, a 32-bit length, the data, and a 16-bit
    // checksum. The checksum is the data's byte sum modulo 65536, so "ab" gives 97 + 98 = 195.
    auto attr = [&](int level, std::uint32_t id, const std::string& data) {
        out.push_back(static_cast<char>(level));
        Le32(out, id);
        Le32(out, static_cast<std::uint32_t>(data.size()));
        out += data;
        std::uint16_t sum = 0;
        for (unsigned char c : data) sum = static_cast<std::uint16_t>(sum + c);
        Le16(out, sum);
    };
    attr(1, 0x00089006, std::string(4, '\0'));      // message class
    attr(1, 0x00018004, std::string("Subject\0", 8));  // subject
    for (auto& [title, data] : attachments) {
        // Each attachment is a level-2 rendering attribute, then its NUL-terminated title, then
        // its data.
        attr(2, 0x00069002, std::string(14, '\0'));    // rendering data
        attr(2, 0x00018010, title + '\0');
        attr(2, 0x0006800F, data);
    }
    return out;
}

TEST(TnefEngine, AttachmentsFaultsAndBounds) {
    testsupport::TempDir dir("formats");
    std::string two = Tnef({{"report.doc", "document bytes"}, {"../../x", "second"}});
    ExtractLimits oneMember;
    // With one member allowed, the second attachment stops the stream as kLimitExceeded after
    // report.doc has been written.
    oneMember.maxMembers = 1;
    // Cutting 4 bytes removes the last checksum and the last two bytes of "second", so only the
    // first attachment completes. The nine bytes after the first six form a level-1 header in
    // attr's layout, with the message-class id and a length of 0x7FFFFFFF. Only "xx" follows that
    // header.
    const ExtractCase<std::vector<std::string>> cases[] = {
        {"two attachments", two, {}, FormatStatus::kOk, {"report.doc", "../../x"}},
        {"truncated in the second", two.substr(0, two.size() - 4), {}, FormatStatus::kDamaged,
         {"report.doc"}},
        {"member count", two, oneMember, FormatStatus::kLimitExceeded, {"report.doc"}},
        {"huge attribute length",
         two.substr(0, 6) + std::string("\x01\x06\x90\x08\x00\xff\xff\xff\x7f", 9) + "xx", {},
         FormatStatus::kDamaged, {}},
    };
    ExpectExtractions<std::vector<std::string>>(
        *MakeTnefEngine(), cases, [](const auto& c, const auto& members) {
            // Only kOk members are named and unlinked. Damaged or refused ones must have left no
            // file for the directory check.
            std::vector<std::string> names;
            for (const Member& m : members) {
                if (m.status != FormatStatus::kOk) continue;
                names.push_back(m.name);
                ::unlink(m.dataFile.c_str());
            }
            EXPECT_EQ(names, c.expected);
        });
    // The case loop checks only names, so a separate extraction verifies the data.
    WriteAll(dir.Path("in"), two);
    std::vector<Member> members;
    ASSERT_EQ(MakeTnefEngine()->Extract(dir.Path("in"), dir.Path("tmp"), {}, members),
              FormatStatus::kOk);
    EXPECT_EQ(ReadAll(members[0].dataFile), "document bytes");
    EXPECT_EQ(ReadAll(members[1].dataFile), "second");
    EXPECT_FALSE(MakeTnefEngine()->CanRemoveMembers());
}

// Produces lowercase hex, two digits per byte with the high nibble first, so 0x0A becomes "0a".
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// An OLE1 embedded object of the class with the given native data.
std::string Ole1(const std::string& className, const std::string& native) {
    // For the class "Word.Document.8" (15 characters), the header is 12 + 16 + 8 + 4 = 40 bytes.
    // With 17 bytes of native data, the object is 57 bytes, or 114 hex digits.
    std::string out;
    Le32(out, 0x0501);
    Le32(out, 2);
    // The length counts the terminating NUL appended on the next line.
    Le32(out, static_cast<std::uint32_t>(className.size() + 1));
    out += className + '\0';
    Le32(out, 0);
    Le32(out, 0);
    Le32(out, static_cast<std::uint32_t>(native.size()));
    return out + native;
}

TEST(RtfEngine, ObjectsFaultsAndBounds) {
    std::string hex = Hex(Ole1("Word.Document.8", "native word bytes"));
    // Blanks, line breaks, a control word and a group between the digits.
    std::string scattered = hex.substr(0, 10) + " \r\n" + hex.substr(10, 10) + "\\par " +
                            hex.substr(20, 6) + "{\\*\\junk}" + hex.substr(26);
    std::string doc = "{\\rtf1\\ansi text {\\object\\objemb{\\*\\objclass Word.Document.8}"
                      "{\\*\\objdata " + scattered + "}} more text}";
    std::string cut = Hex(Ole1("Word.Document.8", "native word bytes"));
    // Dropping the last 10 hex digits removes 5 bytes of native data, so the object ends short of
    // its declared native size.
    cut = cut.substr(0, cut.size() - 10);
    ExtractLimits small;
    // The 4-byte bound is below the 17 bytes of native data.
    small.maxMemberBytes = 4;
    // In "raw bytes after \bin", 20 hex digits give the first 10 bytes. \bin then declares 57 − 10
    // = 47 raw bytes, which are exactly the rest of the object from offset 10. In "no objects",
    // \objdatax is a different control word, so nothing is extracted.
    const ExtractCase<std::vector<FormatStatus>> cases[] = {
        {"scattered digits", doc, {}, FormatStatus::kOk, {FormatStatus::kOk}},
        {"object cut short", "{\\rtf1{\\object{\\*\\objdata " + cut + "}}}", {},
         FormatStatus::kDamaged, {FormatStatus::kDamaged}},
        {"raw bytes after \\bin",
         "{\\rtf1{\\object{\\*\\objdata " + hex.substr(0, 20) + "\\bin" +
             std::to_string(hex.size() / 2 - 10) + " " +
             Ole1("Word.Document.8", "native word bytes").substr(10) + "}}}",
         {}, FormatStatus::kOk, {FormatStatus::kOk}},
        {"no objects", "{\\rtf1 plain \\objdatax text}", {}, FormatStatus::kOk, {}},
        {"member bound", doc, small, FormatStatus::kLimitExceeded, {FormatStatus::kLimitExceeded}},
    };
    ExpectExtractions<std::vector<FormatStatus>>(
        *MakeRtfEngine(), cases, [](const auto& c, const auto& members) {
            // Accepted members are named after the object's class and hold only its native data,
            // without the OLE1 header.
            EXPECT_EQ(Statuses(members), c.expected);
            for (const Member& m : members) {
                if (m.status != FormatStatus::kOk) continue;
                EXPECT_EQ(m.name, "Word.Document.8");
                EXPECT_EQ(ReadAll(m.dataFile), "native word bytes");
                ::unlink(m.dataFile.c_str());
            }
        });
}

}  // namespace
