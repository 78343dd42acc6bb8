#pragma once
// Definitions sets from ClamAV databases: what the update client
// (libS32KELB1.so) and the set maker (mkdefset) share. A source is a
// directory as clamav-freshclam keeps it (/var/lib/clamav) or our own
// data/defs, or single database files.
//
//   ParseClamHeader      the 512-byte header of a .cvd/.cld/.cud
//   ListClamDatabases    the database files of directories and files
//   BuildClamSet         a checked, complete set in a download directory
//   SetClamCopyHook      tests: called between a file's reading and its copy
//
// When the source differs from the installed set: each set built here
// carries "SOURCE.DAT", a private-profile file with one line per database
// under [Databases]: "<name>=cvd <version> <size> <sha256>" for a container,
// "<name>=text <seconds>.<nanoseconds> <size> <sha256>" (its modification
// time) for a text database. The source differs from the store's newest
// set when it holds a database the record does not name, lacks one the
// record names, or holds one whose size or SHA-256 is not the recorded
// one; times do not count, so a database replaced by an older file, or one
// removed from the source, gives a new set as well. A set without the
// record (a published set, a set of another origin), or with a record of
// versions only (made before records carried the content), differs from
// any source. Judging reads every database whole once.
//
// How a changing source is read: the databases are listed and read whole
// (size, SHA-256, version), that reading is compared with the record, and
// each database is then copied through one open descriptor into the
// download directory. A copy must have exactly the size and SHA-256 of the
// first reading, its identity (device, inode, size, modification time)
// must not move while it is read, and once all are copied each path must
// still lead to the file that was copied. Any difference (a file rewritten
// in place, truncated, or replaced by a rename as freshclam does; a file
// that went away) throws the copy away and takes the whole source once
// more from its listing; a source that changes again is refused as "the
// source changed during the update". Each copied file must then load in
// the engine on its own (libZELAPI32.so, signatures > 0; ".fp" and ".ign2"
// files carry no signatures of their own and only must load), which also
// refuses a file a writer left cut short; the refusal carries the engine's
// own words (libclamav's messages), naming the source file.
//
// Bounds: at most 1024 databases and 2 GiB in one set. Never throws
// (std::bad_alloc aside). Threads: one build at a time per process (the
// copy hook is process-wide).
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
    // (whose date the set then takes), else 1; and only when the source
    // differs from what the store's newest set was built of.
    int date = 0;
    int revision = -1;
    // Files of the previous set that this set drops (its "Obsolete Files").
    std::vector<std::string> obsoleteFiles;
};

enum ClamBuildResult : int {
    kClamSetBuilt = 0,    // a complete set is in the download directory
    kClamNothingNewer = 1,  // the source is what the newest set was built from
    kClamSetRefused = 2,  // why says why; the download directory is as before
};

// Builds a set of the databases that inputs name into download (the store's
// download directory of a running update; it must be empty): the databases
// compared and copied as described above, checked by the engine,
// "SOURCE.DAT", and the set's own files with CATALOG.DAT last
// (defs/defs_set.h). On kClamSetBuilt *name (may be null) is the set's
// dated name; on kClamSetRefused *why names the file and what is wrong with
// it in words.
ClamBuildResult BuildClamSet(const std::vector<std::string>& inputs, const std::string& download,
                             const ClamSetOptions& options, std::string* name, std::string* why);

// Tests: hook(path, attempt) is called for every database after the source
// was read and compared, just before that file's copy starts (attempt 0 for
// the first taking of the source, 1 for the second), so a test can change
// the file between its first reading and its copy. Null removes it.
void SetClamCopyHook(void (*hook)(const std::string& path, int attempt));
