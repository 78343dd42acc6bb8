// The checks of setting values: each kind of value with the edges that a
// form, a hand-edited file or a forged request can bring.
#include "config/setting_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of a test table: a raw setting value and whether CheckSettingValue is expected to accept
// it.
struct Case {
    const char* value;
    bool usable;
};

// Looks up the attribute's rule once and runs every case through it. ASSERT_NE ends this helper
// when no rule is found, so no case is ever checked against a null rule. Each failure message
// names the attribute and the quoted value.
void ExpectAll(const char* attribute, std::initializer_list<Case> cases) {
    const SettingRule* rule = FindSettingRule(attribute);
    ASSERT_NE(nullptr, rule) << attribute;
    for (const Case& c : cases) {
        // A fresh holder per case for the refused entry; only the boolean result is compared here.
        std::string bad;
        EXPECT_EQ(c.usable, CheckSettingValue(*rule, c.value, &bad))
            << attribute << " = \"" << c.value << "\"";
    }
}

// Ports are expected to be plain decimal digits worth 1 to 65535, with leading zeros allowed
// ("0025" is 25). A sign, a space or any other character is refused, and so is a digit string far
// past the range. An empty RelayHostPort is accepted but an empty SMTPPort is not.
TEST(SettingChecksTest, PortsTakeDigitsFromOneTo65535) {
    ExpectAll("RelayHostPort", {{"25", true},
                                {"1", true},
                                {"65535", true},
                                {"0025", true},
                                {"", true},  // the default port
                                {"0", false},
                                {"65536", false},
                                {"70000", false},
                                {"25x", false},
                                {"-25", false},
                                {"+25", false},
                                {" 25", false},
                                {"2 5", false},
                                {"99999999999999999999999", false}});
    // The listener's own port has no default to fall back on.
    ExpectAll("SMTPPort", {{"", false}, {"2525", true}});
    // IsSettingPort is also checked on its own. Like SMTPPort, it refuses the empty text.
    EXPECT_TRUE(IsSettingPort("8003"));
    EXPECT_FALSE(IsSettingPort(""));
}

// Each numeric attribute has its own inclusive bounds: SMTPIncoming takes 1 to 1000, ZELORMLogging
// 0 to 1200, and MailQuota 0 to 2147483647, the largest 32-bit signed value, so one more fails.
// Tracerra takes 3 but not 4. Scan takes 0 and 1 but not 2. Fractions and words are refused.
TEST(SettingChecksTest, NumbersKeepToTheRangeTheServiceUses) {
    ExpectAll("SMTPIncoming", {{"1", true}, {"1000", true}, {"0", false}, {"1001", false}});
    ExpectAll("ZELORMLogging", {{"0", true}, {"1200", true}, {"1201", false}, {"six", false}});
    ExpectAll("MailQuota",
              {{"0", true}, {"2147483647", true}, {"2147483648", false}, {"1.5", false}});
    ExpectAll("ZELORMRazoVidezTracerra", {{"3", true}, {"4", false}});
    ExpectAll("ZELORMRazoVidezScan", {{"1", true}, {"0", true}, {"2", false}, {"yes", false}});
}

// The hour schedule takes either a lone "*" or numbers 0 to 23 separated by \x1C. A star mixed
// with numbers ("3\x1C*") or doubled ("**") fails, and so does a unit suffix like "12h".
TEST(SettingChecksTest, TheUpdateScheduleTakesAStarOrNumbersInRange) {
    ExpectAll("ZELORMKBSchedHours", {{"*", true},
                                     {"0", true},
                                     {"23", true},
                                     {"3\x1C"
                                      "15",
                                      true},
                                     {"24", false},
                                     {"12h", false},
                                     {"3\x1C*", false},
                                     {"**", false}});
    ExpectAll("ZELORMKBSchedWeekdays", {{"*", true}, {"6", true}, {"7", false}});
    // The enable switch accepts 1 and 0; "2" and the word "on" are both refused.
    ExpectAll("ZELORMKBEnableSched", {{"1", true}, {"0", true}, {"2", false}, {"on", false}});
}

