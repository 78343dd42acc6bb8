// Definitions sets from ClamAV databases (see clam_source.h).
//
//   ParseClamHeader / ListClamDatabases
//   BuildClamSet      list, judge, copy stably, check in the engine, write
//   SetClamReadHook   the tests' hook into a file's read
//
// Bad input gets a one-line reason that names the file; what was copied
// into the download directory is removed again on every failure.
#include "maker/kelbrook/clam_source.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "defs/defs_set.h"
#include "defs/shared_defs.h"
#include "maker/api/zel_engine.h"
#include "platform/file_ops.h"
#include "platform/ini_file.h"

namespace {

constexpr size_t kMaxDatabases = 1024;
constexpr long long kMaxSetBytes = 2LL * 1024 * 1024 * 1024;
constexpr size_t kHeaderSize = 512;
constexpr const char* kSourceRecord = "SOURCE.DAT";
constexpr const char* kRecordSection = "Databases";
// The directory a single file is loaded from, inside the download
// directory for the moment of its check.
constexpr const char* kCheckDir = "CHECK.TMP";

void (*s_ReadHook)(const std::string&, int) = nullptr;

bool EndsWith(const std::string& name, const char* suffix) {
    const size_t n = strlen(suffix);
    return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

bool IsContainer(const std::string& name) {
    return EndsWith(name, ".cvd") || EndsWith(name, ".cld") || EndsWith(name, ".cud");
}

// Files that list what is not to be reported: they load, but add no
// signature of their own.
bool CarriesNoSignatures(const std::string& name) {
    return EndsWith(name, ".fp") || EndsWith(name, ".ign2");
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ParseDecimal(const std::string& text, uint64_t max, uint64_t* out) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > max) return false;
    *out = value;
    return true;
}

// What identifies one version of a file at a path.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};

