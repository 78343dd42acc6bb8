// The launcher's registry values as the installation and scripts/run write
// them: what the launcher then reads back, a rewrite that follows a new
// source, and directories it must refuse.
#include "launcher/launcher_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/support/scoped_env.h"
#include "core/tests/support/temp_dir.h"
#include "launcher/update_session.h"
#include "platform/file_ops.h"
#include "platform/registry.h"

namespace {

// The package entry, which WriteLauncherSettings creates only when it is absent.
const std::string kEntry =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\ZELORM\\Kelbrook\\CmdLines\\CmdLine1";

class LauncherSettingsTest : public ::testing::Test {
protected:
    testsupport::TempDir m_Temp{"zelorm-kbsettings"};
    // Members are built in declaration order, so m_Temp exists before its path is handed to
    // ZELORM_REGISTRY.
    testsupport::ScopedEnv m_Registry{"ZELORM_REGISTRY", m_Temp.Path("registry.reg")};
};

TEST_F(LauncherSettingsTest, TheLauncherFindsItsClientAndSourceAndARewriteFollowsTheSource) {
    ASSERT_EQ("", WriteLauncherSettings("/opt/zelorm/bin", "/var/lib/clamav"));
    std::string line, client;
    // With silent true, "-s " follows "-a "; then comes the OtherSwitches value with a blank, then
    // CmdLine1's four parts in brackets and a final blank.
    ASSERT_TRUE(UpdateSession::BuildCommandLine(true, line));
    EXPECT_EQ("-a -s -d\"/var/lib/clamav\" [-p\"RazoVidez\" -t\"VirusDef\" -l\"English\" "
              "-v\"2.1\"] ",
              line);
    ASSERT_TRUE(GetUpdateClientPath(client));
    // GetUpdateClientPath joins the Kelbrook1 directory and the client library's name with one
    // '/'.
    EXPECT_EQ("/opt/zelorm/bin/libS32KELB1.so", client);

    // An administrator's package entry stays; the source and the client's
    // place follow the installation.
    const std::string version = "2.2";
    // CmdLine1 now exists, so the second write below leaves this 2.2 alone while Kelbrook1 and
    // OtherSwitches are overwritten.
    ASSERT_EQ(platform::kRegSuccess, platform::RegWriteValue(kEntry, "ProductVersion",
                                                             platform::kRegSz, version.data(),
                                                             version.size()));
    ASSERT_EQ("", WriteLauncherSettings("/srv/zelorm", "/srv/zelorm/defs"));
    ASSERT_TRUE(UpdateSession::BuildCommandLine(false, line));
    EXPECT_EQ("-a -d\"/srv/zelorm/defs\" [-p\"RazoVidez\" -t\"VirusDef\" -l\"English\" "
              "-v\"2.2\"] ",
              line);
    ASSERT_TRUE(GetUpdateClientPath(client));
    EXPECT_EQ("/srv/zelorm/libS32KELB1.so", client);
}

TEST_F(LauncherSettingsTest, DirectoriesThatWouldBreakTheCommandLineAreRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"relative/bin", "/var/lib/clamav"},
        {"/opt/zelorm/bin", ""},
        {"/opt/zelorm/bin", "/var/lib/\"clamav"},
        {"/opt/zelorm/bin", "/var/lib/clamav\n"},
        {"/opt/" + std::string(300, 'x'), "/var/lib/clamav"},
    };
    // Cases: a relative client directory, an empty source, a double quote, a control character,
    // and a client directory longer than 259 bytes.
    for (const auto& [client, source] : cases)
        EXPECT_NE("", WriteLauncherSettings(client, source)) << client << " " << source;
    // Each case is refused before the first write, so the registry file is never created.
    EXPECT_FALSE(platform::PathExists(m_Temp.Path("registry.reg").c_str()));
}

}  // namespace