// A host is expected to be a name made of letter, digit and hyphen labels, a dotted IPv4 address,
// or such an address in square brackets. A label may start with a digit ("3com") but may not start
// or end with a hyphen, hold an underscore or be empty. A label is capped at 63 characters:
// label63 passes, and one more 'a' fails. Only names may end in a single root dot, and no value
// may carry a port suffix.
TEST(SettingChecksTest, HostsAreNamesOrAddressLiterals) {
    const std::string label63(63, 'a');
    ExpectAll("RelayHost", {{"mx.example", true},
                            {"mail-1.example.org", true},
                            {"localhost", true},
                            {"LOCALHOST.", true},
                            {"x.localhost", true},
                            {"192.0.2.1", true},
                            {"[192.0.2.1]", true},
                            {"3com.example", true},
                            {"", true},  // no next hop: mail exchangers
                            // The root dot: the same name, written absolute.
                            {"mail.example.org.", true},
                            {(label63 + ".example.").c_str(), true},
                            {(label63 + "a.example.").c_str(), false},
                            {".", false},
                            {"..", false},
                            {"a..b.", false},
                            {"mx.example..", false},
                            {"192.0.2.1.", false},
                            {"[192.0.2.1].", false},
                            {"bad host name!", false},
                            {"mx..example", false},
                            {".mx.example", false},
                            {"-mx.example", false},
                            {"mx-.example", false},
                            {"mx_1.example", false},
                            {"192.0.2.256", false},
                            {"192.0.2", false},
                            {"[mx.example]", false},
                            {"[192.0.2.1", false},
                            {"mx.example\x1Cmx2.example", false},
                            {"mx.example:25", false}});
    // IsHostName enforces the same 63-character label limit as the RelayHost rule.
    EXPECT_TRUE(IsHostName(label63 + ".example"));
    EXPECT_FALSE(IsHostName(label63 + "a.example"));
    // Ten-byte labels are added until the size reaches 250, which takes 25 labels. Appending
    // "example" then gives 257 characters, which is expected to fail on total length even though
    // every label is short.
    std::string longName;
    while (longName.size() < 250) longName += "abcdefghi.";
    EXPECT_FALSE(IsHostName(longName + "example"));
    // The route form's target and the quarantine server take the same forms.
    EXPECT_TRUE(IsHostOrAddress("mail.example.org.", true));
    EXPECT_FALSE(IsHostOrAddress("mail.example.org.", false));
}

// The rule is found under an all-lowercase name. Entries are split on \x1C, and an empty entry
// between two separators is accepted. On refusal, bad receives the first failing entry ("no way"),
// not the later ":bad".
TEST(SettingChecksTest, ListsNameTheFirstEntryTheyRefuse) {
    const SettingRule* hosts = FindSettingRule("relayallowhosts");  // any case
    ASSERT_NE(nullptr, hosts);
    std::string bad;
    EXPECT_TRUE(CheckSettingValue(*hosts, "10.0.0.1\x1C\x1Cgw.example", &bad));
    EXPECT_FALSE(CheckSettingValue(*hosts, "10.0.0.1\x1Cno way\x1C:bad", &bad));
    EXPECT_EQ("no way", bad);
    // The reader compares entries as they stand: a bracketed address would
    // be looked up as a name, and a root dot would match no name.
    EXPECT_FALSE(CheckSettingValue(*hosts, "[10.0.0.1]", &bad));
    EXPECT_FALSE(CheckSettingValue(*hosts, "gw.example.", &bad));

    // An admin entry is either a bare local part ("postmaster") or local@host. The local part may
    // hold inner dots and a plus tag, but no spaces and no leading or doubled dots. The host
    // follows the host forms, except that a root dot is refused here. Angle brackets and
    // comma-separated lists fail; entries are separated only by \x1C.
    ExpectAll("ZELORMRazoVidezAdmins", {{"admin@example.org", true},
                                        {"postmaster", true},
                                        {"first.last+virus@mail.example.org", true},
                                        {"ops@[192.0.2.7]", true},
                                        {"a@b.example\x1C\x1C"
                                         "c@d.example",
                                         true},
                                        {"admin@", false},
                                        {"@example.org", false},
                                        {"ad min@example.org", false},
                                        {"a..b@example.org", false},
                                        {".a@example.org", false},
                                        {"a@bad host", false},
                                        {"a@example.org.", false},
                                        {"<a@example.org>", false},
                                        {"a@example.org, b@example.org", false}});
}

// FindSettingRule returns nullptr for names that have no rule, for the empty name, and for a null
// pointer.
TEST(SettingChecksTest, FreeTextsHaveNoRule) {
    for (const char* name : {"BounceBlurb", "RealName", "AuthTimeout", "ZELORMPerms",
                             "RazoVidezIncludeExt", "Note", ""})
        EXPECT_EQ(nullptr, FindSettingRule(name)) << name;
    EXPECT_EQ(nullptr, FindSettingRule(nullptr));
}

}  // namespace
