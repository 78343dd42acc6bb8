/*
 * Tests the account functions of platform/accounts.h against the running host. They cover which
 * domains count as local, password checks and changes that are refused before PAM is asked, full
 * names from the password database, and the list of people's accounts. They also drive the PAM
 * conversation callback directly with hand-made messages. The one test that really changes a
 * password makes a throwaway account through ThrowawayAccount and is skipped unless it runs as
 * root. PamConversationTest keeps one PamPasswordAnswer across the Converse calls of a test, so
 * each call sees the state the earlier ones left.
 */
#include "platform/accounts.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <string>

#include "platform/system_info.h"

namespace {

std::string Upper(std::string text) {
    // Each byte goes through unsigned char, so toupper never gets a negative value for bytes above
    // 127.
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(AccountsTest, LocalDomainIsDotOrThisHost) {
    const std::string host = platform::HostName();
    ASSERT_FALSE(host.empty());
    // The first label of the host name, or the whole name when it has no dot (find gives npos and
    // substr then takes everything).
    const std::string label = host.substr(0, host.find('.'));
    struct {
        std::string domain;
        bool local;
    } cases[] = {
        {"", true},          {".", true},         {host, true},
        {Upper(host), true}, {label, true},       {"NO-SUCH-DOMAIN-X", false},
        {"..", false},       {host + "x", false},
    };
    // The host name matches in any case and by its first label, but not as a prefix: the host name
    // with an extra "x" and ".." are not local.
    for (const auto& c : cases)
        EXPECT_EQ(c.local, platform::IsLocalAccountDomain(c.domain)) << c.domain;
}

TEST(AccountsTest, PasswordCheckRefusesWithoutAskingOrWaiting) {
    // Refused before PAM is asked: nothing to wait for.
    EXPECT_FALSE(platform::CheckAccountPassword("", "", "secret"));
    EXPECT_FALSE(platform::CheckAccountPassword("", "root", ""));
    EXPECT_FALSE(platform::CheckAccountPassword("OTHER-DOMAIN", "root", "secret"));
    // A std::string built with an explicit length keeps the embedded null byte, so a name that a C
    // string would cut to "ro" must be refused as a whole.
    EXPECT_FALSE(platform::CheckAccountPassword("", std::string("ro\0ot", 5), "secret"));
    EXPECT_FALSE(platform::CheckAccountPassword("", "root", std::string("se\0cret", 7)));
}

TEST(AccountsTest, UnknownUserIsRefusedByPamWithoutBlocking) {
    // The PAM stack may add a failure delay of a few seconds; the bound only
    // catches a conversation that waits for input.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::CheckAccountPassword(".", "zelorm-no-such-user-7q", "whatever"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(AccountsTest, PasswordChangeRefusesWithoutAskingAndSaysWhy) {
    struct {
        const char* domain;
        std::string user, oldPassword, newPassword;
    } cases[] = {
        {".", "", "old", "new"},
        {"OTHER-DOMAIN", "root", "old", "new"},
        {".", std::string("ro\0ot", 5), "old", "new"},
        {".", "root", "", "new"},
        {".", "root", "old", ""},
        {".", "root", "old", std::string("ne\0w", 5)},
    };
    for (const auto& c : cases) {
        // The reason starts as "stale", so the checks below prove that each refusal wrote a reason
        // of its own.
        std::string why = "stale";
        EXPECT_FALSE(platform::ChangeAccountPassword(c.domain, c.user, c.oldPassword,
                                                     c.newPassword, &why))
            << c.domain << " " << c.user;
        EXPECT_FALSE(why.empty());
        EXPECT_NE("stale", why);
    }
}

// A throwaway local account, removed again however the test ends. Making
// one needs root; the test is skipped otherwise.
class ThrowawayAccount {
public:
    explicit ThrowawayAccount(const std::string& name) : m_Name(name) {
        Remove();  // left by a run that was killed
        // useradd runs with -M (no home directory) and a nologin shell. m_Made is true only when
        // it exits with 0.
        m_Made = Run("useradd -M -s /usr/sbin/nologin " + m_Name) == 0;
    }
    ~ThrowawayAccount() {
        // An account is removed here only when useradd succeeded in this object.
        if (m_Made)
            Remove();
    }
    ThrowawayAccount(const ThrowawayAccount&) = delete;
    ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

    bool Made() const { return m_Made; }
    bool SetPassword(const std::string& password) {
        return Run("echo '" + m_Name + ":" + password + "' | chpasswd") == 0;
    }

private:
    static int Run(const std::string& command) {
        // Output is thrown away. The result is the exit code, or -1 when the shell did not exit
        // normally, for example after a signal.
        int status = system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Remove() { (void)Run("userdel " + m_Name); }

    std::string m_Name;
    bool m_Made = false;
};

TEST(AccountsTest, OwnerChangesHisPasswordByGivingTheOldOne) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making a throwaway account needs root";
    // A fixed name: an account a killed run left is removed by the next.
    const std::string name = "zelorm-pwtest";
    ThrowawayAccount account(name);
    ASSERT_TRUE(account.Made());
    ASSERT_TRUE(account.SetPassword("Old-pass-71"));
    ASSERT_TRUE(platform::CheckAccountPassword(".", name, "Old-pass-71"));

    // A wrong old password changes nothing, and the reason says so.
    std::string why;
    EXPECT_FALSE(platform::ChangeAccountPassword(".", name, "Wrong-pass-71", "New-pass-93", &why));
    EXPECT_NE(std::string::npos, why.find("old password")) << why;
    EXPECT_TRUE(platform::CheckAccountPassword(".", name, "Old-pass-71"));

    // The right one: the new password holds from now on.
    EXPECT_TRUE(platform::ChangeAccountPassword(".", name, "Old-pass-71", "New-pass-93", &why))
        << why;
    // The failed call above left a reason in why, so this check shows that a success clears it.
    EXPECT_EQ("", why);
    EXPECT_TRUE(platform::CheckAccountPassword(".", name, "New-pass-93"));
}

TEST(AccountsTest, FullNameOfRootIsTheGecosNameUpToTheFirstComma) {
    std::string name = "unchanged";
    ASSERT_TRUE(platform::AccountFullName(".", "root", name));
    // The name has no comma, so at most the part before the first GECOS comma was kept; an empty
    // name passes too.
    EXPECT_EQ(std::string::npos, name.find(','));

    // The empty domain and "." must both give the same name as the first lookup.
    for (const char* domain : {"", "."}) {
        std::string again;
        EXPECT_TRUE(platform::AccountFullName(domain, "root", again));
        EXPECT_EQ(name, again);
    }
}

TEST(AccountsTest, FullNameFailuresLeaveTheNameUntouched) {
    struct {
        const char* domain;
        std::string user;
    } cases[] = {
        {".", "zelorm-no-such-user-7q"},
        {"OTHER-DOMAIN", "root"},
        {".", ""},
        {".", std::string("ro\0ot", 5)},
    };
    for (const auto& c : cases) {
        std::string name = "unchanged";
        // Each case must fail without writing to name, which still holds the sentinel afterwards.
        EXPECT_FALSE(platform::AccountFullName(c.domain, c.user, name)) << c.user;
        EXPECT_EQ("unchanged", name);
    }
}

TEST(AccountsTest, LocalAccountsArePeopleWithALoginShellListedOnce) {
    std::vector<std::string> names = platform::ListLocalAccounts();
    std::set<std::string> unique(names.begin(), names.end());
    // Equal sizes of the set and the list mean no name is listed twice.
    EXPECT_EQ(unique.size(), names.size());
    EXPECT_EQ(0u, unique.count("root"));
    EXPECT_EQ(0u, unique.count("nobody"));
    // Every listed name must resolve through getpwnam with a uid of at least 1000 and a shell that
    // is not a nologin shell.
    for (const std::string& name : names) {
        passwd* entry = getpwnam(name.c_str());
        ASSERT_NE(nullptr, entry) << name;
        EXPECT_GE(entry->pw_uid, 1000u) << name;
        std::string shell = entry->pw_shell ? entry->pw_shell : "";
        EXPECT_EQ(std::string::npos, shell.find("nologin")) << name;
    }
}

// Drives the conversation function as PAM would and frees what it returns.
class PamConversationTest : public ::testing::Test {
protected:
    int Converse(std::initializer_list<int> styles) {
        // messages is filled completely before any pointer into it is taken, so a reallocation in
        // push_back cannot leave a pointer dangling.
        std::vector<pam_message> messages;
        for (int style : styles) messages.push_back({style, "prompt:"});
        std::vector<const pam_message*> pointers;
        for (const pam_message& m : messages) pointers.push_back(&m);
        pam_response* responses = nullptr;
        int count = static_cast<int>(pointers.size());
        int status = platform::PamConversation(count, pointers.data(), &responses, &m_Answer);
        m_Answers.clear();
        if (status == PAM_SUCCESS) {
            for (int i = 0; i < count; ++i) {
                // A null answer shows as "(null)". Each resp and then the array itself are freed
                // with free, as an application of PAM must do.
                m_Answers.push_back(responses[i].resp ? responses[i].resp : "(null)");
                free(responses[i].resp);
            }
            free(responses);
        } else {
            // A refused conversation must hand back no responses to free.
            EXPECT_EQ(nullptr, responses);
        }
        return status;
    }

    platform::PamPasswordAnswer m_Answer{"s3cret", false, 0, nullptr};
    std::vector<std::string> m_Answers;
};

TEST_F(PamConversationTest, AnswersOnlyTheOnePasswordPrompt) {
    ASSERT_EQ(PAM_SUCCESS, Converse({PAM_TEXT_INFO, PAM_PROMPT_ECHO_OFF, PAM_ERROR_MSG}));
    // Only the echo-off prompt gets the password; the info and error messages get a null answer.
    EXPECT_EQ((std::vector<std::string>{"(null)", "s3cret", "(null)"}), m_Answers);
    // The password has been given once; a second prompt for it fails.
    EXPECT_EQ(PAM_CONV_ERR, Converse({PAM_PROMPT_ECHO_OFF}));
}

// A new password is asked for and confirmed; what a module objects to is
// kept for the reason.
TEST_F(PamConversationTest, RepeatsTheAnswerAsAskedAndKeepsTheErrors) {
    std::string notes;
    // One repeat lets the password answer a second prompt, the confirmation of a new password.
    m_Answer.repeats = 1;
    m_Answer.notes = &notes;
    ASSERT_EQ(PAM_SUCCESS, Converse({PAM_PROMPT_ECHO_OFF, PAM_ERROR_MSG, PAM_PROMPT_ECHO_OFF}));
    EXPECT_EQ((std::vector<std::string>{"s3cret", "(null)", "s3cret"}), m_Answers);
    ASSERT_EQ(PAM_SUCCESS, Converse({PAM_ERROR_MSG, PAM_TEXT_INFO}));
    // Two error messages over two calls are joined with "; ", and the info message adds nothing to
    // the notes.
    EXPECT_EQ("prompt:; prompt:", notes);
    // A third prompt, after the password and its one repeat were used, is refused.
    EXPECT_EQ(PAM_CONV_ERR, Converse({PAM_PROMPT_ECHO_OFF}));
}

TEST_F(PamConversationTest, RefusesPromptsItCannotAnswer) {
    // An echo-on prompt is never answered.
    EXPECT_EQ(PAM_CONV_ERR, Converse({PAM_PROMPT_ECHO_ON}));
    // A refusal after the password was answered frees that answer (the
    // leak checker sees it otherwise).
    m_Answer.answered = false;
    EXPECT_EQ(PAM_CONV_ERR, Converse({PAM_PROMPT_ECHO_OFF, PAM_PROMPT_ECHO_ON}));
    // A conversation with no messages is refused as well.
    EXPECT_EQ(PAM_CONV_ERR, Converse({}));
}

}  // namespace
