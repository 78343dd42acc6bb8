// Emptying a folder tree without ever following a link out of it; reading
// a file's header through its path.
#include "platform/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/tests/support/files.h"
#include "core/tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::WriteWhole;

class RemoveContentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_Outside);
        WriteWhole(m_Outside + "/keep", "outside");
        fs::create_directories(m_Scan);
    }

    bool IsEmptyDirectory(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && fs::is_empty(path);
    }

    testsupport::TempDir m_Dir;
    std::string m_Scan = m_Dir.Path("zeltemp");
    std::string m_Outside = m_Dir.Path("outside");
};

// What a killed scan leaves: private folders with pieces and subfolders,
// one of them read-only, loose files, and links that point out of the tree
// (to a folder and to a file). Everything inside goes; the folder itself
// and every link target stay.
TEST_F(RemoveContentsTest, RemovesLeftFoldersAndLinksButNotTheirTargets) {
    fs::create_directories(m_Scan + "/rav-a1B2c3/sub/deeper");
    WriteWhole(m_Scan + "/rav-a1B2c3/obj-x", "piece");
    WriteWhole(m_Scan + "/rav-a1B2c3/sub/deeper/obj-y", "piece");
    fs::create_directories(m_Scan + "/rav-locked");
    WriteWhole(m_Scan + "/rav-locked/obj-z", "piece");
    chmod((m_Scan + "/rav-locked").c_str(), 0500);
    WriteWhole(m_Scan + "/loose", "x");
    ASSERT_EQ(0, symlink(m_Outside.c_str(), (m_Scan + "/dirlink").c_str()));
    ASSERT_EQ(0, symlink((m_Outside + "/keep").c_str(),
                         (m_Scan + "/rav-a1B2c3/filelink").c_str()));

    EXPECT_TRUE(platform::RemoveDirectoryContents(m_Scan.c_str()));

    EXPECT_TRUE(IsEmptyDirectory(m_Scan));
    EXPECT_EQ("outside", testsupport::ReadWhole(m_Outside + "/keep"));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(m_Outside), fs::directory_iterator()));
    // An empty or missing folder: nothing to do, and the second says so.
    EXPECT_TRUE(platform::RemoveDirectoryContents(m_Scan.c_str()));
    errno = 0;
    EXPECT_FALSE(platform::RemoveDirectoryContents(m_Dir.Path("missing").c_str()));
    EXPECT_EQ(ENOENT, errno);
}

// The folder named may itself have been replaced by a link: it is not
// entered, so nothing outside is touched.
TEST_F(RemoveContentsTest, ALinkInPlaceOfTheFolderIsNotEntered) {
    fs::remove(m_Scan);
    ASSERT_EQ(0, symlink(m_Outside.c_str(), m_Scan.c_str()));
    EXPECT_FALSE(platform::RemoveDirectoryContents(m_Scan.c_str()));
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
    EXPECT_EQ("outside", testsupport::ReadWhole(m_Outside + "/keep"));
}

// Nesting past the bound is left (and reported); everything else goes.
TEST_F(RemoveContentsTest, NestingPastTheBoundIsLeft) {
    std::string deep = m_Scan + "/rav-deep";
    for (int i = 0; i < platform::kMaxRemoveDepth + 2; ++i)
        deep += "/d";
    fs::create_directories(deep);
    WriteWhole(m_Scan + "/loose", "x");
    EXPECT_FALSE(platform::RemoveDirectoryContents(m_Scan.c_str()));
    EXPECT_TRUE(fs::exists(m_Scan + "/rav-deep"));
    EXPECT_FALSE(fs::exists(m_Scan + "/loose"));
}

// A header read stops at the end of a short file, takes no more than asked
// of a long one, and tells a file that cannot be opened (missing, a
// directory, a link under O_NOFOLLOW) from an empty one.
TEST(ReadFileStartTest, ReadsAtMostTheHeaderAndTellsUnopenableFiles) {
    testsupport::TempDir dir;
    WriteWhole(dir.Path("long"), "0123456789");
    WriteWhole(dir.Path("short"), "abc");
    WriteWhole(dir.Path("empty"), "");
    fs::create_directories(dir.Path("folder"));
    fs::create_symlink(dir.Path("long"), dir.Path("link"));
    struct Case {
        const char* name;
        int flags;
        long expected;
        std::string bytes;
    } cases[] = {
        {"long", O_RDONLY, 8, "01234567"},
        {"short", O_RDONLY, 3, "abc"},
        {"empty", O_RDONLY, 0, ""},
        {"missing", O_RDONLY, -1, ""},
        {"folder", O_RDONLY, -1, ""},
        {"link", O_RDONLY, 8, "01234567"},
        {"link", O_RDONLY | O_NOFOLLOW, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.flags & O_NOFOLLOW ? " O_NOFOLLOW" : ""));
        char buffer[8] = {};
        const long got =
            platform::ReadFileStart(dir.Path(c.name).c_str(), c.flags, buffer, sizeof buffer);
        EXPECT_EQ(got, c.expected);
        if (got >= 0) {
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), c.bytes);
        }
    }
}

// A file that is there is opened as it is (appended to, kept, not made
// anew); a missing one is made with the mode asked; a missing folder fails
// as a plain open with O_CREAT does.
TEST(OpenOrCreateFileTest, OpensWhatIsThereAndMakesWhatIsMissing) {
    testsupport::TempDir dir;
    WriteWhole(dir.Path("there"), "old\n");
    for (const char* name : {"there", "missing"}) {
        SCOPED_TRACE(name);
        int fd = platform::OpenOrCreateFile(dir.Path(name).c_str(),
                                            O_WRONLY | O_APPEND | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "new\n", 4), 4);
        close(fd);
    }
    EXPECT_EQ(testsupport::ReadWhole(dir.Path("there")), "old\nnew\n");
    EXPECT_EQ(testsupport::ReadWhole(dir.Path("missing")), "new\n");
    EXPECT_EQ(fs::status(dir.Path("missing")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    errno = 0;
    EXPECT_EQ(platform::OpenOrCreateFile(dir.Path("no/such").c_str(), O_WRONLY | O_CREAT, 0600),
              -1);
    EXPECT_EQ(errno, ENOENT);
    // An exclusive creation stays exclusive.
    errno = 0;
    EXPECT_EQ(platform::OpenOrCreateFile(dir.Path("there").c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL, 0600),
              -1);
    EXPECT_EQ(errno, EEXIST);
}

}  // namespace
