/*
 * Tests how CVornMailAddress parses address text. Each case calls Set, then reads back the route,
 * canonical and header forms through Get and checks HasNoBang and IsLocalDomain. Refused texts are
 * checked for which forms they leave behind. Host and reverse lookups are swapped for the test
 * functions below and removed again at the end of the test that sets them. Default and local
 * domains live in process-wide strings under g_MailDomainLock. Set empties those strings whenever
 * the configured load time differs from the one last recorded, so a test that sets them first
 * needs one parse to record the load time.
 */
#include "net/mail_address.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core/code_page.h"
#include "core/host_address.h"

namespace {

// Turns a null Get result into "(null)", so expectations compare std::string values and never
// build a string from a null pointer; an object with no address gives "(null)".
std::string Form(CVornMailAddress& a, int form) {
    const char* text = a.Get(form);
    return text ? text : "(null)";
}

// The process-wide domain strings, set for one test and emptied after it.
class MailDomains : public ::testing::Test {
protected:
    void SetUp() override {
        // One parse settles the load time, so the strings set below survive.
        CVornMailAddress a;
        a.Set("x");
    }
    // Empties both strings so later tests in the process parse with no default and no local
    // domain.
    void TearDown() override { Set("", ""); }
    // Writes both strings under the same lock the parser takes, so a reader never sees one string
    // updated without the other.
    static void Set(const char* defaultDomain, const char* localDomains) {
        CVornLockGuard guard(g_MailDomainLock);
        g_MailDefaultDomain.Assign(defaultDomain);
        g_MailLocalDomains.Assign(localDomains);
    }
};

TEST(MailAddress, BuildsRouteCanonicalAndHeaderForms) {
    struct Case {
        const char* text;
        const char* route;
        const char* canonical;
        const char* header;
    } cases[] = {
        {"joe", "joe", "joe", "joe"},
        {"joe@example.com", "example.com!joe", "joe@example.com", "joe@example.com"},
        {"Joe Smith <joe@example.com>", "example.com!joe", "joe@example.com",
         "Joe Smith <joe@example.com>"},
        {"\"Smith, Joe\" <joe@example.com> (work)", "example.com!joe", "joe@example.com",
         "\"Smith, Joe\" <joe@example.com> (work)"},
        {"joe@example.com (Joe)", "example.com!joe", "joe@example.com", "joe@example.com"},
        {"  joe @ example.com  ", "example.com!joe", "joe@example.com", "  joe@example.com  "},
        {"Joe\t<joe@example.com>", "example.com!joe", "joe@example.com", "Joe\t<joe@example.com>"},
        {"joe%inner.org@example.com", "example.com!inner.org!joe", "joe%inner.org@example.com",
         "joe%inner.org@example.com"},
        {"inner.org!joe", "inner.org!joe", "joe@inner.org", "joe@inner.org"},
        {"<@a.org,@b.org:joe@c.org>", "a.org,@b.org!c.org!joe", "joe%c.org@a.org,@b.org",
         "<joe%c.org@a.org,@b.org>"},
        {"\"joe smith\"@example.com", "example.com!\"joe smith\"", "\"joe smith\"@example.com",
         "\"joe smith\"@example.com"},
        // Inside quotes the backslash stays and its '@' is no separator.
        {"\"a\\@b\"@example.com", "example.com!\"a\\@b\"", "\"a\\@b\"@example.com",
         "\"a\\@b\"@example.com"},
        // Outside quotes it goes with the comments, so both '@' split.
        {"joe\\@hub@example.com", "example.com!hub!joe", "joe%hub@example.com",
         "joe%hub@example.com"},
        {"joe@[192.0.2.1]", "[192.0.2.1]!joe", "joe@[192.0.2.1]", "joe@[192.0.2.1]"},
        {"Undisclosed recipients: ;", "", "", "Undisclosed recipients: ;"},
        {"Team: joe@example.com;", "example.com!joe", "joe@example.com", "Team: joe@example.com;"},
        {"joe@example.com\r\n", "example.com!joe", "joe@example.com", "joe@example.com"},
    };
    // One object is reused for every case, so each Set must replace all forms left by the case
    // before it.
    CVornMailAddress a;
    for (const Case& c : cases) {
        ASSERT_EQ(a.Set(c.text), 0) << c.text;
        EXPECT_EQ(Form(a, CVornMailAddress::kFormRoute), c.route) << c.text;
        EXPECT_EQ(Form(a, CVornMailAddress::kFormCanonical), c.canonical) << c.text;
        EXPECT_EQ(Form(a, CVornMailAddress::kFormHeader), c.header) << c.text;
        // HasNoBang is expected to be 1 exactly when the route has no '!', so "joe" and the empty
        // route of a group with no members give 1, and "example.com!joe" gives 0.
        EXPECT_EQ(a.HasNoBang(), strchr(c.route, '!') ? 0 : 1) << c.text;
    }
    a.Set("joe@example.com\r\n");
    EXPECT_EQ(Form(a, 0), "joe@example.com");  // the source, without its line end
    // A form number outside the named ones, 99 here, reads back the same text as form 0.
    EXPECT_EQ(Form(a, 99), "joe@example.com");
}

TEST(MailAddress, NullTextClearsAndEmptyObjectHasNoForms) {
    CVornMailAddress a;
    EXPECT_EQ(a.Get(CVornMailAddress::kFormCanonical), nullptr);
    EXPECT_EQ(a.HasNoBang(), 1);
    ASSERT_EQ(a.Set("joe@example.com"), 0);
    EXPECT_EQ(a.Set(nullptr), 0);
    // After Set(nullptr), each of the forms 0, 2, 3 and 4 reads back null, as on a new object.
    for (int form : {0, 2, 3, 4}) EXPECT_EQ(a.Get(form), nullptr);
}

TEST(MailAddress, RefusesBadAddresses) {
    // 4095 bytes is one less than the 4096 that the next test shows refused before parsing, so
    // this text reaches the parse and fails there.
    std::string longText(4095, 'a');
    const char* bad[] = {
        "",       "\r\n",    "joe@",   "joe%", "example.com!",
        "@a.org", "@a.org:", "<joe@>", "j@x@", longText.c_str(),
    };
    CVornMailAddress a;
    for (const char* text : bad) {
        // A good address is restored before each bad one, so the null forms prove that the failed
        // Set itself cleared them.
        ASSERT_EQ(a.Set("keep@example.com"), 0);
        EXPECT_EQ(a.Set(text), 1) << text;
        // A parse that fails leaves no forms behind.
        for (int form : {0, 2, 3, 4}) EXPECT_EQ(a.Get(form), nullptr) << text;
    }
}

TEST(MailAddress, RefusesInjectionAndOversizeBeforeDroppingThePreviousAddress) {
    std::string tooLong(4096, 'a');
    std::string muchTooLong(100000, 'a');
    // Line ends, control bytes, DEL and texts of 4096 bytes or more are refused up front, so the
    // earlier address must still read back afterwards.
    const std::string refused[] = {
        "joe@example.com\r\nRCPT TO:<x@y.org>",
        "joe\r@example.com",
        "joe\n@example.com",
        "joe@example.com\x01",
        "Joe\x1B <joe@example.com>",
        "joe@exam\x7Fple.com",
        "joe@example.com\x1F\r\n",
        tooLong,
        muchTooLong,
    };
    CVornMailAddress a;
    ASSERT_EQ(a.Set("keep@example.com"), 0);
    for (const std::string& text : refused) {
        EXPECT_EQ(a.Set(text.c_str()), 1) << text.substr(0, 40);
        EXPECT_EQ(Form(a, CVornMailAddress::kFormCanonical), "keep@example.com");
    }
}

TEST(MailAddress, RefusesMultibyteCharactersOfTheCodePage) {
    // The code page is process-wide state. Its type is saved here and restored at the end so that
    // later tests parse with the earlier one.
    const int saved = g_CodePage.GetType();
    g_CodePage.SetType(2);  // Shift-JIS: 0x82 leads a double-byte character
    CVornMailAddress a;
    ASSERT_EQ(a.Set("keep@example.com"), 0);
    // The lead byte starts a double-byte character, which the parser refuses. The earlier address
    // stays, as it does for the control bytes above.
    EXPECT_EQ(a.Set("\x82\xA0@example.com"), 1);
    EXPECT_EQ(Form(a, CVornMailAddress::kFormCanonical), "keep@example.com");
    g_CodePage.SetType(saved);
}

// Answers only for "mailhost" and appends a single address. The address is built from bytes so
// that its memory order is 10, 0, 0, 5 on any byte order.
bool TestLookup(const CVornString& name, CVornHostAddressList& out) {
    if (!name.Equals("mailhost", 2))
        return false;
    unsigned char bytes[4] = {10, 0, 0, 5};
    uint32_t address;
    memcpy(&address, bytes, 4);
    AppendAddressEntry(out, CVornHostAddressEntry(address));
    return true;
}

// Counts TestReverse calls, so a test can show that address literals are never sent to the reverse
// lookup.
int g_ReverseAsked = 0;

bool TestReverse(const CVornHostAddressEntry& entry, CVornString& out) {
    ++g_ReverseAsked;
    unsigned char bytes[4];
    uint32_t address = entry.GetAddress();
    memcpy(bytes, &address, 4);
    if (bytes[0] != 10)
        return false;
    out.Assign("mailhost.example.com");
    return true;
}

TEST(MailAddress, QualifiesADomainWithoutDotThroughTheHostLookup) {
    SetHostLookup(TestLookup);
    SetReverseLookup(TestReverse);
    CVornMailAddress a;
    EXPECT_EQ(a.Set("joe@mailhost"), 0);
    EXPECT_EQ(Form(a, CVornMailAddress::kFormCanonical), "joe@mailhost.example.com");
    EXPECT_EQ(Form(a, CVornMailAddress::kFormRoute), "mailhost!joe");  // as written
    // A failed lookup is no error: the domain stays as written.
    EXPECT_EQ(a.Set("joe@nohost"), 0);
    EXPECT_EQ(Form(a, CVornMailAddress::kFormCanonical), "joe@nohost");
    // An address literal is local when it is one of this host's own
    // addresses, whatever its PTR name; no reverse lookup is made (a silent
    // name server made each such RCPT wait for its time-out).
    {
        CVornLockGuard guard(g_MailDomainLock);
        g_MailLocalDomains.Assign("mailhost.example.com");
    }
    // Reset after the qualifying Set above, which did call TestReverse, so the final check counts
    // only the literal cases.
    g_ReverseAsked = 0;
    // Not local even though its reverse name would be in the local list; the loopback literal
    // counts as local with or without brackets.
    EXPECT_EQ(a.IsLocalDomain("[10.1.2.3]"), 0);
    EXPECT_EQ(a.IsLocalDomain("[127.0.0.1]"), 1);
    EXPECT_EQ(a.IsLocalDomain("127.0.0.1"), 1);
    EXPECT_EQ(a.Set("joe@[10.1.2.3]"), 0);
    // The remote literal stays a route hop, while the loopback one is dropped as local, which
    // leaves no '!'.
    EXPECT_EQ(a.HasNoBang(), 0);
    EXPECT_EQ(a.Set("joe@[127.0.0.1]"), 0);
    EXPECT_EQ(a.HasNoBang(), 1);
    EXPECT_EQ(g_ReverseAsked, 0);
    {
        CVornLockGuard guard(g_MailDomainLock);
        g_MailLocalDomains.Assign("");
    }
    // The hooks are removed so later tests use the normal lookups.
    SetHostLookup(nullptr);
    SetReverseLookup(nullptr);
}

TEST_F(MailDomains, LocalDomainsAreWholeEntriesAfterNormalising) {
    // The two local domains are separated by the 0x1C byte.
    Set("",
        "mail.local\x1C"
        "example.net");
    CVornMailAddress a;
    struct Case {
        const char* domain;
        int local;
    } cases[] = {
        {"example.net", 1}, {"Example.NET..", 1}, {"[mail.local]", 1}, {"", 1},
        {"[]", 1},          {nullptr, 1},         {"ample.net", 0},    {"example.ne", 0},
        {"mail", 0},        {"other.org", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(a.IsLocalDomain(c.domain), c.local) << (c.domain ? c.domain : "(null)");
}

TEST_F(MailDomains, LocalHopsAreDroppedAndTheDefaultDomainQualifies) {
    Set("corp.example", "example.net");
    CVornMailAddress a;
    struct Case {
        const char* text;
        const char* route;
        const char* canonical;
    } cases[] = {
        {"joe", "joe", "joe@corp.example"},
        {"joe@example.net", "joe", "joe@corp.example"},
        {"joe@CORP.example", "joe", "joe@corp.example"},
        {"joe%far.org@example.net", "far.org!joe", "joe%far.org@corp.example"},
        {"joe%example.net@far.org", "far.org!example.net!joe", "joe%example.net@far.org"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(a.Set(c.text), 0) << c.text;
        EXPECT_EQ(Form(a, CVornMailAddress::kFormRoute), c.route) << c.text;
        EXPECT_EQ(Form(a, CVornMailAddress::kFormCanonical), c.canonical) << c.text;
    }
    EXPECT_EQ(a.Set("joe@example.net"), 0);
    EXPECT_EQ(a.HasNoBang(), 1);
}

TEST_F(MailDomains, TheInstalledLoadTimeDecidesWhenTheDomainsGo) {
    // A static variable needs no capture, so the lambda can be passed as the load-time source.
    static time_t loadTime = 0;
    SetMailLoadTimeSource([] { return loadTime; });
    loadTime = 500;
    CVornMailAddress a;
    // This parse records load time 500 before the domains are set, so they survive the next Set.
    ASSERT_EQ(a.Set("joe"), 0);
    Set("corp.example", "example.net");
    ASSERT_EQ(a.Set("joe"), 0);  // same load time: the domains stay
    {
        CVornLockGuard guard(g_MailDomainLock);
        EXPECT_EQ(g_MailDomainLoadTime, 500);
        EXPECT_FALSE(g_MailLocalDomains.IsEmpty());
    }
    // A changed load time empties the domains on the next parse and records 501.
    loadTime = 501;
    ASSERT_EQ(a.Set("joe"), 0);
    // The source is reset before the checks so that later tests go back to the normal load time.
    SetMailLoadTimeSource(nullptr);
    CVornLockGuard guard(g_MailDomainLock);
    EXPECT_EQ(g_MailDomainLoadTime, 501);
    EXPECT_TRUE(g_MailLocalDomains.IsEmpty());
}

TEST_F(MailDomains, ANewConfigurationLoadEmptiesTheDomains) {
    Set("corp.example", "example.net");
    {
        CVornLockGuard guard(g_MailDomainLock);
        // A recorded load time that differs from the current one makes the next Set empty both
        // strings, so "joe" stays unqualified.
        g_MailDomainLoadTime = 12345;  // as if the store had loaded since
    }
    CVornMailAddress a;
    ASSERT_EQ(a.Set("joe"), 0);
    EXPECT_EQ(Form(a, CVornMailAddress::kFormCanonical), "joe");
    CVornLockGuard guard(g_MailDomainLock);
    EXPECT_TRUE(g_MailDefaultDomain.IsEmpty());
    EXPECT_TRUE(g_MailLocalDomains.IsEmpty());
    EXPECT_NE(g_MailDomainLoadTime, 12345);
}

}  // namespace
