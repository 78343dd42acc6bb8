// The MIME reader finds every part a mail reader shows, and a rebuild keeps
// every byte it was not asked to change.

#include "maker/mime_message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "core/md5.h"
#include "core/tests/support/temp_dir.h"
#include "maker/tests/support/recording_sink.h"

namespace {

// Runs messages through ParseMime, which fills a MimeParse with each part's header, body and
// delimiter offsets into the original text, together with its name, type, encoding and message
// flag. Parts decodes those ranges with DecodeBody. RebuildMime writes a message back from the
// text, the parse and a list of MimeEdit replacements or removals. Reader cases are checked in
// both LF and CRLF form, and several results are compared against Python's email package run as a
// subprocess on the same files. Seen is one part as the tests compare it: name, type, decoded data
// and whether it is a message.
struct Seen {
    std::string name, type, data;
    bool message;
};

// Decodes each part's body range with that part's encoding and names the part with PartName by
// index; tooDeep, when given, receives the parser's nesting flag.
std::vector<Seen> Parts(const std::string& message, bool* tooDeep = nullptr) {
    rav::MimeParse parse;
    rav::ParseMime(message, 1000, parse);
    if (tooDeep) *tooDeep = parse.tooDeep;
    std::vector<Seen> out;
    for (std::size_t i = 0; i < parse.parts.size(); ++i) {
        const rav::MimePart& p = parse.parts[i];
        out.push_back({rav::PartName(p, i), p.type,
                       rav::DecodeBody(message.substr(p.bodyStart, p.bodyEnd - p.bodyStart),
                                       p.encoding),
                       p.isMessage});
    }
    return out;
}

// Puts a CR before every LF, including an LF already after a CR, so callers pass LF-only text:
// "a\nb\n" becomes "a\r\nb\r\n".
std::string Crlf(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A reader case: the message in LF form, and each part's name and decoded data in order.
struct Case {
    const char* what;
    std::string message;
    std::vector<std::pair<std::string, std::string>> parts;  // name, decoded data
    // Python's email package lets an inner boundary equal to an outer one
    // end the outer multipart, and so misses the parts after it; we list
    // every part any reading shows.
    bool pythonAgrees = true;
};

const std::vector<Case>& ReaderCases() {
    // Built once and shared by three tests. The expected names show PartName's defaults: unnamed
    // text becomes partN.txt, HTML becomes partN.htm and message parts become partN.eml, numbered
    // by position among all parts. A part's data stops before the line end that opens the next
    // delimiter, so "one" has no newline, while a last part with no closing delimiter keeps
    // "tail\nmore\n" through the end.
    static const std::vector<Case> cases = {
        {"single part", "From: a\nSubject: s\n\nhello\n", {{"part1.txt", "hello\n"}}},
        {"nested multiparts, bare LF",
         "Content-Type: multipart/mixed; boundary=outer\n\npre\n--outer\n"
         "Content-Type: multipart/alternative; boundary=inner\n\n--inner\n\nplain\n"
         "--inner\nContent-Type: text/html\n\n<p>x</p>\n--inner--\n--outer\n"
         "Content-Type: application/octet-stream; name=a.bin\n"
         "Content-Transfer-Encoding: base64\n\naGVsbG8=\n--outer--\nepilogue\n",
         {{"part1.txt", "plain"}, {"part2.htm", "<p>x</p>"}, {"a.bin", "hello"}}},
        {"closing boundary missing",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n"
         "Content-Disposition: attachment; filename=last.txt\n\ntail\nmore\n",
         {{"part1.txt", "one"}, {"last.txt", "tail\nmore\n"}}},
        {"a boundary is a whole line, not a prefix",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n--bx\n--b \t\n--b-- x\n--b--\n",
         {{"part1.txt", "--bx"}, {"part2.txt", "--b-- x"}}},
        {"one boundary reused at two levels",
         "Content-Type: multipart/mixed; boundary=same\n\n--same\n"
         "Content-Type: multipart/mixed; boundary=same\n\n--same\n\ninner1\n--same\n\ninner2\n"
         "--same--\n--same\nContent-Type: text/plain; name=outer.txt\n\nouter\n--same--\n",
         {{"part1.txt", "inner1"}, {"part2.txt", "inner2"}, {"outer.txt", "outer"}},
         false},
        {"RFC 2231 names and boundary",
         "Content-Type: multipart/mixed; boundary*=us-ascii''b%31\n\n--b1\n"
         "Content-Disposition: attachment; filename*=utf-8''%C3%A9t%C3%A9.txt\n\nx\n--b1\n"
         "Content-Disposition: attachment; filename*0=\"long\"; filename*1*=%20name;\n"
         " filename*2=\".doc\"\n\ny\n--b1--\n",
         {{"\xC3\xA9t\xC3\xA9.txt", "x"}, {"long name.doc", "y"}}},
        {"RFC 2047 name and quoted-printable body",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
         "Content-Type: text/plain; name=\"=?utf-8?B?w6k=?= =?utf-8?Q?_x.txt?=\"\n"
         "Content-Transfer-Encoding: quoted-printable\n\na=3Db=\nc\n--b--\n",
         {{"\xC3\xA9 x.txt", "a=bc"}}},
        {"digest parts default to messages",
         "Content-Type: multipart/digest; boundary=d\n\n--d\n\nFrom: x\nSubject: y\n\nbody\n"
         "--d--\n",
         {{"part1.eml", "From: x\nSubject: y\n\nbody"}}},
        {"message/rfc822 whose inner boundary equals ours",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n"
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\ninside\n--b--\n--b\n"
         "Content-Type: text/plain; name=after.txt\n\nafter\n--b--\n",
         {{"part1.eml",
           "Content-Type: multipart/mixed; boundary=b\n\n--b\n\ninside\n--b--"},
          {"after.txt", "after"}},
         false},
    };
    return cases;
}

TEST(MimeMessage, FindsEveryPartAReaderShows) {
    for (const Case& c : ReaderCases()) {
        for (bool crlf : {false, true}) {
            std::string message = crlf ? Crlf(c.message) : c.message;
            std::vector<Seen> seen = Parts(message);
            ASSERT_EQ(seen.size(), c.parts.size()) << c.what << (crlf ? " (CRLF)" : "");
            for (std::size_t i = 0; i < seen.size(); ++i) {
                std::string want = c.parts[i].second;
                // With CRLF the expected data gets CRs too, except for the base64 part a.bin,
                // whose decoded bytes come from the encoded text rather than from its line ends.
                if (crlf && seen[i].name != "a.bin") want = Crlf(want);
                if (crlf && std::string(c.what).find("quoted") != std::string::npos) want = "a=bc";
                EXPECT_EQ(seen[i].name, c.parts[i].first) << c.what;
                EXPECT_EQ(seen[i].data, want) << c.what << " part " << i;
            }
        }
    }
}

// One line per leaf part as Python's email package sees it: file name (or
// None), content type, MD5 of the decoded bytes ("-" for a message part).
const char* kPythonLeaves = R"(
import email, email.header, email.policy, sys, hashlib
def leaves(m):
    if m.get_content_maintype() == 'multipart' and m.is_multipart():
        for p in m.get_payload():
            yield from leaves(p)
    else:
        yield m
for path in sys.argv[1:]:
    print('==', path)
    m = email.message_from_binary_file(open(path, 'rb'), policy=email.policy.compat32)
    for p in leaves(m):
        name = p.get_filename()
        if name is not None and '=?' in name:
            name = str(email.header.make_header(email.header.decode_header(name)))
        data = p.get_payload(decode=True) if p.get_content_maintype() != 'message' else None
        if data is not None:
            data = data.replace(b'\r\n', b'\n')
            data = data[:-1] if data.endswith(b'\n') else data
        print(name, p.get_content_type(), hashlib.md5(data).hexdigest() if data is not None else '-')
)";

// Lowercase hex of the 16-byte digest, two characters per byte, as hashlib's hexdigest prints it;
// each snprintf writes two digits and a NUL, and the last NUL ends the string at hex[32].
std::string Md5Hex(const std::string& data) {
    VornMD5Context context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<const unsigned char*>(data.data()),
              static_cast<unsigned int>(data.size()));
    unsigned char digest[16];
    MD5Final(digest, &context);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

TEST(MimeMessage, SeesThePartsPythonSees) {
    testsupport::TempDir dir;
    ravtest::WriteFile(dir.Path("leaves.py"), kPythonLeaves);
    std::vector<std::string> files;
    // Both sides read the same file list in the same order, so the directory's iteration order
    // does not matter.
    for (const auto& entry : std::filesystem::directory_iterator(ZELORM_SOURCE_DIR "/net/tests/data/mail"))
        if (entry.path().extension() == ".eml") files.push_back(entry.path());
    files.push_back("/usr/share/clamav-testfiles/clam.mail");
    files.push_back("/usr/share/clamav-testfiles/clam.exe.mbox.base64");
    int n = 0;
    for (const Case& c : ReaderCases()) {
        if (!c.pythonAgrees) continue;
        for (bool crlf : {false, true}) {
            // n gives each written case a distinct file name across both line-end forms.
            std::string path = dir.Path("case" + std::to_string(n++) + ".eml");
            ravtest::WriteFile(path, crlf ? Crlf(c.message) : c.message);
            files.push_back(path);
        }
    }
    std::string mine, arguments;
    for (const std::string& file : files) {
        std::string message = ravtest::ReadFile(file);
        rav::MimeParse parse;
        rav::ParseMime(message, 1000, parse);
        mine += "== " + file + "\n";
        // Arguments follow the files in the same order, so each "==" block lines up with the
        // script's.
        arguments += " " + file;
        for (const rav::MimePart& p : parse.parts) {
            std::string data = rav::DecodeBody(
                std::string_view(message).substr(p.bodyStart, p.bodyEnd - p.bodyStart), p.encoding);
            // Python reads line ends as LF and drops the last one of a part
            // that runs to the end of the file; compare the content alone.
            for (std::size_t at; (at = data.find("\r\n")) != std::string::npos;) data.erase(at, 1);
            if (!data.empty() && data.back() == '\n') data.pop_back();
            // An unnamed part prints None, and a message part prints "-" in place of a digest,
            // matching the script's output.
            mine += (p.name.empty() ? "None" : p.name) + " " + p.type + " " +
                    (p.isMessage ? "-" : Md5Hex(data)) + "\n";
        }
    }
    EXPECT_EQ(mine, ravtest::RunCommand("python3 " + dir.Path("leaves.py") + arguments));
}

TEST(MimeMessage, NestingPastTheBoundStaysOnePartAndIsReported) {
    std::string message = "Content-Type: multipart/mixed; boundary=b0\n\n";
    std::string tail;
    // Each level opens with the previous level's boundary and declares the next one; tail gathers
    // the closing delimiters innermost first by prepending, so with two levels it is
    // "--b1--\n--b0--\n".
    for (int i = 1; i <= rav::kMaxMimeNesting + 5; ++i) {
        message += "--b" + std::to_string(i - 1) +
                   "\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n";
        tail = "--b" + std::to_string(i - 1) + "--\n" + tail;
    }
    // The innermost body sits under the last declared boundary, past the nesting bound.
    message += "--b" + std::to_string(rav::kMaxMimeNesting + 5) + "\n\nEICAR\n" + tail;
    bool tooDeep = false;
    std::vector<Seen> seen = Parts(message, &tooDeep);
    EXPECT_TRUE(tooDeep);
    ASSERT_EQ(seen.size(), 1u);
    // The part that was not opened still carries the innermost bytes.
    EXPECT_NE(seen[0].data.find("EICAR"), std::string::npos);
}

TEST(MimeMessage, RecognisesMailHeadersOnly) {
    // Accepted: a first line of known fields, a leading "From " line, and a known field after an
    // X- field. Refused: only X- fields, a first line that is no field, binary bytes, and a first
    // line that starts with a blank, as a continuation does.
    const std::pair<std::string, bool> cases[] = {
        {"From: a@b\nTo: c@d\n\nx", true},
        {"From someone Thu Jul 31 2008\nFrom: a\n\n", true},
        {"X-Custom: 1\nReceived: from x\n\n", true},
        {"X-Only: 1\n\nbody", false},
        {"hello world\nFrom: a\n\n", false},
        {"PK\x03\x04", false},
        {" folded: first\n", false},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(rav::LooksLikeMessage(reinterpret_cast<const unsigned char*>(text.data()),
                                        text.size()),
                  want)
            << text;
}

TEST(MimeMessage, RebuildWithoutEditsIsByteIdentical) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(ZELORM_SOURCE_DIR "/net/tests/data/mail"))
        if (entry.path().extension() == ".eml") files.push_back(entry.path());
    for (const char* name : {"clam.mail", "clam.exe.mbox.base64", "clam.exe.mbox.uu"})
        files.push_back(std::string("/usr/share/clamav-testfiles/") + name);
    // At least one .eml besides the three fixed files, so an empty data directory fails rather
    // than passes.
    ASSERT_GE(files.size(), 4u);
    for (const std::string& file : files) {
        std::string message = ravtest::ReadFile(file);
        ASSERT_FALSE(message.empty()) << file;
        rav::MimeParse parse;
        rav::ParseMime(message, 1000, parse);
        EXPECT_FALSE(parse.parts.empty()) << file;
        std::string out;
        ASSERT_TRUE(rav::RebuildMime(message, parse, {}, out));
        EXPECT_EQ(out, message) << file;
        // Replacing every part with its own decoded bytes keeps the text a
        // reader decodes (the encoding may change, the content does not).
        std::vector<rav::MimeEdit> edits;
        for (std::size_t i = 0; i < parse.parts.size(); ++i) {
            const rav::MimePart& p = parse.parts[i];
            // Each edit gives the part index, false to keep the part rather than remove it, the
            // part's own decoded bytes, and an empty name and type; after the rebuild the test
            // expects decoded data and names unchanged.
            edits.push_back({i, false,
                             rav::DecodeBody(std::string_view(message).substr(
                                                 p.bodyStart, p.bodyEnd - p.bodyStart),
                                             p.encoding),
                             "", ""});
        }
        ASSERT_TRUE(rav::RebuildMime(message, parse, edits, out));
        std::vector<Seen> before = Parts(message), after = Parts(out);
        ASSERT_EQ(before.size(), after.size()) << file;
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(before[i].data, after[i].data) << file << " part " << i;
            EXPECT_EQ(before[i].name, after[i].name) << file << " part " << i;
        }
    }
}