    static Identity Of(const struct stat& st) {
        Identity id;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.size = st.st_size;
        id.modified = st.st_mtim;
        return id;
    }
    bool operator==(const Identity& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

// The version of one database as SOURCE.DAT records it.
struct Version {
    bool container = false;
    uint64_t major = 0;  // container version, or seconds of the time
    uint64_t minor = 0;  // nanoseconds of the time (0 for a container)

    std::string Text() const {
        if (container) return "cvd " + std::to_string(major);
        char text[64];
        snprintf(text, sizeof text, "text %llu.%09llu", static_cast<unsigned long long>(major),
                 static_cast<unsigned long long>(minor));
        return text;
    }
    static bool Parse(const std::string& text, Version* out) {
        Version v;
        if (text.rfind("cvd ", 0) == 0) {
            v.container = true;
            if (!ParseDecimal(text.substr(4), UINT32_MAX, &v.major)) return false;
        } else if (text.rfind("text ", 0) == 0) {
            const std::string time = text.substr(5);
            const size_t dot = time.find('.');
            if (dot == std::string::npos || !ParseDecimal(time.substr(0, dot), INT64_MAX, &v.major) ||
                !ParseDecimal(time.substr(dot + 1), 999999999, &v.minor))
                return false;
        } else {
            return false;
        }
        *out = v;
        return true;
    }
    bool NewerThan(const Version& o) const {
        if (container != o.container) return true;
        return major != o.major ? major > o.major : minor > o.minor;
    }
};

struct Database {
    std::string path;
    std::string name;
    Version version;
    int64_t time = 0;  // what dates the set: build time or modification time
};

// The version and time of a database from its header bytes (containers)
// or its status (text); false with why for a container whose header is bad.
bool VersionOf(Database& db, const struct stat& st, const char* header, size_t headerSize,
               std::string* why) {
    if (IsContainer(db.name)) {
        ClamHeader parsed;
        if (!ParseClamHeader(header, headerSize, &parsed)) {
            *why = "not a readable database container (bad or short header): " + db.path;
            return false;
        }
        db.version.container = true;
        db.version.major = parsed.version;
        db.time = parsed.buildTime;
    } else {
        db.version.major = static_cast<uint64_t>(st.st_mtim.tv_sec);
        db.version.minor = static_cast<uint64_t>(st.st_mtim.tv_nsec);
        db.time = st.st_mtim.tv_sec;
    }
    return true;
}

// Reads a container's first bytes through the path; true when it was read.
bool PeekHeader(const std::string& path, std::string& header) {
    header.assign(kHeaderSize, '\0');
    const long got = platform::ReadFileStart(path.c_str(), O_RDONLY | O_NOFOLLOW, header.data(),
                                             kHeaderSize);
    if (got < 0) return false;
    header.resize(static_cast<size_t>(got));
    return true;
}

// The record of the store's newest set, its date and its database files;
// false when the store has no set. A set without a record gives an empty
// map.
bool NewestSet(std::map<std::string, Version>& record, int& date, int& revision,
               std::vector<std::string>& databases) {
    SharedDefs defs;
    uint16_t year = 0, month = 0, day = 0;
    uint32_t rev = 0;
    if (defs.Root().empty() || !defs.GetNewestDefsDate(&year, &month, &day, &rev)) return false;
    date = year * 10000 + month * 100 + day;
    revision = static_cast<int>(rev);
    std::string current;
    if (!platform::IniReadString(defs.Root() + "/DEFINFO.DAT", "DefDates", "CurDefs", current))
        return true;
    std::vector<std::string> names;
    platform::ListDirectory((defs.Root() + "/" + current).c_str(), &names);
    for (const std::string& name : names)
        if (IsClamDatabaseName(name)) databases.push_back(name);
    std::vector<std::string> lines;
    platform::IniReadSection(defs.Root() + "/" + current + "/" + kSourceRecord, kRecordSection,
                             lines);
    for (const std::string& line : lines) {
        const size_t eq = line.find('=');
        Version v;
        if (eq != std::string::npos && Version::Parse(line.substr(eq + 1), &v))
            record[line.substr(0, eq)] = v;
    }
    return true;
}

bool IsNewer(const std::vector<Database>& dbs, const std::map<std::string, Version>& record) {
    for (const Database& db : dbs) {
        auto it = record.find(db.name);
        if (it == record.end() || db.version.NewerThan(it->second)) return true;
    }
    return false;
}

// Copies one database into target through one descriptor; its identity
// before and after the read must agree. attempt goes to the read hook.
bool CopyStable(Database& db, const std::string& target, int attempt, Identity* identity,
                long long& budget, std::string* why, bool* changed, bool* created) {
    *changed = false;
    *created = false;
    int in = platform::OpenFile(db.path.c_str(), O_RDONLY | O_NOFOLLOW, 0);
    struct stat before;
    if (in < 0 || fstat(in, &before) != 0 || !S_ISREG(before.st_mode)) {
        if (in >= 0) platform::CloseFile(in);
        *why = "cannot read " + db.path;
        return false;
    }
    int out = platform::OpenFile(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0) {
        platform::CloseFile(in);
        *why = "cannot write " + target;
        return false;
    }
    *created = true;
    std::vector<char> buffer(256 * 1024);
    std::string header;
    bool ok = true, hooked = false;
    for (;;) {
        long n = platform::ReadSome(in, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            *why = "cannot read " + db.path;
            ok = false;
            break;
        }
        if (n > budget) {
            *why = "the databases exceed 2 GiB";
            ok = false;
            break;
        }
        budget -= n;
        if (header.size() < kHeaderSize)
            header.append(buffer.data(),
                          std::min(static_cast<size_t>(n), kHeaderSize - header.size()));
        if (!platform::WriteAll(out, buffer.data(), static_cast<size_t>(n), nullptr)) {
            *why = "cannot write " + target;
            ok = false;
            break;
        }
        if (!hooked && s_ReadHook) {
            hooked = true;
            s_ReadHook(db.path, attempt);
        }
    }
    struct stat after, atPath;
    if (ok && (fstat(in, &after) != 0 || !(Identity::Of(before) == Identity::Of(after)) ||
               stat(db.path.c_str(), &atPath) != 0 ||
               !(Identity::Of(after) == Identity::Of(atPath)))) {
        *why = "the database changed while it was read: " + db.path;
        *changed = true;
        ok = false;
    }
    platform::CloseFile(in);
    ok = platform::CloseFile(out) && ok;
    if (ok && !VersionOf(db, before, header.data(), header.size(), why)) ok = false;
    *identity = Identity::Of(before);
    return ok;
}

// One reading of the whole source into download; on failure nothing of it
// is left there.
bool CopySource(std::vector<Database>& dbs, const std::string& download, int attempt,
                std::string* why, bool* changed) {
    std::vector<std::string> copied;
    std::vector<Identity> identities;
    long long budget = kMaxSetBytes;
    auto fail = [&] {
        for (const std::string& path : copied) platform::RemovePath(path.c_str());
        return false;
    };
    for (Database& db : dbs) {
        const std::string target = download + "/" + db.name;
        Identity identity;
        bool created = false;
        const bool ok = CopyStable(db, target, attempt, &identity, budget, why, changed, &created);
        if (created) copied.push_back(target);
        if (!ok) return fail();
        identities.push_back(identity);
    }
    // A file replaced after its own read, while later ones were read,
    // would mix an old and a new database.
    for (size_t i = 0; i < dbs.size(); ++i) {
        struct stat st;
        if (stat(dbs[i].path.c_str(), &st) != 0 || !(Identity::Of(st) == identities[i])) {
            *why = "the database changed while the source was read: " + dbs[i].path;
            *changed = true;
            return fail();
        }
    }
    return true;
}

// Loads one copied database alone in the engine; an empty text when it
// loads with signatures (or is a list without any of its own).
std::string CheckInEngine(const ZelEngineApi& api, const std::string& download,
                          const Database& db) {
    const std::string dir = download + "/" + kCheckDir;
    const std::string link = dir + "/" + db.name;
    if (!platform::MakeDirectory(dir.c_str(), 0700)) return "cannot check " + db.name;
    std::string why;
    if (::link((download + "/" + db.name).c_str(), link.c_str()) != 0) {
        why = "cannot check " + db.name;
    } else {
        int32_t error = 0;
        ZELHANDLE engine = api.EngineInit(dir.c_str(), "", 0, 0, 0, &error);
        uint32_t count = 0;
        if (engine == nullptr) {
            why = "the engine does not load " + db.path + " (error " + std::to_string(error) + ")";
        } else {
            api.GetVirusDefCount(engine, &count);
            api.EngineClose(engine);
            if (count == 0 && !CarriesNoSignatures(db.name))
                why = "the engine loads no signature from " + db.path;
        }
        platform::RemovePath(link.c_str());
    }
    platform::RemoveDirectory(dir.c_str());
    return why;
}

bool DateOf(int64_t time, int* date) {
    const time_t t = static_cast<time_t>(time);
    struct tm utc = {};
    if (gmtime_r(&t, &utc) == nullptr) return false;
    *date = (utc.tm_year + 1900) * 10000 + (utc.tm_mon + 1) * 100 + utc.tm_mday;
    return true;
}

// A look at the versions before any copy: true when every database could
// be read and none is newer than the record (an unchanged source then
// costs no copy).
bool UnchangedAtAGlance(const std::vector<Database>& dbs,
                        const std::map<std::string, Version>& record) {
    std::vector<Database> looked = dbs;
    std::string why;  // a database that cannot be read is judged after the copy
    for (Database& db : looked) {
        struct stat st;
        std::string header;
        if (stat(db.path.c_str(), &st) != 0 ||
            (IsContainer(db.name) && !PeekHeader(db.path, header)) ||
            !VersionOf(db, st, header.data(), header.size(), &why))
            return false;
    }
    return !IsNewer(looked, record);
}

// Loads every copied database alone in the engine: empty, or why one of
// them (or the engine itself) failed.
std::string CheckAllInEngine(const std::string& download, const std::vector<Database>& dbs) {
    ZelEngineApi api;
    if (ZELGetEngineApi(&api) != ZEL_OK) return "the engine is not available";
    for (const Database& db : dbs) {
        std::string why = CheckInEngine(api, download, db);
        if (!why.empty()) return why;
    }
    return std::string();
}

// Dates a set by its newest database, one revision above the store's newest
// set when that is of the same date or later. False with why when no
// revision is left.
bool JudgeDate(const std::vector<Database>& dbs, bool haveSet, int newestDate,
               int newestRevision, int& date, int& revision, std::string* why) {
    int64_t newest = 0;
    for (const Database& db : dbs) newest = std::max(newest, db.time);
    if (!DateOf(newest, &date)) date = 0;
    revision = 1;
    if (haveSet && newestDate >= date) {
        date = newestDate;
        revision = newestRevision + 1;
    }
    if (revision > 255) {
        *why = "no revision left for a set of " + std::to_string(date);
        return false;
    }
    return true;
}

// The set to write from the copied databases, with the record of their
// versions.
DefsSetPlan PlanSet(int date, int revision, const ClamSetOptions& options,
                    const std::vector<std::string>& previous, const std::vector<Database>& dbs,
                    const std::string& download) {
    DefsSetPlan plan;
    plan.year = date / 10000;
    plan.month = date / 100 % 100;
    plan.day = date % 100;
    plan.revision = revision;
    plan.obsoleteFiles = options.obsoleteFiles;
    // An installed set starts as a copy of the one before: databases the
    // source no longer holds (daily.cvd once freshclam keeps daily.cld) go.
    for (const std::string& old : previous) {
        bool kept = false;
        for (const Database& db : dbs) kept = kept || db.name == old;
        if (!kept) plan.obsoleteFiles.push_back(old);
    }
    plan.sourceRecord = "; the databases this set was built from\n[" +
                        std::string(kRecordSection) + "]\n";
    for (const Database& db : dbs) {
        plan.signatureFiles.push_back(download + "/" + db.name);
        plan.sourceRecord += db.name + "=" + db.version.Text() + "\n";
    }
    return plan;
}

}  // namespace

bool ParseClamHeader(const char* bytes, size_t size, ClamHeader* out) {
    if (bytes == nullptr || size < kHeaderSize) return false;
    std::string header(bytes, kHeaderSize);
    const size_t end = header.find_last_not_of(std::string(" \0", 2));
    header.resize(end == std::string::npos ? 0 : end + 1);
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        const size_t colon = header.find(':', at);
        fields.push_back(header.substr(at, colon == std::string::npos ? std::string::npos
                                                                       : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    uint64_t version, signatures, stime;
    if (fields.size() < 9 || fields[0] != "ClamAV-VDB" ||
        !ParseDecimal(fields[2], UINT32_MAX, &version) ||
        !ParseDecimal(fields[3], UINT32_MAX, &signatures) ||
        !ParseDecimal(fields[8], INT64_MAX, &stime))
        return false;
    if (out) {
        out->version = static_cast<uint32_t>(version);
        out->signatures = static_cast<uint32_t>(signatures);
        out->buildTime = static_cast<int64_t>(stime);
    }
    return true;
}

std::string ListClamDatabases(const std::vector<std::string>& inputs,
                              std::vector<std::string>* files) {
    std::map<std::string, std::string> byName;
    auto add = [&](const std::string& path) -> std::string {
        const std::string name = BaseName(path);
        auto [it, added] = byName.emplace(name, path);
        if (!added) return "two databases named " + name + ": " + it->second + ", " + path;
        if (byName.size() > kMaxDatabases) return "more than 1024 databases";
        return std::string();
    };
    for (const std::string& input : inputs) {
        struct stat st;
        if (input.empty() || stat(input.c_str(), &st) != 0) return "not found: " + input;
        if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> names;
            if (!platform::ListDirectory(input.c_str(), &names)) return "cannot list " + input;
            for (const std::string& name : names) {
                const std::string path = input + "/" + name;
                struct stat entry;
                if (!IsClamDatabaseName(name) || lstat(path.c_str(), &entry) != 0 ||
                    !S_ISREG(entry.st_mode))
                    continue;
                std::string why = add(path);
                if (!why.empty()) return why;
            }
        } else if (S_ISREG(st.st_mode) && IsClamDatabaseName(BaseName(input))) {
            std::string why = add(input);
            if (!why.empty()) return why;
        } else {
            return "not a database file (" +
                   std::string(".cvd .cld .cud .hdb .hsb .ndb .ldb .mdb .msb .cdb .ign2 .fp") +
                   "): " + input;
        }
    }
    if (byName.empty()) return "no database found in the source";
    files->clear();
    for (const auto& entry : byName) files->push_back(entry.second);
    return std::string();
}

ClamBuildResult BuildClamSet(const std::vector<std::string>& inputs, const std::string& download,
                             const ClamSetOptions& options, std::string* name, std::string* why) {
    std::string ignored;
    if (why == nullptr) why = &ignored;
    std::vector<std::string> files;
    *why = ListClamDatabases(inputs, &files);
    if (!why->empty()) return kClamSetRefused;
    std::vector<Database> dbs;
    for (const std::string& path : files) dbs.push_back({path, BaseName(path), {}, 0});

    std::map<std::string, Version> record;
    int newestDate = 0, newestRevision = 0;
    std::vector<std::string> previous;
    const bool haveSet = NewestSet(record, newestDate, newestRevision, previous);
    const bool judge = options.date == 0;
    if (judge && haveSet && !record.empty() && UnchangedAtAGlance(dbs, record))
        return kClamNothingNewer;

    bool changed = false;
    if (!CopySource(dbs, download, 0, why, &changed)) {
        if (!changed || !CopySource(dbs, download, 1, why, &changed)) return kClamSetRefused;
    }
    auto discard = [&] {
        for (const Database& db : dbs) platform::RemovePath((download + "/" + db.name).c_str());
    };
    if (judge && haveSet && !IsNewer(dbs, record)) {
        discard();
        return kClamNothingNewer;
    }
    *why = CheckAllInEngine(download, dbs);
    if (!why->empty()) {
        discard();
        return kClamSetRefused;
    }

    int date = options.date, revision = options.revision;
    if (judge && !JudgeDate(dbs, haveSet, newestDate, newestRevision, date, revision, why)) {
        discard();
        return kClamSetRefused;
    }
    const DefsSetPlan plan = PlanSet(date, revision, options, previous, dbs, download);
    *why = WriteDefsSet(download, plan);
    if (!why->empty()) {
        discard();
        return kClamSetRefused;
    }
    if (name) *name = DefsSetName(plan);
    return kClamSetBuilt;
}

void SetClamReadHook(void (*hook)(const std::string& path, int attempt)) { s_ReadHook = hook; }
