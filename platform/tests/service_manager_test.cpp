// The service control manager on systemd: the unit file and its refusals,
// controller answers read into states, and notifications over datagrams.
#include "platform/service_manager.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <stddef.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/tests/support/files.h"
#include "core/tests/support/scoped_env.h"
#include "core/tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadWhole;
using testsupport::ScopedEnv;
using testsupport::WriteWhole;

// Unit files go to a temporary directory named by ZELORM_UNIT_DIR. The controller is a shell
// script named by ZELORM_SYSTEMCTL, so no real systemctl is run.
class ServiceManagerTest : public ::testing::Test {
protected:
    // Returns a minimal definition with a name, a display name and an absolute program path. Each
    // test changes only the fields it needs.
    platform::ServiceDefinition Definition() {
        platform::ServiceDefinition d;
        d.name = "gw";
        d.displayName = "Gateway";
        d.programPath = "/opt/gw/bin/zelorm";
        return d;
    }

    // Never the machine's own service manager.
    void SetUp() override { UseController("", 0); }

    // A controller that prints answer and exits with status.
    void UseController(const std::string& answer, int status) {
        std::string path = m_Tools.Path("ctl");
        // The script appends its arguments to the calls file and prints the answer with printf, so
        // a \n in the answer becomes a line end. It then exits with the given status. The answer
        // sits inside single quotes, so it must not hold one itself.
        WriteWhole(path, "#!/bin/sh\necho \"$*\" >> \"" + m_Tools.Path("calls") + "\"\nprintf '" +
                             answer + "'\nexit " + std::to_string(status) + "\n");
        chmod(path.c_str(), 0700);
        // emplace destroys the previous ScopedEnv before it makes the new one, so each call
        // replaces the controller.
        m_Controller.emplace("ZELORM_SYSTEMCTL", path);
    }

    testsupport::TempDir m_Dir;    // the unit directory
    testsupport::TempDir m_Tools;  // the controller and its record
    ScopedEnv m_Units{"ZELORM_UNIT_DIR", m_Dir.Path()};
    // Kept in an optional so that a test can swap the controller while it runs.
    std::optional<ScopedEnv> m_Controller;
};

TEST_F(ServiceManagerTest, UnitQuotesItsWordsSoSystemdExpandsNothing) {
    platform::ServiceDefinition d = Definition();
    // The program path holds a blank, quotes, a percent sign, a dollar sign and a backslash.
    d.programPath = "/opt/a \"b\" 100%/$HOME\\zelorm";
    d.environment = {{"ZELORM_REGISTRY", "/srv/50%/$x.reg"}};
    d.automaticStart = false;
    ASSERT_EQ(0, platform::InstallService(d));
    std::string unit = ReadWhole(m_Dir.Path("gw.service"));
    // In ExecStart the quotes and backslashes are escaped with a backslash, % is doubled and $ is
    // doubled, so systemd expands neither specifiers nor variables.
    EXPECT_NE(std::string::npos,
              unit.find("ExecStart=\"/opt/a \\\"b\\\" 100%%/$$HOME\\\\zelorm\"\n"))
        << unit;
    EXPECT_NE(std::string::npos, unit.find("Environment=\"ZELORM_SERVICE=1\"\n"));
    // In Environment= lines only % is doubled; $ stays as it is.
    EXPECT_NE(std::string::npos, unit.find("Environment=\"ZELORM_REGISTRY=/srv/50%%/$x.reg\"\n"));
    EXPECT_EQ(0, platform::ServiceInstalled("gw"));
    // With automaticStart false, no wants directory is made.
    EXPECT_FALSE(fs::exists(m_Dir.Path("multi-user.target.wants")));
    struct stat st;
    ASSERT_EQ(0, stat(m_Dir.Path("gw.service").c_str(), &st));
    // The unit file must have mode 0644.
    EXPECT_EQ(0644u, st.st_mode & 0777);
}

