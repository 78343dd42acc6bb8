/*
 * Tests the password helpers of config/users: salts and DES crypt(3) hashes, the choice between
 * virtual and system users, the hash check and change for virtual users, and the calls into the
 * machine's account services. The fixture fixes the pseudo-random seed, so NextSalts can foretell
 * MakeSalt's salts by drawing them ahead and then calling ResetPseudoRandom. Tests set CVornUser
 * attributes through SetBaseAttribute and read them back as std::string through Str and Attribute.
 * The account tests compare against this machine's real accounts, fetched from the platform at run
 * time.
 */
#include "config/users.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config_object.h"
#include "core/code_page.h"
#include "core/compare_no_case.h"
#include "core/debug_log.h"
#include "core/pseudo_random.h"
#include "core/tests/support/vorn_helpers.h"
#include "core/vorn_buffer.h"
#include "platform/accounts.h"
#include "platform/clock.h"

namespace {

// "quendrial" with salt "ab", from the C library's crypt(3).
constexpr const char* kHash = "aboU3q/QE1.tE";

// Copies Length bytes rather than stopping at the first NUL, so an embedded zero byte still takes
// part in comparisons.
std::string Str(CVornString& s) {
    return std::string(s.CStr(), static_cast<size_t>(s.Length()));
}

// Returns the marker "(absent)" for an unset attribute, so a test can tell it apart from an
// attribute set to the empty string.
std::string Attribute(CVornUser& user, const char* name) {
    CVornString value;
    return user.GetBaseAttribute(name, value) ? Str(value) : "(absent)";
}

// ASSERT_TRUE in a void helper returns only from the helper; the failure is still recorded against
// the test.
void Set(CVornUser& user, const char* name, const char* value) {
    ASSERT_TRUE(user.SetBaseAttribute(name, CVornString(value)));
}

// True for a non-NUL byte that appears in kSaltAlphabet.
bool InAlphabet(char c) {
    return c != '\0' && std::string(kSaltAlphabet).find(c) != std::string::npos;
}

class UsersTest : public ::testing::Test {
protected:
    // The same draws in every run, from a fixed time.
    testsupport::SeededRandom m_Random{1000000000};

    // The salt MakeSalt will draw next, without disturbing the sequence.
    static std::string NextSalts(int n) {
        std::string salts;
        // Draws 2*n values in the same order as MakeSalt's two calls, so characters 0-1 form the
        // next salt and characters 2-3 the one after it.
        for (int i = 0; i < 2 * n; ++i) salts += kSaltAlphabet[PseudoRandom() % kSaltAlphabetSize];
        // Rewinds the generator so the code under test replays these draws. Without it, the
        // expected salts would already have been used up.
        ResetPseudoRandom();
        return salts;
    }

