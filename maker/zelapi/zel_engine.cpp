// The virus engine on libclamav (libZELAPI32.so).
//
//   ZELEngineInit(dir, ini, 0, level, 0, &err)  a compiled engine for a set
//   ZELEngineClose(h)                           waits for scans, frees it
//   ZELScanFile(h, path, ext, 0, &virus)        0 scanned; virus when found
//   ZELRepairFile(h, path, ext)                 6: nothing is repaired
//   ZELGetVirusInfo(v, item, buf, &size)        name (0) or id (261)
//   ZELFreeVirusHandle(v)
//   ZELGetVirusDefCount(h, &count)              signatures loaded
//   ZELGetVirusDBInfoEx(h, block)               five words, block[0] == 20
//   ZELGetLastErrorText(buf, &size)             why this thread's last start failed
//   ZELGetEngineApi(&api)                       the table of the above
//
// The set directory is loaded by one cl_load on the directory, as clamscan
// -d loads it: libclamav picks the database files by their names (every
// format it reads; the store's own files beside them are passed over),
// loads the ignore lists before the signatures they name, and of a .cvd and
// a .cld of one database only the newer. Loading file by file in another
// order would let a signature in "a.ndb" escape the ".ign2" that names it.
//
// A content found clean is remembered by its SHA-256 for the engine's life
// (a new set is a new engine, which starts with nothing remembered): mail
// repeats parts (texts, signatures, logos), and libclamav, which keeps such
// a cache itself, sets every scan up first, making and removing a
// temporary directory on the disk under the lock of a parent every scanning
// thread shares. Findings are never remembered.
//
// Bad input: null handles, paths or buffers answer 1 and touch nothing; a
// definitions directory that is missing, holds no database file or holds one
// libclamav refuses gives error 2 and no handle, and libclamav's own error
// lines of that load (which name the file and often the line) become the
// thread's last error text.

#include "maker/api/zel_engine.h"

#include <clamav.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#define ZEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Digest = std::array<unsigned char, 32>;

// Contents this engine found clean, by SHA-256; the oldest are forgotten
// first. Shards keep scanning threads off one another's lock.
class CleanContents {
public:
    bool Knows(const Digest& digest) {
        Shard& shard = ShardOf(digest);
        std::lock_guard<std::mutex> hold(shard.lock);
        return shard.known.count(digest) != 0;
    }

    void Remember(const Digest& digest) noexcept {
        Shard& shard = ShardOf(digest);
        std::lock_guard<std::mutex> hold(shard.lock);
        try {
            if (!shard.known.insert(digest).second) return;
            shard.order.push_back(digest);
        } catch (...) {
            shard.known.erase(digest);  // out of memory: not remembered
            return;
        }
        if (shard.order.size() > kPerShard) {
            shard.known.erase(shard.order.front());
            shard.order.pop_front();
        }
    }

private:
    // 32,768 contents: about 3 MiB.
    static constexpr std::size_t kShards = 16;
    static constexpr std::size_t kPerShard = 2048;

    struct DigestHash {
        std::size_t operator()(const Digest& d) const {
            std::size_t h;
            std::memcpy(&h, d.data(), sizeof h);  // a digest's bytes are evenly spread
            return h;
        }
    };
    struct Shard {
        std::mutex lock;
        std::unordered_set<Digest, DigestHash> known;
        std::deque<Digest> order;
    };

    Shard& ShardOf(const Digest& d) { return m_Shards[d[sizeof(std::size_t)] % kShards]; }

    Shard m_Shards[kShards];
};

}  // namespace

struct ZelEngine {
    cl_engine* engine = nullptr;
    cl_scan_options options{};
    uint32_t signatures = 0;
    uint32_t date = 0;       // yyyymmdd of the set, 0 when unknown
    uint32_t revision = 0;
    std::shared_mutex scans;  // shared by each scan, exclusive by close
    CleanContents clean;
};

struct ZelVirus {
    std::string name;
    uint32_t id = 0;
};