TEST_F(ServiceManagerTest, BadDefinitionsAreRefusedAndLeaveNothing) {
    struct Case {
        const char* name;
        void (*change)(platform::ServiceDefinition&);
    } cases[] = {
        {"name with a slash", [](platform::ServiceDefinition& d) { d.name = "../gw"; }},
        {"empty name", [](platform::ServiceDefinition& d) { d.name = ""; }},
        {"relative program", [](platform::ServiceDefinition& d) { d.programPath = "bin/zelorm"; }},
        {"line end in the display name",
         [](platform::ServiceDefinition& d) { d.displayName = "G\n[Service]"; }},
        {"line end in a value",
         [](platform::ServiceDefinition& d) { d.environment = {{"A", "1\nExecStartPre=/x"}}; }},
        {"name holding =", [](platform::ServiceDefinition& d) { d.environment = {{"A=B", "1"}}; }},
        {"writable root", [](platform::ServiceDefinition& d) { d.writablePaths = {"/"}; }},
        {"writable root twice", [](platform::ServiceDefinition& d) { d.writablePaths = {"//"}; }},
        {"relative folder", [](platform::ServiceDefinition& d) { d.writablePaths = {"var/x"}; }},
        {"line end in a folder",
         [](platform::ServiceDefinition& d) { d.writablePaths = {"/x\nExecStartPre=/y"}; }},
        {"state directory with a slash",
         [](platform::ServiceDefinition& d) { d.stateDirectory = "../etc"; }},
        {"runtime directory with a blank",
         [](platform::ServiceDefinition& d) { d.runtimeDirectory = "a b"; }},
    };
    // Each case changes one field from a valid definition. Install must return EINVAL and write
    // nothing, leaving the unit directory empty. Line breaks would otherwise add directives, and a
    // writable root of / or // would open the whole file system.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ServiceDefinition d = Definition();
        c.change(d);
        EXPECT_EQ(EINVAL, platform::InstallService(d));
        EXPECT_TRUE(fs::is_empty(m_Dir.Path()));
    }
    // A second install of one name fails and keeps the first unit.
    ASSERT_EQ(0, platform::InstallService(Definition()));
    platform::ServiceDefinition other = Definition();
    other.programPath = "/elsewhere";
    // A second install of the same name returns EEXIST, and the first unit's program path is still
    // there.
    EXPECT_EQ(EEXIST, platform::InstallService(other));
    EXPECT_NE(std::string::npos, ReadWhole(m_Dir.Path("gw.service")).find("/opt/gw/bin/zelorm"));
    EXPECT_EQ(0, platform::DeleteService("gw"));
    // Deleting a second time finds no unit and returns ENOENT.
    EXPECT_EQ(ENOENT, platform::DeleteService("gw"));
    EXPECT_EQ(ENOENT, platform::ServiceInstalled("gw"));
}

// Every line of the sandbox, as systemd reads it.
const char* const kSandboxLines[] = {
    "NoNewPrivileges=yes\n",
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n",
    "AmbientCapabilities=\n",
    "ProtectSystem=strict\n",
    "NoExecPaths=/\n",
    "ExecPaths=/usr\n",
    "PrivateTmp=yes\n",
    "PrivateDevices=yes\n",
    "ProtectKernelTunables=yes\n",
    "ProtectKernelModules=yes\n",
    "ProtectKernelLogs=yes\n",
    "ProtectControlGroups=yes\n",
    "ProtectClock=yes\n",
    "ProtectHostname=yes\n",
    "RestrictNamespaces=yes\n",
    "RestrictRealtime=yes\n",
    "RestrictSUIDSGID=yes\n",
    "LockPersonality=yes\n",
    "MemoryDenyWriteExecute=yes\n",
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n",
    "SystemCallFilter=@system-service\n",
    "SystemCallErrorNumber=EPERM\n",
    "SystemCallArchitectures=native\n",
    "UMask=0077\n",
};