// Python's email package reads the rebuilt message: part file names, types
// and payload bytes, one line each; paths are separated by blanks.
std::string PythonParts(const std::string& paths) {
    // The script is wrapped in single quotes for the shell, so only double quotes appear inside
    // it; it prints each leaf's file name, type and decoded payload as a bytes literal.
    return ravtest::RunCommand(
        "python3 -c '\n"
        "import email, email.policy, sys\n"
        "for path in sys.argv[1:]:\n"
        "  m = email.message_from_binary_file(open(path, \"rb\"), policy=email.policy.default)\n"
        "  for p in m.walk():\n"
        "    if p.is_multipart(): continue\n"
        "    print(p.get_filename(), p.get_content_type(), p.get_payload(decode=True))\n"
        "' " + paths);
}

TEST(MimeMessage, ReplacedAndRemovedPartsReadBackInPython) {
    testsupport::TempDir dir;
    // Part 0 is the body text, part 1 is bad.exe and part 2 is gone.zip; the edits below replace
    // part 1 with a notice and remove part 2.
    const std::string message = Crlf(
        "Received: from a by b; Thu, 1 Jan 2026 00:00:00 +0000\n"
        "From: x@example.com\nSubject: test\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"zz\"\n\npreamble stays\n--zz\n"
        "Content-Type: text/plain\n\nbody text\n--zz\n"
        "Content-Type: application/octet-stream; name=\"bad.exe\"\n"
        "Content-Disposition: attachment; filename=\"bad.exe\"\nX-Keep: yes\n"
        "Content-Transfer-Encoding: base64\n\nTVqQAAMAAAAEAAAA\n--zz\n"
        "Content-Type: application/zip; name=\"gone.zip\"\n"
        "Content-Transfer-Encoding: base64\n\nUEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==\n--zz--\nepilogue stays\n");
    rav::MimeParse parse;
    rav::ParseMime(message, 100, parse);
    ASSERT_EQ(parse.parts.size(), 3u);
    std::string out;
    ASSERT_TRUE(rav::RebuildMime(
        message, parse,
        {{1, false, "The attachment was removed.\r\n", "DELETED0.TXT", "text/plain"},
         {2, true, "", "", ""}},
        out));
    // Top headers, preamble, epilogue and the replaced part's other header X-Keep stay; the old
    // names appear nowhere.
    EXPECT_EQ(out.find("Received: from a by b"), 0u);
    EXPECT_NE(out.find("preamble stays"), std::string::npos);
    EXPECT_NE(out.find("epilogue stays"), std::string::npos);
    EXPECT_NE(out.find("X-Keep: yes"), std::string::npos);
    EXPECT_EQ(out.find("gone.zip"), std::string::npos);
    EXPECT_EQ(out.find("bad.exe"), std::string::npos);
    ravtest::WriteFile(dir.Path("out.eml"), out);
    // Python prints bytes with CR and LF escaped, hence the doubled backslashes.
    EXPECT_EQ(PythonParts(dir.Path("out.eml")),
              "None text/plain b'body text'\n"
              "DELETED0.TXT text/plain b'The attachment was removed.\\r\\n'\n");
}

