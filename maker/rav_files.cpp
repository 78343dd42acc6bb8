// File helpers of the decomposition component: private directories,
// temporary files (spares of the last walk, else from mkstemp), bounded
// reads, exclusive writes.
//
//   EnsureDirectory, MakePrivateDirectory, RemoveTree, EmptyTree,
//   RecycleTree, MakeTempFile, ReadHead, ReadFileBounded, WriteAll,
//   WriteFileExclusive, IsRegularFile
//
// Bad input: a missing or unreadable file gives false or -1; RemoveTree
// and RecycleTree never follow symbolic links out of the tree they empty.

#include "maker/rav_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace rav {

namespace {

// One entry of a depth-first walk that never follows links: a directory
// is reached after its contents, so it is empty by then.
int removeEntry(const char* path, int flag) {
    if (flag == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

const char kSparePrefix[] = "spare-";

std::string SpareName(int index) {
    return kSparePrefix + std::to_string(index);
}

// The index of a spare's name ("spare-0" to "spare-7"), else -1.
static_assert(kSpareFiles <= 10, "a spare's index is one digit");
int SpareIndex(const char* name) {
    const std::size_t prefix = sizeof kSparePrefix - 1;
    if (std::string_view(name).substr(0, prefix) != kSparePrefix) return -1;
    const char* digit = name + prefix;
    if (digit[0] < '0' || digit[0] > '9' || digit[1] != '\0') return -1;
    const int index = digit[0] - '0';
    return index < kSpareFiles ? index : -1;
}

// Which spare of which directory this thread takes next. Every library of
// the component links its own copy of these helpers, so each has its own
// hint; a stale one costs a failed rename, never a spare handed out twice:
// the rename is what takes it.
struct SpareHint {
    std::string dir;
    int next = 0;
    std::uint64_t taken = 0;  // counts names given to spares taken
};
thread_local SpareHint t_spareHint;

// Takes a spare of dir under a fresh "obj-" name and opens it; -1 when dir
// has none left (or the one found is not a plain file of ours, which is then
// removed).
int TakeSpare(const std::string& dir, std::string& path) {
    SpareHint& hint = t_spareHint;
    if (hint.dir != dir) {
        hint.dir = dir;
        hint.next = 0;
    }
    // The hint's index first; then the first spare, for a directory that
    // RecycleTree filled again since this library last took from it.
    const int tries[2] = {hint.next, hint.next != 0 ? 0 : kSpareFiles};
    for (int index : tries) {
        if (index >= kSpareFiles) continue;
        const std::string from = dir + "/" + SpareName(index);
        for (int attempt = 0; attempt < 4; ++attempt) {
            // "-" never comes out of mkstemp, so these names meet only each
            // other; the address tells this library's copy from the others.
            char name[64];
            std::snprintf(name, sizeof name, "/obj-%jx-%ju",
                          static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&hint)),
                          static_cast<std::uintmax_t>(++hint.taken));
            const std::string to = dir + name;
            if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
                if (errno == EEXIST) continue;
                break;  // no such spare: try the next index, or give up
            }
            hint.next = index + 1;
            // Not opened with O_TRUNC: ext4 takes a file truncated to nothing
            // and written again for a file being replaced, and writes it out
            // at its close, so the next emptying would free blocks (a discard
            // on a disk mounted so) where a file that is written and emptied
            // before the kernel writes it back never gets any. A spare is
            // empty already; one that is not is not taken.
            int fd = open(to.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                st.st_uid == geteuid() && st.st_size == 0) {
                path = to;
                return fd;
            }
            if (fd >= 0) close(fd);
            unlink(to.c_str());
            return -1;
        }
    }
    hint.next = kSpareFiles;  // none left: the next call tries only the first
    return -1;
}

// Empties the regular file name of the directory open as dirFd. Its close
// also spends the mark ext4 gives a file truncated to nothing while nothing
// is in it (see TakeSpare).
bool EmptyFileAt(int dirFd, const char* name) {
    int fd = openat(dirFd, name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    return close(fd) == 0;
}

}  // namespace

bool EnsureDirectory(const std::string& dir) {
    if (dir.empty()) return false;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !EnsureDirectory(dir.substr(0, slash)))
        return false;
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool MakePrivateDirectory(const std::string& parent, std::string& path) {
    std::string pattern = parent + "/rav-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return false;
    path = buffer.data();
    return true;
}

void RemoveTree(const std::string& dir) {
    if (dir.empty()) return;
    nftw(
        dir.c_str(),
        [](const char* path, const struct stat*, int flag, struct FTW*) {
            return removeEntry(path, flag);
        },
        16, FTW_DEPTH | FTW_PHYS);
}

void EmptyTree(const std::string& dir) {
    if (dir.empty()) return;
    nftw(
        dir.c_str(),
        [](const char* path, const struct stat*, int flag, struct FTW* at) {
            return at->level == 0 ? 0 : removeEntry(path, flag);
        },
        16, FTW_DEPTH | FTW_PHYS);
}

void RecycleTree(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const int dirFd = dirfd(d);
    bool spare[kSpareFiles] = {};
    std::vector<std::string> files, others;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        struct stat st;
        if (type == DT_UNKNOWN)
            type = fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        const int index = SpareIndex(name.c_str());
        if (type == DT_REG && index >= 0)
            spare[index] = true;  // not taken since: still empty
        else if (type == DT_REG)
            files.push_back(name);
        else
            others.push_back(name);
    }
    for (const std::string& name : others) {
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            RemoveTree(dir + "/" + name);
        else
            unlinkat(dirFd, name.c_str(), 0);
    }
    int slot = 0;
    for (const std::string& name : files) {
        while (slot < kSpareFiles && spare[slot]) ++slot;
        if (slot < kSpareFiles && EmptyFileAt(dirFd, name.c_str()) &&
            renameat(dirFd, name.c_str(), dirFd, SpareName(slot).c_str()) == 0) {
            spare[slot] = true;
            continue;
        }
        unlinkat(dirFd, name.c_str(), 0);
    }
    closedir(d);
}

bool IsPrivateDirectory(const std::string& dir) {
    struct stat st;
    return !dir.empty() && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

int MakeTempFile(const std::string& dir, std::string& path) {
    int spare = TakeSpare(dir, path);
    if (spare >= 0) return spare;
    std::string pattern = dir + "/obj-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    path = buffer.data();
    return fd;
}

long ReadHead(const std::string& path, unsigned char* buffer, std::size_t size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return static_cast<long>(got);
}

bool ReadFileBounded(const std::string& path, std::uint64_t maxBytes, std::string& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        close(fd);
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    out.resize(got);
    return true;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool WriteFileExclusive(const std::string& path, std::string_view data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data);
    ok = close(fd) == 0 && ok;
    if (!ok) unlink(path.c_str());
    return ok;
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace rav
