// Definitions sets from ClamAV databases (see clam_source.h).
//
//   ParseClamHeader / ListClamDatabases
//   BuildClamSet      list, read, compare, copy stably, check in the engine, write
//   SetClamCopyHook   the tests' hook between a file's reading and its copy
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

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>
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

void (*s_CopyHook)(const std::string&, int) = nullptr;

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

// The content of one version of a database: its size and SHA-256.
struct Content {
    long long size = -1;
    std::string digest;  // 64 lower-case hex digits; empty when unknown

    bool Known() const { return size >= 0 && digest.size() == 64; }
    bool operator==(const Content& o) const {
        return Known() && o.Known() && size == o.size && digest == o.digest;
    }
};

// The version of one database as SOURCE.DAT records it: "cvd <version>"
// or "text <seconds>.<nanoseconds>", then its size and SHA-256. A record
// written before sets carried the content ("cvd 7", "text 1.000000000")
// has an unknown content, which no source matches.
struct Version {
    bool container = false;
    uint64_t major = 0;  // container version, or seconds of the time
    uint64_t minor = 0;  // nanoseconds of the time (0 for a container)
    Content content;

    std::string Text() const {
        char text[64];
        if (container)
            snprintf(text, sizeof text, "cvd %llu", static_cast<unsigned long long>(major));
        else
            snprintf(text, sizeof text, "text %llu.%09llu", static_cast<unsigned long long>(major),
                     static_cast<unsigned long long>(minor));
        return std::string(text) + " " + std::to_string(content.size) + " " + content.digest;
    }
    static bool Parse(const std::string& text, Version* out) {
        std::vector<std::string> fields;
        for (size_t at = 0; at <= text.size();) {
            size_t blank = text.find(' ', at);
            if (blank == std::string::npos) blank = text.size();
            fields.push_back(text.substr(at, blank - at));
            at = blank + 1;
        }
        Version v;
        if (fields.size() != 2 && fields.size() != 4) return false;
        if (fields[0] == "cvd") {
            v.container = true;
            if (!ParseDecimal(fields[1], UINT32_MAX, &v.major)) return false;
        } else if (fields[0] == "text") {
            const std::string& time = fields[1];
            const size_t dot = time.find('.');
            if (dot == std::string::npos || !ParseDecimal(time.substr(0, dot), INT64_MAX, &v.major) ||
                !ParseDecimal(time.substr(dot + 1), 999999999, &v.minor))
                return false;
        } else {
            return false;
        }
        if (fields.size() == 4) {
            uint64_t size = 0;
            if (!ParseDecimal(fields[2], INT64_MAX, &size) || fields[3].size() != 64 ||
                fields[3].find_first_not_of("0123456789abcdef") != std::string::npos)
                return false;
            v.content.size = static_cast<long long>(size);
            v.content.digest = fields[3];
        }
        *out = v;
        return true;
    }
};

struct Database {
    std::string path;
    std::string name;
    Version version;   // its content as read at the start of the update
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

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// How one reading of a file ended.
enum ReadOutcome { kReadDone, kReadChanged, kReadFailed };

// Reads the file at path whole through one descriptor: its content, its
// first bytes (header, may be null) and its status before the read
// (before, may be null); with out >= 0 every byte is also written there.
// The bytes are taken from budget. kReadChanged when the file went away or
// its identity (device, inode, size, modification time) moved during the
// read; kReadFailed with why for anything else.
ReadOutcome ReadWholeFile(const std::string& path, int out, long long& budget, Content* content,
                          std::string* header, struct stat* before, std::string* why) {
    const int in = platform::OpenFile(path.c_str(), O_RDONLY | O_NOFOLLOW, 0);
    if (in < 0 && errno == ENOENT) return kReadChanged;
    struct stat first;
    if (in < 0 || fstat(in, &first) != 0 || !S_ISREG(first.st_mode)) {
        if (in >= 0) platform::CloseFile(in);
        *why = "cannot read " + path;
        return kReadFailed;
    }
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
    bool ok = digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1;
    if (!ok) *why = "cannot compute the digest of " + path;
    std::vector<char> buffer(256 * 1024);
    long long size = 0;
    if (header) header->clear();
    while (ok) {
        const long n = platform::ReadSome(in, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            *why = "cannot read " + path;
            ok = false;
        } else if (n > budget) {
            *why = "the databases exceed 2 GiB";
            ok = false;
        } else if (out >= 0 &&
                   !platform::WriteAll(out, buffer.data(), static_cast<size_t>(n), nullptr)) {
            *why = "cannot write the copy of " + path;
            ok = false;
        } else if (EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<size_t>(n)) != 1) {
            *why = "cannot compute the digest of " + path;
            ok = false;
        } else {
            budget -= n;
            size += n;
            if (header && header->size() < kHeaderSize)
                header->append(buffer.data(),
                               std::min(static_cast<size_t>(n), kHeaderSize - header->size()));
        }
    }
    struct stat after, atPath;
    const bool stable = fstat(in, &after) == 0 && Identity::Of(first) == Identity::Of(after) &&
                        stat(path.c_str(), &atPath) == 0 &&
                        Identity::Of(after) == Identity::Of(atPath);
    platform::CloseFile(in);
    if (!ok) return kReadFailed;
    if (!stable) return kReadChanged;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), value, &length) != 1) {
        *why = "cannot compute the digest of " + path;
        return kReadFailed;
    }
    static const char kHex[] = "0123456789abcdef";
    content->digest.clear();
    for (unsigned i = 0; i < length; ++i) {
        content->digest += kHex[value[i] >> 4];
        content->digest += kHex[value[i] & 15];
    }
    content->size = size;
    if (before) *before = first;
    return kReadDone;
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