TEST(MimeMessage, RemovingTheOnlyBodyLeavesAnEmptyText) {
    testsupport::TempDir dir;
    std::string message = "From: a\nContent-Type: application/octet-stream\n"
                          "Content-Transfer-Encoding: base64\n\nTVqQAAMAAAAEAAAA\n";
    rav::MimeParse parse;
    rav::ParseMime(message, 100, parse);
    std::string out;
    // Removes the only body of a message that is not multipart; Python then reads a text/plain
    // part with an empty payload, and the top header stays first.
    ASSERT_TRUE(rav::RebuildMime(message, parse, {{0, true, "", "", ""}}, out));
    ravtest::WriteFile(dir.Path("out.eml"), out);
    EXPECT_EQ(PythonParts(dir.Path("out.eml")), "None text/plain b''\n");
    EXPECT_EQ(out.find("From: a\n"), 0u);
}

TEST(MimeMessage, NamesWithQuotesAndNonAsciiAreWrittenSafely) {
    testsupport::TempDir dir;
    std::string message = "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                          "Content-Type: text/plain; name=a.txt\n\nx\n--b--\n";
    rav::MimeParse parse;
    rav::ParseMime(message, 100, parse);
    std::string paths;
    int n = 0;
    // Names with a quote and a backslash, with UTF-8 bytes, and with a line break followed by
    // header-like text.
    for (const std::string& name : {std::string("q\"uo\\te.txt"), std::string("\xC3\xA9t\xC3\xA9.txt"),
                                    std::string("line\r\nBcc: evil.txt")}) {
        std::string out;
        ASSERT_TRUE(rav::RebuildMime(message, parse, {{0, false, "new", name, ""}}, out));
        // The line break must not start a new header line; our parser reads the name back with CR
        // and LF each turned into an underscore, giving "line__Bcc: evil.txt".
        EXPECT_EQ(out.find("\nBcc:"), std::string::npos);
        rav::MimeParse again;
        rav::ParseMime(out, 100, again);
        ASSERT_EQ(again.parts.size(), 1u);
        std::string want = name;
        for (char& c : want)
            if (c == '\r' || c == '\n') c = '_';
        EXPECT_EQ(again.parts[0].name, want);
        std::string path = dir.Path("n" + std::to_string(n++) + ".eml");
        ravtest::WriteFile(path, out);
        paths += " " + path;
    }
    std::string python = PythonParts(paths);
    EXPECT_NE(python.find("q\"uo\\te.txt text/plain b'new'\n"), std::string::npos) << python;
    EXPECT_NE(python.find("\xC3\xA9t\xC3\xA9.txt text/plain b'new'\n"), std::string::npos) << python;
    EXPECT_NE(python.find("line__Bcc: evil.txt text/plain b'new'\n"), std::string::npos) << python;
}

