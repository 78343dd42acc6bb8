// kbsetup run as a program: --help answers on standard output and writes
// nothing; bad arguments give the usage on standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "core/tests/support/files.h"
#include "core/tests/support/scoped_env.h"
#include "core/tests/support/temp_dir.h"
#include "platform/file_ops.h"

namespace {

using testsupport::ReadWhole;

// The registry variable points into the temporary folder, so the check after the loop shows that
// neither the help nor a bad call created the registry file.
TEST(KbSetupProgram, HelpGoesToStandardOutputAndBadArgumentsToStandardError) {
    testsupport::TempDir temp("zelorm-kbsetup");
    const std::string registry = temp.Path("registry.reg");
    testsupport::ScopedEnv env("ZELORM_REGISTRY", registry);
    struct Case {
        const char* args;
        int status;
        const char* out;  // held by standard output ("" for nothing)
        const char* err;  // held by standard error ("" for nothing)
    } cases[] = {
        {"--help", 0, "usage: kbsetup CLIENT-DIRECTORY SOURCE-DIRECTORY", ""},
        {"-h", 0, "usage: kbsetup", ""},
        {"/x --help /y", 0, "usage: kbsetup", ""},
        {"", 2, "", "usage: kbsetup"},
        {"/only-one", 2, "", "usage: kbsetup"},
    };
    for (const Case& c : cases) {
        // Both streams go to files that each case overwrites, so out and err hold only this run's
        // output.
        const std::string command = std::string(ZELORM_KBSETUP) + " " + c.args + " >" +
                                    temp.Path("out") + " 2>" + temp.Path("err");
        // system returns a wait status, hence WIFEXITED before WEXITSTATUS.
        const int status = system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.args;
        EXPECT_EQ(c.status, WEXITSTATUS(status)) << c.args;
        const std::string out = ReadWhole(temp.Path("out")), err = ReadWhole(temp.Path("err"));
        // find only checks that the expected text is contained, and an empty expected text is
        // always found; the two checks below make "" mean that nothing at all was written.
        EXPECT_NE(std::string::npos, out.find(c.out)) << c.args << ": " << out;
        EXPECT_NE(std::string::npos, err.find(c.err)) << c.args << ": " << err;
        if (*c.out == '\0') EXPECT_EQ("", out) << c.args;
        if (*c.err == '\0') EXPECT_EQ("", err) << c.args;
    }
    EXPECT_FALSE(platform::PathExists(registry.c_str()));
}

}  // namespace