// True when the source holds exactly the databases of the record, each of
// the same content. A database added, gone or different in any byte (even
// with an older time) makes the source differ.
bool SameAsRecord(const std::vector<Database>& dbs, const std::map<std::string, Version>& record) {
    if (dbs.size() != record.size()) return false;
    for (const Database& db : dbs) {
        auto it = record.find(db.name);
        if (it == record.end() || !(db.version.content == it->second.content)) return false;
    }
    return true;
}

// Reads every database of the source: its content, version and time.
// kReadChanged when one went away or changed while it was read.
ReadOutcome SurveySource(std::vector<Database>& dbs, std::string* why) {
    long long budget = kMaxSetBytes;
    for (Database& db : dbs) {
        struct stat st;
        std::string header;
        const ReadOutcome read =
            ReadWholeFile(db.path, -1, budget, &db.version.content, &header, &st, why);
        if (read == kReadChanged) *why = db.path;
        if (read != kReadDone) return read;
        if (!VersionOf(db, st, header.data(), header.size(), why)) return kReadFailed;
    }
    return kReadDone;
}

// Copies the surveyed databases into download. Each copy must be exactly
// what the survey read; kReadChanged (why names the file) when one is not
// or changed while it was copied, or when one was replaced after its copy
// while later ones were copied (that would mix two moments of the
// source). attempt goes to the copy hook. On any failure nothing of it is
// left in download.
ReadOutcome CopySource(const std::vector<Database>& dbs, const std::string& download, int attempt,
                       std::string* why) {
    std::vector<std::string> copied;
    long long budget = kMaxSetBytes;
    auto fail = [&](ReadOutcome outcome) {
        for (const std::string& path : copied) platform::RemovePath(path.c_str());
        return outcome;
    };
    std::vector<Identity> identities;
    for (const Database& db : dbs) {
        if (s_CopyHook) s_CopyHook(db.path, attempt);
        const std::string target = download + "/" + db.name;
        const int out = platform::OpenFile(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (out < 0) {
            *why = "cannot write " + target;
            return fail(kReadFailed);
        }
        copied.push_back(target);
        Content content;
        struct stat st;
        ReadOutcome read = ReadWholeFile(db.path, out, budget, &content, nullptr, &st, why);
        if (!platform::CloseFile(out) && read == kReadDone) {
            *why = "cannot write " + target;
            read = kReadFailed;
        }
        if (read == kReadDone && !(content == db.version.content)) read = kReadChanged;
        if (read == kReadChanged) *why = db.path;
        if (read != kReadDone) return fail(read);
        identities.push_back(Identity::Of(st));
    }
    for (size_t i = 0; i < dbs.size(); ++i) {
        struct stat st;
        if (stat(dbs[i].path.c_str(), &st) != 0 || !(Identity::Of(st) == identities[i])) {
            *why = dbs[i].path;
            return fail(kReadChanged);
        }
    }
    return kReadDone;
}

// text with every occurrence of from replaced by to.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Loads one copied database alone in the engine; an empty text when it
// loads with signatures (or is a list without any of its own). A refusal
// carries the engine's own words, with the scratch directory's name put
// back to the source's, so the text names the source file.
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
            std::string text;
            if (api.GetLastErrorText != nullptr) {
                std::vector<char> buffer(4096);
                int32_t size = static_cast<int32_t>(buffer.size());
                if (api.GetLastErrorText(buffer.data(), &size) == ZEL_OK) text = buffer.data();
            }
            const size_t slash = db.path.find_last_of('/');
            const std::string sourceDir =
                slash == std::string::npos ? std::string(".") : db.path.substr(0, slash);
            why = "the engine does not load " + db.path + ": " +
                  (text.empty() ? "error " + std::to_string(error)
                                : ReplaceAll(text, dir, sourceDir));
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

    std::map<std::string, Version> record;
    int newestDate = 0, newestRevision = 0;
    std::vector<std::string> previous;
    const bool haveSet = NewestSet(record, newestDate, newestRevision, previous);
    const bool judge = options.date == 0;

    // The source is listed and read, compared with the record and copied;
    // a source that changes under this is taken once more from the start,
    // and refused when it changes again.
    std::vector<Database> dbs;
    for (int attempt = 0;; ++attempt) {
        std::vector<std::string> files;
        *why = ListClamDatabases(inputs, &files);
        if (!why->empty()) return kClamSetRefused;
        dbs.clear();
        for (const std::string& path : files) dbs.push_back({path, BaseName(path), {}, 0});

        ReadOutcome outcome = SurveySource(dbs, why);
        if (outcome == kReadDone) {
            if (judge && haveSet && SameAsRecord(dbs, record)) return kClamNothingNewer;
            outcome = CopySource(dbs, download, attempt, why);
        }
        if (outcome == kReadDone) break;
        if (outcome == kReadFailed) return kClamSetRefused;
        if (attempt == 1) {
            *why = "the source changed during the update: " + *why;
            return kClamSetRefused;
        }
    }
    auto discard = [&] {
        for (const Database& db : dbs) platform::RemovePath((download + "/" + db.name).c_str());
    };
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

void SetClamCopyHook(void (*hook)(const std::string& path, int attempt)) { s_CopyHook = hook; }