TEST_F(ServiceManagerTest, UnitSandboxesTheServiceButForItsOwnFolders) {
    platform::ServiceDefinition d = Definition();
    d.writablePaths = {"/etc/zelorm", "/srv/a \"b\" 50%"};
    d.stateDirectory = "zelorm";
    d.runtimeDirectory = "zelorm";
    ASSERT_EQ(0, platform::InstallService(d));
    const std::string unit = ReadWhole(m_Dir.Path("gw.service"));
    for (const char* line : kSandboxLines)
        EXPECT_NE(std::string::npos, unit.find(line)) << line << unit;
    // Writable paths are quoted, escaped and prefixed with -. The program's directory /opt/gw/bin
    // is added to ExecPaths, because NoExecPaths=/ blocks everything else.
    for (const char* line :
         {"ReadWritePaths=\"-/etc/zelorm\"\n", "ReadWritePaths=\"-/srv/a \\\"b\\\" 50%%\"\n",
          "ExecPaths=\"-/opt/gw/bin\"\n", "StateDirectory=zelorm\n", "StateDirectoryMode=0700\n",
          "RuntimeDirectory=zelorm\n", "RuntimeDirectoryPreserve=yes\n", "ProtectHome=yes\n"})
        EXPECT_NE(std::string::npos, unit.find(line)) << line << unit;
    // No ReadOnlyPaths line is written when nothing is under a home area.
    EXPECT_EQ(std::string::npos, unit.find("ReadOnlyPaths=")) << unit;
}

TEST_F(ServiceManagerTest, AServiceInAHomeDirectorySeesOnlyItsOwnFoldersThere) {
    struct Case {
        const char* program;
        const char* folder;
        const char* protectHome;
        const char* readOnly;  // null: no such line
    } cases[] = {
        {"/opt/gw/zelorm", "/srv/spool", "ProtectHome=yes\n", nullptr},
        {"/home/ann/gw/zelorm", "/srv/spool", "ProtectHome=tmpfs\n",
         "ReadOnlyPaths=\"-/home/ann/gw\"\n"},
        {"/opt/gw/zelorm", "/root/spool", "ProtectHome=tmpfs\n", "ReadOnlyPaths=\"-/opt/gw\"\n"},
        {"/opt/gw/zelorm", "/run/user/1000/gw", "ProtectHome=tmpfs\n",
         "ReadOnlyPaths=\"-/opt/gw\"\n"},
        // Only whole names count.
        {"/homes/gw/zelorm", "/rooted/spool", "ProtectHome=yes\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + std::string(" ") + c.folder);
        platform::ServiceDefinition d = Definition();
        d.programPath = c.program;
        d.writablePaths = {c.folder};
        d.automaticStart = false;
        ASSERT_EQ(0, platform::InstallService(d));
        const std::string unit = ReadWhole(m_Dir.Path("gw.service"));
        EXPECT_NE(std::string::npos, unit.find(c.protectHome)) << unit;
        if (c.readOnly != nullptr)
            EXPECT_NE(std::string::npos, unit.find(c.readOnly)) << unit;
        else
            EXPECT_EQ(std::string::npos, unit.find("ReadOnlyPaths=")) << unit;
        // The writable folder is listed in every case.
        EXPECT_NE(std::string::npos,
                  unit.find("ReadWritePaths=\"-" + std::string(c.folder) + "\"\n"));
        // The unit is deleted so that the next case's install does not meet EEXIST.
        ASSERT_EQ(0, platform::DeleteService("gw"));
    }
}

TEST_F(ServiceManagerTest, ARepointedServiceMayRunItsNewProgramAndKeepsItsFolders) {
    platform::ServiceDefinition d = Definition();
    d.writablePaths = {"/srv/spool"};
    ASSERT_EQ(0, platform::InstallService(d));
    // writablePaths is cleared, yet /srv/spool is expected below, so reconfiguring keeps the
    // folders of the unit already installed.
    d.writablePaths.clear();
    d.programPath = "/home/ann/gw/zelorm";
    ASSERT_EQ(0, platform::ReconfigureService(d));
    std::string unit = ReadWhole(m_Dir.Path("gw.service"));
    for (const char* line : {"ExecPaths=/usr\n", "ExecPaths=\"-/home/ann/gw\"\n",
                             "ReadOnlyPaths=\"-/home/ann/gw\"\n", "ProtectHome=tmpfs\n",
                             "ReadWritePaths=\"-/srv/spool\"\n"})
        EXPECT_NE(std::string::npos, unit.find(line)) << line << unit;
    // The old program's directory is gone from the unit.
    EXPECT_EQ(std::string::npos, unit.find("/opt/gw/bin")) << unit;

    d.programPath = "/srv/gw/zelorm";
    ASSERT_EQ(0, platform::ReconfigureService(d));
    unit = ReadWhole(m_Dir.Path("gw.service"));
    EXPECT_NE(std::string::npos, unit.find("ExecPaths=\"-/srv/gw\"\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("ReadOnlyPaths=\"-/srv/gw\"\n")) << unit;
    EXPECT_EQ(std::string::npos, unit.find("/home/ann/gw")) << unit;
    // After two repoints only one quoted ExecPaths line remains. The unquoted ExecPaths=/usr line
    // does not match the search string.
    EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t at = unit.find("ExecPaths=\""); at != std::string::npos;
             at = unit.find("ExecPaths=\"", at + 1))
            ++n;
        return n;
    }());
    for (const char* line : kSandboxLines)
        EXPECT_NE(std::string::npos, unit.find(line)) << line << unit;
}

