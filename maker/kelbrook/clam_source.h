#pragma once
// Definitions sets from ClamAV databases: what the update client
// (libS32KELB1.so) and the set maker (mkdefset) share. A source is a
// directory as clamav-freshclam keeps it (/var/lib/clamav) or our own
// data/defs, or single database files.
//
//   ParseClamHeader      the 512-byte header of a .cvd/.cld/.cud
//   ListClamDatabases    the database files of directories and files
//   BuildClamSet         a checked, complete set in a download directory
//   SetClamReadHook      tests: called in the middle of each file's read
//
// How "newer" is judged: each set built here carries "SOURCE.DAT", a
// private-profile file with one line per database under [Databases]:
// "<name>=cvd <version>" for a container, "<name>=text <seconds>.<nanoseconds>"
// (its modification time) for a text database. The source is newer than
// the store's newest set when one of its databases is missing from that
// record or carries a higher version or a later time. A set without the
// record (a published set, a set of another origin) is older than any
// source.
//
// How a changing source is read: every database is copied through one open
// descriptor; its identity (device, inode, size, modification time) is
// taken before the read, after the read through the descriptor, and once
// all files are copied through the path again. Any difference (a file
// rewritten in place, or replaced by a rename as freshclam does) throws
// the copy away and reads the whole source once more; a source that
// changes again is refused. Each copied file must then load in the engine
// on its own (libZELAPI32.so, signatures > 0; ".fp" and ".ign2" files carry
// no signatures of their own and only must load), which also refuses a
// file cut short by a writer that does not rename.
//
// Bounds: at most 1024 databases and 2 GiB in one set. Never throws
// (std::bad_alloc aside). Threads: one build at a time per process (the
// read hook is process-wide).
#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

// A container's header fields this system uses.
struct ClamHeader {
    uint32_t version = 0;     // the container's version number
    uint32_t signatures = 0;  // the signature count it declares
    int64_t buildTime = 0;    // seconds since 1970 (its "stime" field)
};

// Reads the header "ClamAV-VDB:<build time>:<version>:<signatures>:<level>:
// <md5>:<signature>:<builder>:<stime>" from the first bytes of a container.
// False when fewer than 512 bytes are given, the magic is missing, or the
// version, signature count or stime is not a decimal number.
bool ParseClamHeader(const char* bytes, size_t size, ClamHeader* out);

// The database files named by inputs: a directory gives its database files
// (by name; other entries are passed over), a file must itself be a
// database by name (IsClamDatabaseName, defs/defs_set.h). Sorted by name.
// An empty text on success, else what is wrong (a missing input, a file
// that is no database, two databases of one name, nothing found, over the
// bounds).
std::string ListClamDatabases(const std::vector<std::string>& inputs,
                              std::vector<std::string>* files);

// What BuildClamSet is to do.
struct ClamSetOptions {
    // A date (yyyymmdd) and revision given by the caller: the set is built
    // whatever the store holds. 0: the date of the newest database (its
    // build time, or its modification time) in UTC, and the revision one
    // above the store's newest set when that is of the same date or later
    // (whose date the set then takes), else 1; and only when the source is
    // newer than the store's newest set.
    int date = 0;
    int revision = -1;
    // Files of the previous set that this set drops (its "Obsolete Files").
    std::vector<std::string> obsoleteFiles;
};

enum ClamBuildResult : int {
    kClamSetBuilt = 0,    // a complete set is in the download directory
    kClamNothingNewer = 1,
    kClamSetRefused = 2,  // why says why; the download directory is as before
};

// Builds a set of the databases that inputs name into download (the store's
// download directory of a running update; it must be empty): the databases
// copied as described above, checked by the engine, "SOURCE.DAT", and the
// set's own files with CATALOG.DAT last (defs/defs_set.h). On
// kClamSetBuilt *name (may be null) is the set's dated name.
ClamBuildResult BuildClamSet(const std::vector<std::string>& inputs, const std::string& download,
                             const ClamSetOptions& options, std::string* name, std::string* why);

// Tests: hook(path, attempt) is called once in every file's read, after its
// first bytes (attempt 0 for the first reading of the source, 1 for the
// second). Null removes it.
void SetClamReadHook(void (*hook)(const std::string& path, int attempt));