namespace {

// The error lines libclamav reports while this thread loads a set; null
// outside a load, so the messages of scans (and of other threads) are
// dropped.
thread_local std::string* t_loadErrors = nullptr;
// Why the last ZELEngineInit on this thread failed; empty after a success.
thread_local std::string t_lastError;

// Sets the thread's last error text; an allocation failure leaves it empty
// rather than escape from a C entry point.
void KeepLastError(const std::string& why) noexcept {
    try {
        t_lastError = why;
    } catch (...) {
        t_lastError.clear();
    }
}

// Bounds the error text: a broken file can make libclamav report one line
// per signature.
constexpr size_t kMaxErrorText = 2048;

// libclamav's message callback: nothing may be thrown back into C.
void CollectMessage(enum cl_msg severity, const char*, const char* msg, void*) noexcept {
    if (!t_loadErrors || severity != CL_MSG_ERROR || !msg) return;
    try {
        std::string line = msg;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty() || t_loadErrors->size() >= kMaxErrorText) return;
        if (!t_loadErrors->empty()) *t_loadErrors += "; ";
        *t_loadErrors += line;
        if (t_loadErrors->size() > kMaxErrorText) t_loadErrors->resize(kMaxErrorText);
    } catch (...) {
        // The line is lost; the load's own result still says it failed.
    }
}

bool ClamReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        // libclamav prints its messages on stderr unless told otherwise; a
        // library inside a service must stay quiet. Errors of a load are
        // kept for ZELGetLastErrorText instead.
        cl_set_clcb_msg(&CollectMessage);
        ready = cl_init(CL_INIT_DEFAULT) == CL_SUCCESS;
    });
    return ready;
}

// Loads the set directory into engine; on failure *why says what failed.
// The directory is checked first: libclamav answers a missing directory and
// one without database files alike ("can't open"), which names neither.
cl_error_t LoadSet(const char* dir, cl_engine* engine, unsigned int* loaded, std::string* why) {
    struct stat st {};
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = std::string("no definitions directory \"") + dir + "\"";
        return CL_EOPEN;
    }
    std::string messages;
    t_loadErrors = &messages;
    // The options clamscan loads with by default: phishing signatures and
    // signed bytecode; no PUA databases (".ndu", ".ldu", ".hdu", ...).
    cl_error_t rc = cl_load(dir, engine, loaded, CL_DB_STDOPT);
    if (rc == CL_SUCCESS) {
        rc = cl_engine_compile(engine);
        if (rc != CL_SUCCESS) *why = std::string("the definitions in \"") + dir +
                                    "\" could not be compiled: " + cl_strerror(rc);
    } else {
        *why = std::string("the definitions in \"") + dir + "\" could not be loaded: " +
               cl_strerror(rc);
    }
    t_loadErrors = nullptr;
    if (rc != CL_SUCCESS && !messages.empty()) *why += " (" + messages + ")";
    return rc;
}

// "20260105.012" -> date 20260105, revision 12; anything else leaves both 0.
void ReadSetName(const std::string& dir, uint32_t& date, uint32_t& revision) {
    std::string base = dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    if (base.size() != 12 || base[8] != '.') return;
    for (size_t i = 0; i < base.size(); ++i)
        if (i != 8 && (base[i] < '0' || base[i] > '9')) return;
    uint32_t d = std::stoul(base.substr(0, 8));
    uint32_t r = std::stoul(base.substr(9));
    uint32_t month = d / 100 % 100, day = d % 100;
    if (month < 1 || month > 12 || day < 1 || day > 31) return;
    date = d;
    revision = r;
}

// Files up to this size are read into a buffer of the scanning thread and
// scanned from memory. A file libclamav opens itself gets a mapping of its
// own per scan, made under a lock every scanning thread shares, and its
// munmap interrupts every CPU that runs a thread of the process to flush its
// TLB: with many small parts scanned at once, the scanning threads spent
// more time waiting on each other there than scanning. Larger files are
// still mapped (their scan outweighs the mapping, and no thread keeps a
// buffer of their size).
constexpr size_t kMemoryScanLimit = 1u << 20;
constexpr ssize_t kReadFailed = -1;

// The scanning thread's buffer: grows to the largest file it read, at most
// kMemoryScanLimit, and stays with the thread.
struct ScanBuffer {
    std::unique_ptr<unsigned char[]> data;
    size_t capacity = 0;
};
thread_local ScanBuffer t_scanBuffer;

