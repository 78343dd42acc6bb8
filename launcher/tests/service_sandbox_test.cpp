// The folders the service's unit leaves writable: what the registry and the
// instance name, each once, and nothing that would open the system.
#include "launcher/service_sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/support/scoped_env.h"
#include "core/tests/support/temp_dir.h"
#include "platform/registry.h"

namespace {

using Folders = std::vector<std::string>;

class ServiceSandboxTest : public ::testing::Test {
protected:
    // Writes a REG_SZ under HKEY_LOCAL_MACHINE\SOFTWARE, creating the key first; a failed step
    // fails the test and returns from Set.
    void Set(const std::string& key, const char* name, const std::string& text) {
        const std::string full = "HKEY_LOCAL_MACHINE\\SOFTWARE\\" + key;
        ASSERT_EQ(platform::kRegSuccess, platform::RegCreateKey(full));
        ASSERT_EQ(platform::kRegSuccess,
                  platform::RegWriteValue(full, name, platform::kRegSz, text.data(), text.size()));
    }

    testsupport::TempDir m_Temp{"zelorm-sandbox"};
    testsupport::ScopedEnv m_Registry{"ZELORM_REGISTRY", m_Temp.Path("registry.reg")};
    // The defaults test relies on these two adding no lock or event-log folder beyond the covered
    // ones.
    testsupport::ScopedEnv m_Locks{"ZELORM_LOCK_DIR"};
    testsupport::ScopedEnv m_Events{"ZELORM_EVENTLOG"};
};

TEST_F(ServiceSandboxTest, DefaultsNeedOnlyTheRegistryFolderBesideTheUnitsOwnFolders) {
    platform::ServiceDefinition d;
    AddServiceSandbox(d);
    // /var/lib/zelorm and /run/zelorm/locks are the unit's state and
    // runtime directories.
    EXPECT_EQ(Folders{m_Temp.Path()}, d.writablePaths);
    EXPECT_EQ("zelorm", d.stateDirectory);
    EXPECT_EQ("zelorm", d.runtimeDirectory);
}

TEST_F(ServiceSandboxTest, EveryFolderTheServiceAndTheLauncherWriteIsListedOnce) {
    // Traced: the trailing '/' goes, LocalDir is dropped under MailDir, LogDir's ".." is resolved,
    // SharedConfigFile gives its folder, and CommonFilesDir is dropped under /var/lib/zelorm.
    Set("Quorvane\\ZELORM", "InstallDir", "/opt/zelorm/data/");
    Set("Quorvane\\ZELORM", "MailDir", "/srv/mail spool");
    Set("Quorvane\\ZELORM", "LocalDir", "/srv/mail spool/config");  // inside MailDir
    Set("Quorvane\\ZELORM", "LogDir", "/var/log/zelorm/../zelorm-logs");
    Set("Quorvane", "SharedConfigFile", "/srv/shared/shared-config");
    Set("Microsoft\\Windows\\CurrentVersion", "CommonFilesDir", "/var/lib/zelorm/common");
    Set("Quorvane\\InstalledApps", "MORAQDEFS", "/srv/defs/Quorvane Shared/VirusDefs");
    // "/run/zelorm-other" is not inside "/run/zelorm", since the character after that prefix is
    // '-', so this lock directory is kept.
    testsupport::ScopedEnv locks("ZELORM_LOCK_DIR", "/run/zelorm-other/locks");
    testsupport::ScopedEnv events("ZELORM_EVENTLOG", "/srv/events/events.log");
    // The expected order is the candidate order: product values, shared folder, definitions store,
    // registry folder, event-log folder, lock directory.
    EXPECT_EQ((Folders{"/opt/zelorm/data", "/srv/mail spool", "/var/log/zelorm-logs",
                       "/srv/shared", "/srv/defs/Quorvane Shared/VirusDefs", m_Temp.Path(),
                       "/srv/events", "/run/zelorm-other/locks"}),
              ServiceWritableFolders());
}

TEST_F(ServiceSandboxTest, FoldersThatWouldOpenTheSystemOrCannotBeUsedAreLeftOut) {
    struct Case {
        const char* value;
    } cases[] = {{"/"}, {"//"}, {"/var/.."}, {"relative/dir"}, {"/srv/line\nExecStartPre=/x"},
                 {"/srv/tab\there"}, {""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Set("Quorvane\\ZELORM", "LogDir", c.value);
        EXPECT_EQ(Folders{m_Temp.Path()}, ServiceWritableFolders());
    }
    // A folder holding one listed before takes its place.
    Set("Quorvane\\ZELORM", "InstallDir", m_Temp.Path("a/install"));
    Set("Quorvane\\ZELORM", "LogDir", m_Temp.Path("a"));
    EXPECT_EQ(Folders{m_Temp.Path()}, ServiceWritableFolders());
}

}  // namespace