// A header block that ends without a blank line: the new bytes must not
// join its last line, be read as header fields, or run into the next
// delimiter line.
TEST(MimeMessage, ReplacedBodiesStartAfterAnEndedHeaderBlock) {
    struct Unended {
        const char* what;
        std::string message;
        std::size_t part;
        std::string keptHeader;  // must read back as a line of its own
    };
    const std::vector<Unended> cases = {
        {"header runs to the end, no line end", "Subject: x", 0, "Subject: x\r\n"},
        {"header runs to the end", "Subject: x\n", 0, "Subject: x\n"},
        {"a line that is no field starts the body", "Subject: x\nplain text\n", 0,
         "Subject: x\n"},
        {"the blank line is a lone CR at the end", "Subject: x\n\r", 0, "Subject: x\n"},
        {"part header runs into the next delimiter",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nSubject: x\n--b\n\nsecond\n--b--\n", 0,
         "Subject: x\n"},
        {"empty body right before the delimiter",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nSubject: x\n\n--b\n\nsecond\n--b--\n",
         0, "Subject: x\n"},
        {"last delimiter without a line end",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b", 1, "--b"},
    };
    // The replacement looks like a header field followed by text; after the rebuild the part's
    // decoded data must equal it exactly, so none of it was read as a header, and the part count
    // must not change.
    const std::string replacement = "X-Injected: yes\nRAVFUZZ";
    for (const Unended& c : cases) {
        // Each case runs once keeping the name and once renaming the part to new.txt.
        for (bool relabel : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (relabel ? ", renamed" : ""));
            rav::MimeParse parse;
            rav::ParseMime(c.message, 100, parse);
            std::vector<Seen> before = Parts(c.message);
            // The chosen part must exist in the original parse.
            ASSERT_LT(c.part, before.size());
            std::string out;
            ASSERT_TRUE(rav::RebuildMime(c.message, parse,
                                         {{c.part, false, replacement,
                                           relabel ? "new.txt" : "", ""}},
                                         out));
            // The part's header line must survive as a line of its own; where the message ends
            // with no line end, the test expects CRLF added after it.
            EXPECT_NE(out.find(c.keptHeader), std::string::npos) << out;
            std::vector<Seen> after = Parts(out);
            ASSERT_EQ(after.size(), before.size()) << out;
            for (std::size_t i = 0; i < after.size(); ++i)
                EXPECT_EQ(after[i].data, i == c.part ? replacement : before[i].data) << out;
            if (relabel) {
                EXPECT_EQ(after[c.part].name, "new.txt");
            }
        }
    }
}

}  // namespace