// Reads the whole of path into t_scanBuffer when it is a regular file of 1
// to kMemoryScanLimit bytes and answers its size; 0 when it is to be
// scanned from the file (empty, larger, or no buffer to be had);
// kReadFailed when it cannot be opened or read.
ssize_t ReadSmallFile(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kReadFailed;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return kReadFailed;
    }
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > kMemoryScanLimit) {
        close(fd);
        return 0;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (t_scanBuffer.capacity < size) {
        std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[size]);
        if (!grown) {
            close(fd);
            return 0;
        }
        t_scanBuffer.data = std::move(grown);
        t_scanBuffer.capacity = size;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, t_scanBuffer.data.get() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return kReadFailed;
        }
        if (n == 0) break;  // cut short meanwhile: the bytes that are there
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done > 0 ? static_cast<ssize_t>(done) : 0;
}

uint32_t VirusId(const std::string& name) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash & 0x7fffffffu;
}

std::string CleanName(const char* raw) {
    std::string name = raw ? raw : "";
    static const std::string kSuffix = ".UNOFFICIAL";
    if (name.size() > kSuffix.size() &&
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
        name.erase(name.size() - kSuffix.size());
    return name;
}

}  // namespace

ZEL_EXPORT ZELHANDLE ZELEngineInit(const char* defsDir, const char* iniPath, int32_t reserved1,
                                   uint16_t heuristicLevel, int32_t reserved2, int32_t* error) {
    (void)iniPath;
    (void)reserved1;
    (void)reserved2;
    int32_t ignored;
    if (!error) error = &ignored;
    t_lastError.clear();
    auto decline = [&](int32_t code, const char* why) -> ZELHANDLE {
        KeepLastError(why);
        *error = code;
        return nullptr;
    };
    if (!defsDir || !*defsDir) return decline(ZEL_ERR_ARGUMENT, "no definitions directory given");
    if (heuristicLevel > 3) return decline(ZEL_ERR_ARGUMENT, "heuristic level outside 0 to 3");
    if (!ClamReady()) return decline(ZEL_ERR_START, "libclamav could not be initialised");
    ZelEngine* zel = new (std::nothrow) ZelEngine;
    if (!zel || !(zel->engine = cl_engine_new())) {
        delete zel;
        return decline(ZEL_ERR_MEMORY, "out of memory");
    }

    std::string why;
    unsigned int loaded = 0;
    cl_error_t rc = CL_EMEM;
    try {
        rc = LoadSet(defsDir, zel->engine, &loaded, &why);
    } catch (const std::bad_alloc&) {
        t_loadErrors = nullptr;
        rc = CL_EMEM;
        why.clear();
    }
    if (rc == CL_EMEM && why.empty()) why = "out of memory";
    if (rc != CL_SUCCESS) {
        cl_engine_free(zel->engine);
        delete zel;
        return decline(rc == CL_EMEM ? ZEL_ERR_MEMORY : ZEL_ERR_DEFS, why.c_str());
    }
    zel->signatures = loaded;

    // One fixed option set for the engine's life: libclamav caches clean
    // results by content, so options must not change between scans.
    zel->options.general = heuristicLevel > 0 ? CL_SCAN_GENERAL_HEURISTICS : 0;
    zel->options.parse = ~0u & ~(CL_SCAN_PARSE_ARCHIVE | CL_SCAN_PARSE_MAIL);
    ReadSetName(defsDir, zel->date, zel->revision);
    *error = ZEL_OK;
    return zel;
}

ZEL_EXPORT int32_t ZELEngineClose(ZELHANDLE zel) {
    if (!zel) return ZEL_ERR_BADARG;
    {
        std::unique_lock<std::shared_mutex> wait(zel->scans);
        cl_engine_free(zel->engine);
        zel->engine = nullptr;
    }
    delete zel;
    return ZEL_OK;
}