// What systemd's own tools say of the unit: it parses without a word of
// complaint, and its exposure is rated 4.0 or below ("OK"). Skipped where
// systemd's tools are not installed.
TEST_F(ServiceManagerTest, SystemdReadsTheUnitAndRatesItsExposureLow) {
    const char* tool = "/usr/bin/systemd-analyze";
    if (access(tool, X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    platform::ServiceDefinition d = Definition();
    // verify wants a program that exists.
    d.programPath = platform::ExecutablePath();
    d.writablePaths = {"/etc/zelorm", "/srv/a \"b\" 50%\\x", "/home/ann/spool"};
    d.environment = {{"ZELORM_REGISTRY", "/etc/zelorm/registry.reg"}};
    d.stateDirectory = "zelorm";
    d.runtimeDirectory = "zelorm";
    d.automaticStart = false;
    ASSERT_EQ(0, platform::InstallService(d));
    const std::string unit = m_Dir.Path("gw.service");
    // Stderr is merged into the output, so any warning at all makes the output non-empty. pclose
    // returns the wait status, which is 0 only for a clean exit 0.
    auto run = [](const std::string& command, int& status) {
        std::string output;
        FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        if (pipe == nullptr)
            return output;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        status = pclose(pipe);
        return output;
    };
    int status = -1;
    std::string said = run(std::string(tool) + " verify '" + unit + "'", status);
    EXPECT_EQ(0, status) << said;
    // verify must print nothing at all.
    EXPECT_EQ("", said);

    said = run(std::string(tool) + " security --offline=true --no-pager '" + unit + "'", status);
    const std::string mark = "Overall exposure level for gw.service: ";
    size_t at = said.find(mark);
    ASSERT_NE(std::string::npos, at) << said;
    double level = strtod(said.c_str() + at + mark.size(), nullptr);
    std::printf("systemd-analyze security: exposure %.1f\n", level);
    // A level above 0 shows that strtod found a number after the mark.
    EXPECT_GT(level, 0.0) << said;
    EXPECT_LE(level, 4.0) << said;
}

TEST_F(ServiceManagerTest, AUnitWeDidNotWriteIsNeitherChangedNorRemoved) {
    const std::string own = "[Unit]\nDescription=an administrator's own\n";
    WriteWhole(m_Dir.Path("gw.service"), own);
    // A unit is installed even when it was not written here. Owned refuses with EPERM, and
    // Reconfigure and Delete refuse in the same way.
    EXPECT_EQ(0, platform::ServiceInstalled("gw"));
    EXPECT_EQ(EPERM, platform::ServiceOwned("gw"));
    EXPECT_EQ(EPERM, platform::ReconfigureService(Definition()));
    EXPECT_EQ(EPERM, platform::DeleteService("gw"));
    EXPECT_EQ(own, ReadWhole(m_Dir.Path("gw.service")));
    EXPECT_EQ(ENOENT, platform::ServiceOwned("other"));
    EXPECT_EQ(ENOENT, platform::ReconfigureService([this] {
                  platform::ServiceDefinition d = Definition();
                  d.name = "other";
                  return d;
              }()));
}

TEST_F(ServiceManagerTest, ControllerAnswersBecomeStates) {
    struct Case {
        const char* answer;
        int status;
        int result;
        int state;
    } cases[] = {
        {"active\\n", 0, 0, platform::kServiceRunning},
        {"activating\\n", 0, 0, platform::kServiceStartPending},
        {"deactivating\\n", 0, 0, platform::kServiceStopPending},
        {"inactive\\n", 0, 0, platform::kServiceStopped},
        {"failed\\n", 0, 0, platform::kServiceStopped},
        {"something else\\n", 0, EIO, -1},
        {"active\\n", 1, EIO, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        UseController(c.answer, c.status);
        int state = -1;
        EXPECT_EQ(c.result, platform::QueryServiceState("gw", state));
        EXPECT_EQ(c.state, state);
    }
    // Stop asks only a service that runs.
    UseController("inactive\\n", 3);
    // Stop asks is-active first. An inactive answer with exit status 3 gives ESRCH, and no stop is
    // issued.
    EXPECT_EQ(ESRCH, platform::StopService("gw"));
    UseController("active\\n", 0);
    // The record is cleared so the file shows only this stop's calls.
    fs::remove(m_Tools.Path("calls"));
    EXPECT_EQ(0, platform::StopService("gw"));
    // The stop is issued with --no-block, so StopService does not wait for the service to finish
    // stopping.
    EXPECT_EQ("is-active gw.service\nstop --no-block gw.service\n", ReadWhole(m_Tools.Path("calls")));
    // A controller that cannot be run is a failure, not a stopped service.
    m_Controller.emplace("ZELORM_SYSTEMCTL", m_Tools.Path("no-such-program"));
    EXPECT_EQ(EIO, platform::StopService("gw"));
}

TEST_F(ServiceManagerTest, NotificationsGoToTheNamedSocket) {
    {
        ScopedEnv unset("NOTIFY_SOCKET");
        // With NOTIFY_SOCKET unset, nothing is sent and the call still returns 0.
        EXPECT_EQ(0, platform::NotifyServiceManager("READY=1"));
    }
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract);
        // An abstract name starts with @. That @ becomes a NUL in sun_path, and the address length
        // counts only the name's bytes, without a terminator.
        std::string name = abstract ? "@zelorm-test-" + std::to_string(getpid())
                                    : m_Tools.Path("notify");
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, name.c_str(), name.size());
        if (abstract)
            address.sun_path[0] = '\0';
        socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), size));
        ScopedEnv notify("NOTIFY_SOCKET", name);
        EXPECT_EQ(0, platform::NotifyServiceManager("READY=1\nSTATUS=Running"));
        char buffer[64];
        // MSG_DONTWAIT makes a missing datagram fail at once instead of hanging the test.
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        EXPECT_EQ("READY=1\nSTATUS=Running", std::string(buffer, n > 0 ? n : 0));
        close(fd);
    }
    ScopedEnv relative("NOTIFY_SOCKET", "relative/path");
    // A relative socket path is refused with EINVAL.
    EXPECT_EQ(EINVAL, platform::NotifyServiceManager("READY=1"));
    ScopedEnv nobody("NOTIFY_SOCKET", m_Tools.Path("nobody-listens"));
    // When no one listens on the socket, the call reports an error.
    EXPECT_NE(0, platform::NotifyServiceManager("READY=1"));
}

}  // namespace