namespace {

// Cut and damaged messages: ranges stay inside the message, a rebuild
// without edits gives the bytes back, and every part can be dropped.
TEST(MimeMessage, DamagedMessagesKeepTheirRangesSound) {
    std::vector<std::string> messages;
    // The reader cases in CRLF form, plus two real messages.
    for (const Case& c : ReaderCases()) messages.push_back(Crlf(c.message));
    messages.push_back(ravtest::ReadFile("/usr/share/clamav-testfiles/clam.mail"));
    messages.push_back(ravtest::ReadFile(ZELORM_SOURCE_DIR "/net/tests/data/mail/enmime-nestedmulti.eml"));
    const char damage[] = {'\n', '-', '\r', '"', ';', '=', '\0'};
    for (const std::string& original : messages) {
        // Every third offset gives two variants: the message cut at that offset, and a copy with
        // that byte replaced by damage[at % 7]. Offsets 0, 3, 6 and 9 write "\n", "\"", "\0" and
        // "\r".
        for (std::size_t at = 0; at < original.size(); at += 3) {
            std::string variants[2] = {original.substr(0, at), original};
            variants[1][at] = damage[at % sizeof damage];
            for (const std::string& message : variants) {
                rav::MimeParse parse;
                rav::ParseMime(message, 1000, parse);
                std::vector<rav::MimeEdit> dropAll;
                for (std::size_t i = 0; i < parse.parts.size(); ++i) {
                    const rav::MimePart& p = parse.parts[i];
                    // Ranges run in order from header to body and end inside the message; a
                    // delimiter, when present, starts before the part's header, and the body ends
                    // at or before the next delimiter, with kNoPos marking a delimiter that is
                    // absent.
                    ASSERT_LE(p.headerStart, p.headerEnd);
                    ASSERT_LE(p.headerEnd, p.bodyStart);
                    ASSERT_LE(p.bodyStart, p.bodyEnd);
                    ASSERT_LE(p.bodyEnd, message.size());
                    if (p.delimStart != rav::kNoPos) {
                        ASSERT_LT(p.delimStart, p.headerStart);
                    }
                    if (p.nextDelim != rav::kNoPos) {
                        ASSERT_LE(p.bodyEnd, p.nextDelim);
                    }
                    dropAll.push_back({i, true, "", "", ""});
                }
                std::string out;
                ASSERT_TRUE(rav::RebuildMime(message, parse, {}, out));
                ASSERT_EQ(out, message);
                // Dropping every part at once must still succeed on damaged input.
                ASSERT_TRUE(rav::RebuildMime(message, parse, dropAll, out));
            }
        }
    }
}

}  // namespace