ZEL_EXPORT int32_t ZELScanFile(ZELHANDLE zel, const char* path, const char* extension,
                               int32_t reserved, ZELVIRUS* virus) {
    (void)extension;  // libclamav types files by content
    (void)reserved;
    if (virus) *virus = nullptr;
    if (!zel || !path || !virus) return ZEL_ERR_BADARG;
    std::shared_lock<std::shared_mutex> scanning(zel->scans);
    if (!zel->engine) return ZEL_ERR_BADARG;
    const char* name = nullptr;
    unsigned long scanned = 0;
    cl_scan_options options = zel->options;
    cl_error_t rc = CL_CLEAN;
    const ssize_t size = ReadSmallFile(path);
    if (size == kReadFailed) return ZEL_ERR_READ;
    Digest digest;
    bool hashed = false;
    if (size > 0) {
        unsigned int length = digest.size();
        hashed = cl_sha256(t_scanBuffer.data.get(), static_cast<size_t>(size), digest.data(),
                           &length) != nullptr &&
                 length == digest.size();
        if (hashed && zel->clean.Knows(digest)) return ZEL_OK;
        cl_fmap_t* map = cl_fmap_open_memory(t_scanBuffer.data.get(), static_cast<size_t>(size));
        if (!map) return ZEL_ERR_MEMORY;
        rc = cl_scanmap_callback(map, path, &name, &scanned, zel->engine, &options, nullptr);
        cl_fmap_close(map);
        if (rc == CL_CLEAN && hashed) zel->clean.Remember(digest);
    } else {
        rc = cl_scanfile(path, &name, &scanned, zel->engine, &options);
    }
    if (rc == CL_CLEAN) return ZEL_OK;
    if (rc == CL_VIRUS) {
        ZelVirus* found = new (std::nothrow) ZelVirus;
        if (!found) return ZEL_ERR_MEMORY;
        found->name = CleanName(name);
        found->id = VirusId(found->name);
        *virus = found;
        return ZEL_OK;
    }
    if (rc == CL_EOPEN || rc == CL_ESTAT || rc == CL_EREAD) return ZEL_ERR_READ;
    return ZEL_ERR_SCAN;
}

ZEL_EXPORT int32_t ZELRepairFile(ZELHANDLE zel, const char* path, const char* extension) {
    (void)extension;
    if (!zel || !path) return ZEL_ERR_BADARG;
    // libclamav finds; it does not disinfect, and no repair is invented here.
    return ZEL_ERR_NOT_REPAIRABLE;
}

ZEL_EXPORT int32_t ZELGetVirusInfo(ZELVIRUS virus, int32_t item, char* buffer, int32_t* size) {
    if (!virus || !buffer || !size || *size <= 0) return ZEL_ERR_BADARG;
    std::string text;
    if (item == ZEL_INFO_NAME)
        text = virus->name;
    else if (item == ZEL_INFO_ID)
        text = std::to_string(virus->id);
    else
        return ZEL_ERR_BADARG;
    if (static_cast<int64_t>(text.size()) + 1 > *size) {
        *size = static_cast<int32_t>(text.size() + 1);
        buffer[0] = '\0';
        return ZEL_ERR_BUFFER;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return ZEL_OK;
}

ZEL_EXPORT int32_t ZELFreeVirusHandle(ZELVIRUS virus) {
    delete virus;
    return ZEL_OK;
}

ZEL_EXPORT int32_t ZELGetVirusDefCount(ZELHANDLE zel, uint32_t* count) {
    if (!zel || !count) return ZEL_ERR_BADARG;
    *count = zel->signatures;
    return ZEL_OK;
}

ZEL_EXPORT int32_t ZELGetVirusDBInfoEx(ZELHANDLE zel, uint32_t* block) {
    if (!zel || !block || block[0] != 20) return ZEL_ERR_BADARG;
    uint32_t year = zel->date / 10000, month = zel->date / 100 % 100, day = zel->date % 100;
    block[1] = zel->signatures;
    block[2] = zel->date;
    block[3] = zel->revision;
    block[4] = zel->date ? (year << 20 | month << 16 | day << 11 | (zel->revision & 0x7ff)) : 0;
    return ZEL_OK;
}

ZEL_EXPORT int32_t ZELGetLastErrorText(char* buffer, int32_t* size) {
    if (!buffer || !size || *size <= 0) return ZEL_ERR_BADARG;
    const std::string& text = t_lastError;
    if (static_cast<int64_t>(text.size()) + 1 > *size) {
        *size = static_cast<int32_t>(text.size() + 1);
        buffer[0] = '\0';
        return ZEL_ERR_BUFFER;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return ZEL_OK;
}

ZEL_EXPORT int32_t ZELGetEngineApi(ZelEngineApi* api) {
    if (!api) return ZEL_ERR_BADARG;
    api->EngineInit = &ZELEngineInit;
    api->EngineClose = &ZELEngineClose;
    api->ScanFile = &ZELScanFile;
    api->RepairFile = &ZELRepairFile;
    api->GetVirusInfo = &ZELGetVirusInfo;
    api->FreeVirusHandle = &ZELFreeVirusHandle;
    api->GetVirusDefCount = &ZELGetVirusDefCount;
    api->GetVirusDBInfoEx = &ZELGetVirusDBInfoEx;
    api->GetLastErrorText = &ZELGetLastErrorText;
    return ZEL_OK;
}