    // Each test gets a new fixture, so attributes set on m_User never carry over between tests.
    CVornUser m_User;
};

// ---- Salts and hashes

TEST_F(UsersTest, GetSaltTakesTheFirstTwoBytesOfLongEnoughHashes) {
    // Hashes of two or more bytes give their first two bytes as the salt. Shorter ones return
    // before Assign, so the salt keeps "kept".
    struct {
        const char* hash;
        const char* salt;
    } cases[] = {{kHash, "ab"}, {"xy", "xy"}, {"x", "kept"}, {"", "kept"}};
    for (const auto& c : cases) {
        CVornString salt("kept");
        GetSalt(CVornString(c.hash), salt);
        EXPECT_EQ(c.salt, Str(salt)) << c.hash;
    }
}

// After NextSalts(1), the first MakeSalt must match the foretold salt. Then 2000 more salts (4000
// characters) must each be two alphabet characters and, together, cover the whole alphabet.
TEST_F(UsersTest, MakeSaltDrawsTwoAlphabetCharactersFirstDrawnFirst) {
    const std::string expected = NextSalts(1);
    CVornString salt;
    MakeSalt(salt);
    EXPECT_EQ(expected, Str(salt));

    std::string seen;
    for (int i = 0; i < 2000; ++i) {
        MakeSalt(salt);
        ASSERT_EQ(2, salt.Length());
        for (char c : Str(salt)) {
            ASSERT_TRUE(InAlphabet(c)) << c;
            if (seen.find(c) == std::string::npos)
                seen += c;
        }
    }
    // With the fixed seed this is deterministic: every alphabet character turns up at least once
    // in the 4000 draws.
    EXPECT_EQ(static_cast<size_t>(kSaltAlphabetSize), seen.size());
}

TEST_F(UsersTest, CryptPasswordGivesCryptHashesOrAClearFailure) {
    CVornString out;
    ASSERT_TRUE(CryptPassword("quendrial", "ab", out));
    EXPECT_EQ(kHash, Str(out));
    // The salt of OpenSSL's null results: missing bytes count as 'A'.
    ASSERT_TRUE(CryptPassword("x", "", out));
    CVornString padded;
    ASSERT_TRUE(CryptPassword("x", "AA", padded));
    EXPECT_EQ(Str(padded), Str(out));
    // A salt byte outside ASCII (0xE9) makes DesCrypt fail; CryptPassword then clears out and
    // returns false.
    EXPECT_FALSE(CryptPassword("x", "\xe9z", out));
    EXPECT_EQ(0, out.Length());
}

// ---- Kinds of user

TEST_F(UsersTest, OnlyAPositiveVirtualAcctMakesAVirtualUser) {
    // Only a value that reads as a positive integer makes the user virtual; a null value leaves
    // VirtualAcct unset.
    struct {
        const char* value;
        bool isVirtual;
    } cases[] = {{"1", true},    {"7", true}, {"0", false},    {"-1", false},
                 {"yes", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        CVornUser user;
        Set(user, "RealAcct", "dom\\someone");
        if (c.value)
            Set(user, "VirtualAcct", c.value);
        EXPECT_EQ(c.isVirtual, user.IsVirtual()) << (c.value ? c.value : "(absent)");
        CVornString account("before");
        // A virtual user makes GetRealAccount return false before out is cleared, so "before"
        // survives; other users get RealAcct.
        EXPECT_EQ(!c.isVirtual, user.GetRealAccount(account));
        EXPECT_EQ(c.isVirtual ? "before" : "dom\\someone", Str(account));
    }
}

// A user without VirtualAcct above 0 and without RealAcct is refused by both calls, even though a
// matching hash is stored. GetRealAccount clears the output before finding nothing, so "before"
// becomes "".
TEST_F(UsersTest, UserWithoutVirtualAccountOrRealAccountIsAlwaysRefused) {
    for (const char* virtualAcct : {"0", "not-a-number"}) {
        CVornUser user;
        Set(user, "VirtualAcct", virtualAcct);
        Set(user, "Password", kHash);  // ignored: the user is not virtual
        EXPECT_EQ(1, user.ValidatePassword("quendrial"));
        CVornString message("m");
        EXPECT_EQ(1, user.ChangePassword("quendrial", "new", message));
        EXPECT_EQ(kHash, Attribute(user, "Password"));
        CVornString account("before");
        EXPECT_FALSE(user.GetRealAccount(account));
        EXPECT_EQ("", Str(account));
    }
}

// ---- Virtual accounts

TEST_F(UsersTest, VirtualUserIsCheckedAgainstTheStoredHash) {
    // A result of 0 means the password was accepted. The comparison is exact in length and case,
    // and a stored salt with a non-ASCII byte can never produce a matching hash.
    struct {
        const char* stored;
        const char* password;
        int result;
    } cases[] = {
        {kHash, "quendrial", 0},
        {kHash, "quendriaXYZ", 0},  // only the first 8 characters count
        {kHash, "quendri", 1},
        {kHash, "QUENDRIAL", 1},
        {kHash, "", 1},
        {kHash, nullptr, 1},
        {"aboU3q/QE1.t", "quendrial", 1},    // shorter than a crypt hash
        {"aboU3q/QE1.tEx", "quendrial", 1},  // longer
        {"AboU3q/QE1.tE", "quendrial", 1},   // case matters
        {"\xe9"
         "boU3q/QE1.tE",
         "quendrial", 1},  // salt no crypt(3) makes
        {"a", "quendrial", 1},
        {"", "anything", 0},  // no hash set: any password
    };
    // A fresh user per case keeps one case's hash out of the next.
    for (const auto& c : cases) {
        CVornUser user;
        Set(user, "VirtualAcct", "1");
        Set(user, "Password", c.stored);
        EXPECT_EQ(c.result, user.ValidatePassword(c.password))
            << c.stored << " / " << (c.password ? c.password : "(null)");
    }
    // A hash that was never set takes any password, just like an empty one, because
    // GetBaseAttribute fails and ValidatePassword returns 0.
    CVornUser noHash;
    Set(noHash, "VirtualAcct", "1");
    EXPECT_EQ(0, noHash.ValidatePassword("anything"));
}

TEST_F(UsersTest, CheckLogsItsOutcomeButNeitherHashNorPassword) {
    Set(m_User, "VirtualAcct", "1");
    Set(m_User, "Password", kHash);
    // Captures text logged at level 7, the same level ValidatePassword uses for its outcome line.
    CVornLogSink sink(7);
    EXPECT_EQ(1, m_User.ValidatePassword("wrongpass"));
    CVornBuffer buffer;
    sink.TakeText(buffer);
    // Reads every buffered byte, so the searches below cover the whole captured log.
    std::string text(static_cast<size_t>(buffer.Available()), '\0');
    buffer.Read(text.data(), static_cast<int>(text.size()));
    CVornString wrong;
    // The hash of the wrong guess under the stored salt "ab"; the log must contain neither it nor
    // the stored hash.
    ASSERT_TRUE(CryptPassword("wrongpass", "ab", wrong));
    // The two spaces match the Format string exactly.
    EXPECT_NE(std::string::npos, text.find("ValidatePassword  result=1")) << text;
    EXPECT_EQ(std::string::npos, text.find(Str(wrong))) << text;
    EXPECT_EQ(std::string::npos, text.find(kHash)) << text;
    EXPECT_EQ(std::string::npos, text.find("wrongpass"));
}

// A wrong old password returns 1 and leaves the stored hash untouched; this draws no salt, because
// the check fails before MakeSalt.
TEST_F(UsersTest, VirtualPasswordChangeNeedsTheOldPasswordAndDrawsAFreshSalt) {
    Set(m_User, "VirtualAcct", "1");
    Set(m_User, "Password", kHash);
    CVornString message;

    EXPECT_EQ(1, m_User.ChangePassword("wrong", "newpass1", message));
    EXPECT_EQ(kHash, Attribute(m_User, "Password"));

    const std::string salts = NextSalts(2);
    // The two foretold salts must differ, or the check that the two resulting hashes differ would
    // prove nothing.
    ASSERT_NE(salts.substr(0, 2), salts.substr(2, 2));
    EXPECT_EQ(0, m_User.ChangePassword("quendrial", "newpass1", message));
    const std::string first = Attribute(m_User, "Password");
    // A crypt(3) DES hash is 13 characters: the 2-character salt followed by 11 encoded ones.
    EXPECT_EQ(13u, first.size());
    EXPECT_EQ(salts.substr(0, 2), first.substr(0, 2));
    EXPECT_EQ(0, m_User.ValidatePassword("newpass1"));
    EXPECT_EQ(1, m_User.ValidatePassword("quendrial"));

    // No old password (the administrator's set): no check, a new salt again.
    EXPECT_EQ(0, m_User.ChangePassword(nullptr, "newpass1", message));
    // The second change draws the second foretold salt, so the hash changes even though the
    // password is the same.
    const std::string second = Attribute(m_User, "Password");
    EXPECT_EQ(salts.substr(2, 2), second.substr(0, 2));
    EXPECT_NE(first, second);
    EXPECT_EQ(0, m_User.ValidatePassword("newpass1"));
    // A virtual change never writes message; only the system-account path fills it.
    EXPECT_EQ("", Str(message));
}

// Without a stored hash the old password is not checked. After the change "anything" fails,
// because a hash now exists.
TEST_F(UsersTest, VirtualUserWithoutHashChangesWithAnyOldPassword) {
    Set(m_User, "VirtualAcct", "1");
    CVornString message;
    EXPECT_EQ(0, m_User.ChangePassword("anything", "fresh", message));
    EXPECT_EQ(0, m_User.ValidatePassword("fresh"));
    EXPECT_EQ(1, m_User.ValidatePassword("anything"));
    // A null new password is refused and changes nothing.
    const std::string stored = Attribute(m_User, "Password");
    // A null new password returns 1 before the lock is taken, so the stored value stays as it was.
    EXPECT_EQ(1, m_User.ChangePassword(nullptr, nullptr, message));
    EXPECT_EQ(stored, Attribute(m_User, "Password"));
}

// ---- System accounts

TEST_F(UsersTest, SplitAccountAtTheFirstSingleByteBackslash) {
    // The account is split at the first backslash only ("a\\b\\c" keeps "b\\c" as the user).
    // Without a backslash the call returns false, the domain is empty and the whole text becomes
    // the user. A null account is treated as empty.
    struct {
        const char* account;
        const char* domain;
        const char* user;
        bool split;
    } cases[] = {
        {"dom\\user", "dom", "user", true},
        {"user", "", "user", false},
        {"\\user", "", "user", true},
        {"a\\b\\c", "a", "b\\c", true},
        {"", "", "", false},
        {nullptr, "", "", false},
    };
    for (const auto& c : cases) {
        CVornString domain("x"), user("x");
        EXPECT_EQ(c.split, SplitAccount(c.account, domain, user));
        EXPECT_EQ(c.domain, Str(domain));
        EXPECT_EQ(c.user, Str(user));
    }

    // Shift-JIS: 0x95 0x5C is one character whose second byte is no separator.
    const CVornCodePage saved = g_CodePage;
    g_CodePage.SetType(2);
    CVornString domain, user;
    EXPECT_TRUE(
        SplitAccount("\x95\x5C"
                     "d\\u",
                     domain, user));
    g_CodePage = saved;
    EXPECT_EQ(
        "\x95\x5C"
        "d",
        Str(domain));
    EXPECT_EQ("u", Str(user));
}

// VirtualAcct "0" sends every call to the system-account path.
TEST_F(UsersTest, SystemAccountUserGoesToTheAccountServices) {
    Set(m_User, "VirtualAcct", "0");
    CVornString message("stale");

    // A domain that is not this machine is refused at once.
    Set(m_User, "RealAcct", "OTHER-DOMAIN\\root");
    EXPECT_EQ(1, m_User.ValidatePassword("x"));

    // An account that does not exist: PAM refuses, without waiting for input.
    Set(m_User, "RealAcct", ".\\zelorm-no-such-user-7q");
    EXPECT_EQ(1, m_User.ValidatePassword("x"));

    // A change goes to the system too: refused there, and the message
    // says why; nothing is stored on the user.
    EXPECT_EQ(1, m_User.ChangePassword("old", "new", message));
    EXPECT_NE("", Str(message));
    // The system path never stores a Password attribute on the user.
    EXPECT_EQ("(absent)", Attribute(m_User, "Password"));
}

// TooLong compares strnlen against kMaxAccountTextLength with >=. A text exactly that long is
// refused, while limit, one character shorter, passes the length check. A null account is refused
// too.
TEST_F(UsersTest, OverlongAccountTextsAreRefused) {
    const std::string longText(kMaxAccountTextLength, 'a');
    const std::string limit(kMaxAccountTextLength - 1, 'a');
    CVornString message("stale");
    EXPECT_EQ(1, WindowsLogon(longText.c_str(), "pw"));
    EXPECT_EQ(1, WindowsLogon("OTHER\\root", longText.c_str()));
    EXPECT_EQ(1, WindowsLogon(nullptr, "pw"));
    // The account passes and a null old password is allowed, but the overlong new one is refused.
    // Message was cleared first, so "stale" ends up empty.
    EXPECT_EQ(1, WindowsChangePassword(limit.c_str(), nullptr, longText.c_str(), message));
    EXPECT_EQ("", Str(message));

    CVornString name("unchanged");
    // The user part alone is at the limit, so the whole account is too long and the name keeps its
    // old value.
    GetAccountFullName(("." + std::string("\\") + std::string(kMaxAccountTextLength, 'r')).c_str(),
                       name);
    EXPECT_EQ("unchanged", Str(name));
}

// The expected name comes straight from the platform. A bare "root" resolves the same way as
// ".\\root", because a text without a backslash is given the domain ".".
TEST_F(UsersTest, FullNameOfAnAccountOrUnchangedOnFailure) {
    std::string expected;
    ASSERT_TRUE(platform::AccountFullName(".", "root", expected));
    for (const char* account : {"root", ".\\root"}) {
        CVornString name("unchanged");
        GetAccountFullName(account, name);
        EXPECT_EQ(expected, Str(name)) << account;
    }
    // "\\" splits into an empty domain and an empty user; like the unknown account and the foreign
    // domain, it leaves the name unchanged.
    for (const char* account : {"zelorm-no-such-user-7q", "OTHER-DOMAIN\\root", "", "\\",
                                static_cast<const char*>(nullptr)}) {
        CVornString name("unchanged");
        GetAccountFullName(account, name);
        EXPECT_EQ("unchanged", Str(name)) << (account ? account : "(null)");
    }
}

// ListDomainUsers must first remove the old entry, then insert ".\\" plus each local account, kept
// in CompareNoCase order.
TEST_F(UsersTest, DomainUserListHoldsLocalAccountsWithTheDotPrefixInOrder) {
    CVornSortedList<CVornString> names(&CompareNoCase);
    names.Insert(CVornString("stale\\entry"));
    EXPECT_EQ(0, ListDomainUsers(names));

    const std::vector<std::string> accounts = platform::ListLocalAccounts();
    std::vector<std::string> listed;
    // Walks the list's nodes directly to see the order as stored.
    for (auto* node = names.m_List.m_Head; node; node = node->m_Next)
        listed.push_back(Str(node->m_Element));
    // The sizes must match. Together with the check below that every local account is listed, this
    // shows the stale entry is gone.
    ASSERT_EQ(accounts.size(), listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(0u, listed[i].rfind(".\\", 0)) << listed[i];
        if (i > 0) {
            EXPECT_LE(
                CompareNoCase(CVornString(listed[i - 1].c_str()), CVornString(listed[i].c_str())),
                0);
        }
    }
    for (const std::string& account : accounts)
        EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), ".\\" + account));
}

}  // namespace
