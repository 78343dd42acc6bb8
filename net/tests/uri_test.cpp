// CVornURI and the request-line vocabulary: request targets of every form
// with their parts, the refusal of malformed targets, the formats a request
// needs, decoded paths, request lines, status lines and the status writer.
#include "net/uri.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/message_catalog.h"

namespace {

// Builds the std::string from the pointer and Length rather than stopping at the first NUL, so a
// NUL byte inside a result would show up in a comparison; it works on a copy and leaves the
// argument untouched.
std::string Text(const CVornString& s) {
    CVornString copy(s);
    return std::string(copy.CStr(), copy.Length());
}

// Passes the explicit size, so test texts that hold a NUL byte, such as the "/a\0b" case below,
// reach Parse whole instead of being cut at the NUL.
CVornString Str(const std::string& s) {
    return CVornString(s.data(), static_cast<int>(s.size()));
}

// One row per target: the text, the default scheme handed to Parse, and every part the getters
// should report. A null pointer means that getter must return false and leave its output holding
// "unset".
struct TargetCase {
    std::string text;
    int defaultScheme;
    int scheme;
    const char* user;  // null: none
    const char* host;  // null: host not set
    int port;
    const char* path;
    const char* query;  // null: none
};

// The rows pin the scheme numbering: "http" and "HTTP" both give 0, so the scheme is matched
// without regard to case; "ftp" gives 1 and "https" gives 2. A relative target keeps the default,
// so "/" with default 3 stays 3. The default port follows the scheme: 80 for 0 and 443 for 2.
// Scheme 3 gets no port, so "relay" reports 0.
TEST(UriTest, ParseSplitsEveryFormOfTarget) {
    const TargetCase cases[] = {
        {"/", 3, 3, nullptr, nullptr, 0, "/", nullptr},
        {"/a?b", 3, 3, nullptr, nullptr, 0, "/a", "b"},
        {"/a?b?c", 3, 3, nullptr, nullptr, 0, "/a", "b?c"},
        {"HTTP://joe@Gate:8080/p?q", 3, 0, "joe", "Gate", 8080, "/p", "q"},
        {"http://gate?x", 3, 0, nullptr, "gate", 80, "/", "x"},
        {"http://gate", 3, 0, nullptr, "gate", 80, "/", nullptr},
        {"https://10.0.0.1/x", 3, 2, nullptr, "10.0.0.1", 443, "/x", nullptr},
        {"ftp://h:2121/f", 3, 1, nullptr, "h", 2121, "/f", nullptr},
        {"//h/x", 0, 0, nullptr, "h", 80, "/x", nullptr},
        {"relay", 3, 3, nullptr, "relay", 0, "/", nullptr},
        {"relay:443", 2, 2, nullptr, "relay", 443, "/", nullptr},
        {"http://h:/x", 3, 0, nullptr, "h", 0, "/x", nullptr},
        {"http://h:65535/", 3, 0, nullptr, "h", 65535, "/", nullptr},
        // Authority decoding turns "+" into a blank.
        {"http://a+b%41", 3, 0, nullptr, "a bA", 80, "/", nullptr},
        // Paths stay encoded; blanks in them are kept (request lines of old
        // clients carry them unencoded).
        {"/a%20b c", 3, 3, nullptr, nullptr, 0, "/a%20b c", nullptr},
        {"*", 3, 3, nullptr, "*", 0, "/", nullptr},
        // An out-of-range default counts as unknown.
        {"/x", 9, 3, nullptr, nullptr, 0, "/x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CVornURI uri;
        ASSERT_TRUE(uri.Parse(Str(c.text), c.defaultScheme));
        EXPECT_EQ(uri.GetScheme(), c.scheme);
        // Starts at "unset" so a getter that fails without writing is told apart from one that
        // writes an empty string.
        CVornString out("unset");
        EXPECT_EQ(uri.GetUserInfo(out), c.user != nullptr);
        EXPECT_EQ(Text(out), c.user ? c.user : "unset");
        CVornHostAddress host;
        ASSERT_EQ(uri.GetHost(host), c.host != nullptr);
        if (c.host) {
            CVornString name;
            host.GetName(name);
            EXPECT_EQ(Text(name), c.host);
            EXPECT_EQ(host.GetPort(), c.port);
        }
        // False asks for the path as it was received, still encoded; the decoding form is covered
        // in DecodedPathsKeepDotSegmentsAndRefuseNul.
        ASSERT_TRUE(uri.GetPath(out, false));
        EXPECT_EQ(Text(out), c.path);
        out.Assign("unset");
        EXPECT_EQ(uri.GetQuery(out), c.query != nullptr);
        EXPECT_EQ(Text(out), c.query ? c.query : "unset");
    }
}

// Each bad target must make Parse return false and also wipe what an earlier successful Parse
// stored.
TEST(UriTest, MalformedTargetsAreRefusedAndLeaveTheUriReset) {
    const std::string cases[] = {
        "http://h:8o/",                // port not a number
        "http://h:70000/",             // port over 16 bits
        "http://h:-1/",                //
        "http://h:080808/",            // more than five digits
        "/a\r\nX-Injected: 1",         // control characters
        std::string("/a\0b", 4),       //
        "/a\x7f",                      //
        "http://h%0d%0aX:%201/",       // control characters once decoded
        "http://ho st/",               // blank in the authority
        "http://:80/",                 // no host name
        "http://joe@/",                //
        "",                            //
        "/" + std::string(8192, 'a'),  // over the bound
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        CVornURI uri;
        // A valid target with host, port, path and query is parsed first. The checks after the
        // failed Parse then show that none of these parts survives.
        ASSERT_TRUE(uri.Parse(CVornString("http://old:81/old?q"), 3));
        EXPECT_FALSE(uri.Parse(Str(text), 3));
        CVornHostAddress host;
        CVornString out;
        EXPECT_FALSE(uri.GetHost(host));
        EXPECT_FALSE(uri.GetPath(out, false));
        EXPECT_FALSE(uri.GetQuery(out));
        EXPECT_FALSE(uri.FormatPathAndQuery(out, false));
        // After a refusal the scheme is 3 again, not the 0 the earlier "http" target set.
        EXPECT_EQ(uri.GetScheme(), 3);
    }
    // The longest target accepted.
    CVornURI uri;
    // With the 8193-character case refused, this pins the bound: a target of exactly 8192
    // characters ("/" plus 8191) is still accepted.
    EXPECT_TRUE(uri.Parse(Str("/" + std::string(8191, 'a')), 3));
}

// Expected output of each formatter for one parsed target. A null pointer means the call must
// return false and leave "unset" in place.
struct FormatCase {
    const char* text;
    int defaultScheme;
    bool recode;
    const char* format;    // null: fails
    const char* absolute;  // null: fails
    const char* pathAndQuery;
    const char* authority;  // null: fails
    const char* host;       // null: fails
};

TEST(UriTest, FormsOfTheTargetForRequests) {
    const FormatCase cases[] = {
        {"http://Host:8003/a%20b?x=1", 3, false, "http://host:8003/a%20b?x=1",
         "http://host:8003/a%20b?x=1", "/a%20b?x=1", "Host:8003", "Host:8003"},
        {"http://Host:80/a%20b?x=1", 3, false, "http://host:80/a%20b?x=1", "http://host/a%20b?x=1",
         "/a%20b?x=1", "Host:80", "Host"},
        {"http://joe@h:8080/", 3, false, "http://joe@h:8080/", "http://joe@h:8080/", "/", "h:8080",
         "h:8080"},
        // Recoding decodes once ("+" kept) and encodes again keeping "/".
        {"http://h/a b%2Fc+d%7e", 3, true, "http://h:80/a%20b/c+d~", "http://h/a%20b/c+d~",
         "/a%20b/c+d~", "h:80", "h"},
        {"https://h/", 3, false, "https://h:443/", "https://h/", "/", "h:443", "h"},
        // No port given and none by default: an empty port.
        {"http://h:/", 3, false, "http://h:/", "http://h:/", "/", "h:", "h"},
        {"relay:443", 2, false, "https://relay:443/", "https://relay/", "/", "relay:443", "relay"},
        {"relay", 3, false, nullptr, nullptr, "/", "relay:", "relay"},
        {"/x?y", 0, false, nullptr, nullptr, "/x?y", nullptr, nullptr},
        {"/", 3, false, nullptr, nullptr, "/", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CVornURI uri;
        ASSERT_TRUE(uri.Parse(CVornString(c.text), c.defaultScheme));
        // The return value must match whether a result is expected. On failure the output must be
        // left exactly as it was.
        auto check = [](bool ok, const CVornString& out, const char* expected) {
            EXPECT_EQ(ok, expected != nullptr);
            EXPECT_EQ(Text(out), expected ? expected : "unset");
        };
        CVornString out("unset");
        check(uri.Format(out, c.recode), out, c.format);
        out.Assign("unset");
        check(uri.FormatAbsolute(out, c.recode), out, c.absolute);
        out.Assign("unset");
        check(uri.FormatPathAndQuery(out, c.recode), out, c.pathAndQuery);
        out.Assign("unset");
        check(uri.FormatAuthority(out), out, c.authority);
        out.Assign("unset");
        check(uri.FormatHost(out), out, c.host);
    }
}

// GetPath with true decodes once and hands back dot segments unresolved. So "/%2e%2E/etc/passwd"
// comes out as "/../etc/passwd", and a decoded NUL makes the call fail.
TEST(UriTest, DecodedPathsKeepDotSegmentsAndRefuseNul) {
    const struct {
        const char* path;
        const char* decoded;  // null: refused
    } cases[] = {
        {"/a%20b+c", "/a b+c"},
        {"/%2e%2E/etc/passwd", "/../etc/passwd"},
        {"/images/..%2fsecret", "/images/../secret"},
        {"/a%252e", "/a%2e"},  // decoded once only
        {"/a%00b", nullptr},
        {"/a%g0", nullptr},  // a malformed escape that decodes to NUL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CVornURI uri;
        ASSERT_TRUE(uri.Parse(CVornString(c.path), 3));
        CVornString out("unset");
        EXPECT_EQ(uri.GetPath(out, true), c.decoded != nullptr);
        EXPECT_EQ(Text(out), c.decoded ? c.decoded : "unset");
    }
}

// Methods are named for 0 through 4 and versions for 0 through 2, with 0 reading "(unknown)" in
// both. Any other index, negative ones included, returns null.
TEST(UriTest, MethodAndVersionNames) {
    EXPECT_STREQ(HTTPMethodName(0), "(unknown)");
    EXPECT_STREQ(HTTPMethodName(4), "CONNECT");
    EXPECT_EQ(HTTPMethodName(5), nullptr);
    EXPECT_EQ(HTTPMethodName(-1), nullptr);
    EXPECT_STREQ(HTTPVersionName(0), "(unknown)");
    EXPECT_STREQ(HTTPVersionName(2), "HTTP/1.1");
    EXPECT_EQ(HTTPVersionName(3), nullptr);
}

// Builds a catalogue with a single entry so that message 641 takes its reason phrase from it.
// Numbers 639 and 633 are not in the file, so they fall back to the standard phrases for 400 and
// 200.
TEST(UriTest, StatusLineCarriesTheCatalogueTextOrTheStandardPhrase) {
    char pattern[] = "/tmp/zelorm-uri-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    std::string dir = pattern;
    std::ofstream(dir + "/messages") << "2 9 1\nEnglish\n m 18:404 Not Found here\n";
    ASSERT_EQ(0, BaseMessageTable().ReadFile((dir + "/messages").c_str(), 2, 9, 1, 641));

    CVornString out;
    // The same out is reused without clearing, so each expected string also shows that
    // WriteStatusLine replaces earlier contents rather than appending.
    WriteStatusLine(1, 641, out);
    EXPECT_EQ(Text(out), "HTTP/1.0 404 Not Found here\r\n");
    WriteStatusLine(2, 641, out);
    EXPECT_EQ(Text(out), "HTTP/1.1 404 Not Found here\r\n");
    // No version a client could not read.
    WriteStatusLine(0, 641, out);
    EXPECT_EQ(Text(out), "HTTP/1.0 404 Not Found here\r\n");
    // Numbers the catalogue lacks.
    WriteStatusLine(1, 639, out);
    EXPECT_EQ(Text(out), "HTTP/1.0 400 Bad Request\r\n");
    WriteStatusLine(1, 633, out);
    EXPECT_EQ(Text(out), "HTTP/1.0 200 OK\r\n");

    // Clears the shared base table and removes the directory, so tests that run later do not see
    // this catalogue.
    BaseMessageTable().Clear();
    std::filesystem::remove_all(dir);
}

// Method numbers seen here: 1 GET, 2 HEAD, 3 POST, 4 CONNECT, 0 any other word. Versions: 1 for
// HTTP/1.0, 2 for HTTP/1.1, 0 for an unreadable minor number.
struct RequestLineCase {
    std::string line;
    bool ok;
    int method;
    int version;
    const char* path;  // the target's path (encoded)
    const char* host;  // null: no host in the target
};

// Method and protocol names are matched without regard to case, and runs of blanks between or
// around the fields are accepted. A minor version of "01" or "1.9" counts as 1.1, while
// "HTTP/2.0", a missing minor number or a tab in the target fails the whole line. An unknown
// method is still accepted, with method 0.
TEST(UriTest, RequestLines) {
    const RequestLineCase cases[] = {
        {"GET / HTTP/1.0", true, 1, 1, "/", nullptr},
        {"HEAD /x?y HTTP/1.1\r\n", true, 2, 2, "/x", nullptr},
        {"get / http/1.0", true, 1, 1, "/", nullptr},
        {"POST /form HTTP/1.01", true, 3, 2, "/form", nullptr},
        {"BREW /pot HTTP/1.1", true, 0, 2, "/pot", nullptr},
        {"GET / HTTP/1.-1", true, 1, 0, "/", nullptr},
        {"GET   /x   HTTP/1.1", true, 1, 2, "/x", nullptr},
        {"GET /a b.html HTTP/1.0", true, 1, 1, "/a b.html", nullptr},
        {"GET http://Gate:8080/p HTTP/1.0", true, 1, 1, "/p", "Gate"},
        {"CONNECT relay:443 HTTP/1.0", true, 4, 1, "/", "relay"},
        {"GET / HTTP/2.0", false, 0, 0, nullptr, nullptr},
        {"GET / FTP/1.0", false, 0, 0, nullptr, nullptr},
        {"GET / HTTP/1", false, 0, 0, nullptr, nullptr},
        {"GET /", false, 0, 0, nullptr, nullptr},
        {"GET", false, 0, 0, nullptr, nullptr},
        {"", false, 0, 0, nullptr, nullptr},
        {"GET / HTTP/1.0 ", true, 1, 1, "/", nullptr},
        {"  GET / HTTP/1.0", true, 1, 1, "/", nullptr},
        {"GET / HTTP/1.1.9", true, 1, 2, "/", nullptr},
        {"GET / HTTP/.1", false, 0, 0, nullptr, nullptr},
        {"GET /a\tb HTTP/1.0", false, 0, 0, nullptr, nullptr},
        {"GET http://h:99999/ HTTP/1.0", false, 0, 0, nullptr, nullptr},
        {"GET /" + std::string(8200, 'a') + " HTTP/1.0", false, 0, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        int method = -1, version = -1;
        CVornURI uri;
        ASSERT_EQ(ParseRequestLine(Str(c.line), method, uri, version), c.ok);
        // Outputs are checked only for accepted lines; what a refused line leaves in method and
        // uri is not pinned.
        if (!c.ok)
            continue;
        EXPECT_EQ(method, c.method);
        EXPECT_EQ(version, c.version);
        CVornString path;
        ASSERT_TRUE(uri.GetPath(path, false));
        EXPECT_EQ(Text(path), c.path);
        CVornHostAddress host;
        EXPECT_EQ(uri.GetHost(host), c.host != nullptr);
    }
    // CONNECT targets default to the https scheme and its port.
    int method = 0, version = 0;
    CVornURI uri;
    ASSERT_TRUE(ParseRequestLine(CVornString("CONNECT relay HTTP/1.0"), method, uri, version));
    EXPECT_EQ(uri.GetScheme(), 2);
    CVornString authority;
    ASSERT_TRUE(uri.FormatAuthority(authority));
    EXPECT_EQ(Text(authority), "relay:443");
}

// Runs of blanks between the fields are skipped, but inside the reason they are kept ("Not
// Found"), and the trailing CRLF is removed from the reason. On failure all three outputs stay
// empty.
TEST(UriTest, StatusLines) {
    const struct {
        const char* line;
        bool ok;
        const char* version;
        const char* code;
        const char* reason;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n", true, "HTTP/1.0", "200", "OK"},
        {"HTTP/1.1 404 Not  Found\r\n", true, "HTTP/1.1", "404", "Not  Found"},
        {"HTTP/1.1   302   Found", true, "HTTP/1.1", "302", "Found"},
        {"HTTP/1.0 204\r\n", true, "HTTP/1.0", "204\r\n", ""},
        {"<html>\r\n", false, "", "", ""},
        {"HTTP/1.0 \r\n", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CVornString version, code, reason;
        ASSERT_EQ(ParseHTTPStatusLine(CVornString(c.line), version, code, reason), c.ok);
        EXPECT_EQ(Text(version), c.version);
        EXPECT_EQ(Text(code), c.code);
        EXPECT_EQ(Text(reason), c.reason);
    }
}

}  // namespace
