// File system calls for the library's files. See file_ops.h.
//
//   OpenFile, ReadSome, ReadFileStart, WriteAll, CloseFile, SeekFile,
//   TruncateFile, SyncFile, SyncFileData
//   StatPath, StatFile, PathExists, RemovePath, AddWritePermission
//   RenamePath, MakeDirectory, RemoveDirectory, ListDirectory
//   RemoveDirectoryContents
//
// Bad input: a null path, buffer or out pointer fails with EINVAL before any
// call is made. Interrupted calls are retried; close(2) is not, because on
// Linux the descriptor is gone after EINTR.
#include "platform/file_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace platform {

namespace {

bool fail(int error) {
    errno = error;
    return false;
}

// Runs call, a system call answering 0 or -1 with errno, again while it is
// interrupted: true when it succeeded, else false with its errno.
template <typename Call>
bool succeedsRetried(Call call) {
    int rc;
    do {
        rc = call();
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void fillInfo(const struct stat& st, FileInfo* info) {
    info->size = static_cast<long long>(st.st_size);
    info->modTime = st.st_mtime;
    info->isDirectory = S_ISDIR(st.st_mode);
    info->isRegular = S_ISREG(st.st_mode);
    info->device = static_cast<unsigned long long>(st.st_dev);
    info->inode = static_cast<unsigned long long>(st.st_ino);
}

// The names in the directory open as fd ("." and ".." left out); fd stays
// open. False with errno on failure.
bool namesAt(int fd, std::vector<std::string>* names) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    DIR* dir = fdopendir(copy);
    if (!dir) {
        int error = errno;
        close(copy);
        return fail(error);
    }
    int error = 0;
    try {
        for (;;) {
            errno = 0;
            dirent* entry = readdir(dir);
            if (!entry) {
                error = errno;
                break;
            }
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names->emplace_back(entry->d_name);
        }
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    closedir(dir);
    return error == 0 || fail(error);
}

// Removes what the directory open as fd holds. Every entry is looked at
// through the descriptor, never through a path, so a folder swapped for a
// link meanwhile is not entered (O_NOFOLLOW). *firstError keeps the errno
// of the first failure.
void removeContentsAt(int fd, int depth, int* firstError) {
    auto failed = [firstError](int error) {
        if (*firstError == 0)
            *firstError = error;
    };
    std::vector<std::string> names;
    if (!namesAt(fd, &names)) {
        failed(errno);
        return;
    }
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                failed(errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT)
                failed(errno);
            continue;
        }
        if (depth >= kMaxRemoveDepth) {
            failed(ELOOP);
            continue;
        }
        int child;
        do {
            child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (child < 0 && errno == EINTR);
        if (child < 0) {
            failed(errno);
            continue;
        }
        if ((st.st_mode & S_IRWXU) != S_IRWXU)
            (void)fchmod(child, (st.st_mode & 07777) | S_IRWXU);
        removeContentsAt(child, depth + 1, firstError);
        close(child);
        if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            failed(errno);
    }
}

}  // namespace

int OpenFile(const char* path, int flags, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

int OpenOrCreateFile(const char* path, int flags, mode_t mode) {
    // Without O_CREAT nothing is made; with O_EXCL the file must be made by
    // this call, so it cannot be opened as it stands first.
    if (!(flags & O_CREAT) || (flags & O_EXCL))
        return OpenFile(path, flags, mode);
    int fd = OpenFile(path, flags & ~O_CREAT, mode);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    return OpenFile(path, flags, mode);
}

long ReadSome(int fd, void* buffer, size_t n) {
    if (!buffer) {
        errno = EINVAL;
        return -1;
    }
    ssize_t got;
    do {
        got = read(fd, buffer, n);
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

long ReadFileStart(const char* path, int flags, void* buffer, size_t n) {
    int fd = OpenFile(path, flags, 0);
    if (fd < 0)
        return -1;
    char* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < n) {
        long read = ReadSome(fd, p + got, n - got);
        if (read <= 0)
            break;
        got += static_cast<size_t>(read);
    }
    CloseFile(fd);
    return static_cast<long>(got);
}

bool WriteAll(int fd, const void* bytes, size_t n, size_t* written) {
    size_t done = 0;
    if (written)
        *written = 0;
    if (!bytes && n > 0)
        return fail(EINVAL);
    const char* p = static_cast<const char*>(bytes);
    while (done < n) {
        ssize_t put = write(fd, p + done, n - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (put == 0) {
            errno = ENOSPC;
            break;
        }
        done += static_cast<size_t>(put);
    }
    if (written)
        *written = done;
    return done == n;
}

bool CloseFile(int fd) {
    if (close(fd) == 0)
        return true;
    return errno == EINTR;
}

long long SeekFile(int fd, long long offset, int whence) {
    return static_cast<long long>(lseek(fd, static_cast<off_t>(offset), whence));
}

bool TruncateFile(int fd, long long size) {
    return succeedsRetried([&] { return ftruncate(fd, static_cast<off_t>(size)); });
}

bool SyncFile(int fd) {
    return succeedsRetried([&] { return fsync(fd); });
}

bool SyncFileData(int fd) {
    return succeedsRetried([&] { return fdatasync(fd); });
}

bool StatPath(const char* path, FileInfo* info) {
    if (!path || !info)
        return fail(EINVAL);
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    fillInfo(st, info);
    return true;
}

bool StatFile(int fd, FileInfo* info) {
    if (!info)
        return fail(EINVAL);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    fillInfo(st, info);
    return true;
}

bool PathExists(const char* path) {
    if (!path)
        return fail(EINVAL);
    return access(path, F_OK) == 0;
}

bool RemovePath(const char* path) {
    if (!path)
        return fail(EINVAL);
    return unlink(path) == 0;
}

bool AddWritePermission(const char* path) {
    if (!path)
        return fail(EINVAL);
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    return chmod(path, (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool RenamePath(const char* from, const char* to, bool replace) {
    if (!from || !to)
        return fail(EINVAL);
    if (replace)
        return rename(from, to) == 0;
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    // The file system cannot refuse the target by itself: link(2) never
    // replaces, so link and then drop the old name.
    int saved = errno;
    struct stat st;
    if (lstat(from, &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode))
        return fail(saved);
    if (link(from, to) != 0)
        return false;
    if (unlink(from) != 0) {
        int error = errno;
        unlink(to);
        return fail(error);
    }
    return true;
}

bool MakeDirectory(const char* path, mode_t mode) {
    if (!path)
        return fail(EINVAL);
    return mkdir(path, mode) == 0;
}

bool RemoveDirectory(const char* path) {
    if (!path)
        return fail(EINVAL);
    return rmdir(path) == 0;
}

bool ListDirectory(const char* path, std::vector<std::string>* names) {
    if (!path || !names)
        return fail(EINVAL);
    DIR* dir = opendir(path);
    if (!dir)
        return false;
    std::vector<std::string> found;
    int error = 0;
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) {
            error = errno;
            break;
        }
        try {
            found.emplace_back(entry->d_name);
        } catch (...) {
            closedir(dir);
            throw;
        }
    }
    closedir(dir);
    if (error != 0)
        return fail(error);
    names->swap(found);
    return true;
}

bool RemoveDirectoryContents(const char* path) {
    if (!path)
        return fail(EINVAL);
    int fd;
    do {
        fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    int firstError = 0;
    removeContentsAt(fd, 1, &firstError);
    close(fd);
    return firstError == 0 || fail(firstError);
}

}  // namespace platform
