// The plug-in as the gateway uses it: libWexlor.so loaded with dlopen from
// the program directory, its one entry point looked up by name, a scanner
// initialised on a definitions set made by the set maker (the EICAR string
// and the clamav-testfiles program), and mail messages built and read back
// with Python's email package. The repair paths run on the scanner object
// of wexlor_core with the real decomposition component and an engine that
// repairs (the real one repairs nothing).
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/files.h"
#include "core/tests/support/scoped_env.h"
#include "core/tests/support/temp_dir.h"
#include "platform/file_ops.h"
#include "platform/registry.h"
#include "scanner/wexlor_components.h"
#include "scanner/wexlor_interface.h"
#include "scanner/wexlor_scanner.h"

namespace {

// Application name passed to every Initialize call in these tests.
constexpr const char* kApp = "ZELORM_20";
// The virus names the scanner is checked to report: the first for the sample files, the second for
// eicar.com.
constexpr const char* kClamName = "Zelorm.Test.ClamAV-TestFile";
constexpr const char* kEicarName = "Zelorm.Test.EICAR";
// Directory of sample files whose containers and encodings each hold the test signature.
const std::string kTestFiles = "/usr/share/clamav-testfiles/";
// The standard antivirus test string written to eicar.com; the doubled backslash is the C++ escape
// for one backslash.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Output of a shell command; the exit status into *status when given.
std::string RunCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    // popen captures standard output only, so callers that want error text add "2>&1".
    FILE* pipe = popen(command.c_str(), "r");
    // If popen fails, the output is empty and *status is left untouched, so callers that start
    // status at -1 see a failure.
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose returns the wait status, so 0 means the command exited with code 0.
    const int rc = pclose(pipe);
    if (status)
        *status = rc;
    return out;
}

std::string Quote(const std::string& text) {
    // Single quotes keep spaces and shell characters in the path literal when the shell reads the
    // command.
    return "'" + text + "'";
}

// One leaf part of a message as Python's email package reads it.
struct MailPart {
    std::string type, name;
    int defects = 0;
    std::string data;
};

// Decodes the JSON string Python wrote (escapes of json.dumps only).
std::string FromJson(const std::string& json) {
    std::string out;
    for (size_t i = 1; i + 1 < json.size(); ++i) {
        if (json[i] != '\\') {
            out += json[i];
            continue;
        }
        const char c = json[++i];
        switch (c) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u':
                out += static_cast<char>(strtol(json.substr(i + 1, 4).c_str(), nullptr, 16));
                i += 4;
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The leaf parts of each message, by path: one run of Python for all.
std::map<std::string, std::vector<MailPart>> PartsOfAll(const std::vector<std::string>& paths) {
    std::map<std::string, std::vector<MailPart>> all;
    // One run of the helper script in "parts" mode covers all paths. A "FILE\t<path>" line starts
    // each message, and each later line reads "type\tname\tdefects\t<json data>" for one leaf
    // part.
    std::string command = "python3 " ZELORM_SOURCE_DIR "/scanner/tests/plugin_mail.py parts";
    for (const std::string& path : paths) command += " " + Quote(path);
    int status = -1;
    const std::string out = RunCommand(command, &status);
    // A failing script is reported with its output, but whatever it printed is still parsed.
    EXPECT_EQ(0, status) << out;
    std::vector<MailPart>* parts = nullptr;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.rfind("FILE\t", 0) == 0) {
            parts = &all[line.substr(5)];
            parts->clear();  // a path given twice is read twice
            continue;
        }
        std::vector<std::string> fields;
        size_t from = 0;
        // Takes the first three tab-separated fields; the rest of the line after the third tab is
        // the JSON payload.
        for (int f = 0; f < 3; ++f) {
            const size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab - from));
            from = tab + 1;
        }
        // Part lines that come before any FILE header have no list to join and are dropped.
        if (parts)
            parts->push_back(
                {fields[0], fields[1], atoi(fields[2].c_str()), FromJson(line.substr(from))});
    }
    return all;
}

std::vector<MailPart> PartsOf(const std::string& path) {
    // operator[] gives an empty list when the script printed nothing for the path.
    return PartsOfAll({path})[path];
}

std::vector<std::string> NamesOf(const std::vector<MailPart>& parts) {
    std::vector<std::string> names;
    for (const MailPart& p : parts) names.push_back(p.name);
    return names;
}

// The gateway's side of a scan, with answers the test sets.
class TestCallback final : public IScanCallback {
public:
    // Asks for every object to be processed, so decomposition reaches every part.
    int32_t ShouldScan(const char*, int32_t) override { return WEXLOR_ANSWER_PROCESS; }
    int32_t OnVirusFound(const char*, const char*, const char*, int32_t, int32_t) override {
        // Counts each virus report so a test can compare it with the number of findings in the
        // result.
        ++found;
        return 0;
    }
    int32_t OnRepairFailed(const char*, const char*, const char*, int32_t, int32_t) override {
        return 0;
    }
    int32_t GetDeletedText(const char*, const char*, char* text, int32_t size) override {
        // snprintf stays within size and always writes a terminator, cutting a longer text.
        snprintf(text, static_cast<size_t>(size), "%s", deletedText.c_str());
        return deletedAnswer;
    }
    int32_t FilterAttachment(const char* name, int32_t) override {
        const std::string n = name;
        // Blocks a name that ends in blockSuffix. With ".exe", "report.exe" is blocked, but "exe"
        // is too short to match; an empty suffix blocks nothing.
        const bool blocked =
            !blockSuffix.empty() && n.size() >= blockSuffix.size() &&
            n.compare(n.size() - blockSuffix.size(), std::string::npos, blockSuffix) == 0;
        return blocked ? WEXLOR_ANSWER_BLOCK : 0;
    }
    int32_t GetBlockedText(const char*, char* text, int32_t size) override {
        snprintf(text, static_cast<size_t>(size), "%s", blockedText.c_str());
        return WEXLOR_ANSWER_REPLACE;
    }

    int32_t deletedAnswer = WEXLOR_ANSWER_REPLACE;
    std::string deletedText = "The attachment held a virus and was removed.\n";
    std::string blockSuffix;
    std::string blockedText = "The attachment was blocked.\n";
    std::atomic<int> found{0};
};

// A finding read out of a result.
struct Finding {
    std::vector<std::string> names;
    std::string virus;
    int32_t status;
};

std::vector<Finding> FindingsOf(IScanResult* result) {
    std::vector<Finding> findings;
    // Copies each item's virus name, status and list of names in the order the item gives them,
    // then releases the item. A null item is skipped after its failed expectation.
    for (int32_t i = 0; i < result->GetItemCount(); ++i) {
        IVirusItem* item = nullptr;
        EXPECT_EQ(WEXLOR_OK, result->GetItem(static_cast<uint32_t>(i), &item));
        if (!item)
            continue;
        Finding f{{}, item->GetVirusName(), item->GetStatus()};
        for (int32_t n = 0; n < item->GetNameCount(); ++n)
            f.names.push_back(item->GetName(static_cast<uint32_t>(n)));
        findings.push_back(f);
        item->Release();
    }
    return findings;
}

// One store, one registry and one event log for the whole program: the
// plug-in reads the store's root once, when it is first used.
class PluginTest : public ::testing::Test {
protected:
    // Built once for the suite: the temp directory, the registry and event-log variables pointing
    // into it, eicar.com, the scan directory and a first definitions set, all before the plug-in
    // is loaded and first used.
    static void SetUpTestSuite() {
        s_Temp = new testsupport::TempDir("zelorm-plugin");
        s_Registry = new testsupport::ScopedEnv("ZELORM_REGISTRY", s_Temp->Path("registry.reg"));
        s_Events = new testsupport::ScopedEnv("ZELORM_EVENTLOG", s_Temp->Path("events.log"));
        testsupport::WriteWhole(s_Temp->Path("eicar.com"), kEicar);
        platform::MakeDirectory(s_Temp->Path("scan").c_str(), 0700);
        // Counter passed as --date; MakeSet uses it and then adds one, so each set it makes is
        // later than the one before.
        s_Date = 20261201;
        ASSERT_EQ(0, MakeSet({ZELORM_DEFS_DATA "/zelorm.ndb", ZELORM_DEFS_DATA "/zelorm.hdb"}));
        // RTLD_NOW resolves every symbol at load, so a missing dependency fails here with
        // dlerror's text; RTLD_LOCAL keeps the plug-in's symbols out of the global scope.
        s_Library = dlopen(ZELORM_BIN_DIR "/libWexlor.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, s_Library) << dlerror();
        s_GetScanner = reinterpret_cast<WexlorGetScannerFunc>(dlsym(s_Library, WEXLOR_ENTRY_NAME));
        ASSERT_NE(nullptr, s_GetScanner);
    }
    static void TearDownTestSuite() {
        // The library stays loaded (the gateway unloads it at exit only).
        delete s_Events;
        delete s_Registry;
        delete s_Temp;
    }

    // Installs the next set with these signature files, dropping the
    // obsolete ones the set before carried; the set maker's exit status.
    static int MakeSet(const std::vector<std::string>& signatures,
                       const std::vector<std::string>& obsolete = {}) {
        // The command is set maker, --date, --revision 1, --common-files, then one --obsolete per
        // dropped file and the signature paths, all quoted. Standard error is merged so a failure
        // shows the set maker's message.
        std::string command = std::string(ZELORM_MKDEFSET) + " --date " + std::to_string(s_Date++) +
                              " --revision 1 --common-files " + Quote(s_Temp->Path("common"));
        for (const std::string& o : obsolete) command += " --obsolete " + Quote(o);
        for (const std::string& s : signatures) command += " " + Quote(s);
        int status = -1;
        const std::string out = RunCommand(command + " 2>&1", &status);
        EXPECT_EQ(0, status) << out;
        return status;
    }

    static IWexlorner* NewScanner() {
        void* out = nullptr;
        // The caller owns the returned scanner and must Release it.
        EXPECT_EQ(WEXLOR_OK, s_GetScanner(WEXLOR_IID_SCANNER, &out));
        return static_cast<IWexlorner*>(out);
    }
    static IWexlorner* Ready() {
        IWexlorner* scanner = NewScanner();
        // Every ready scanner shares the suite's scan directory.
        EXPECT_EQ(WEXLOR_OK, scanner->Initialize(kApp, "", s_Temp->Path("scan").c_str(), 0));
        return scanner;
    }

    // A message in the test's directory with these attachments (NAME=PATH[=TYPE]).
    std::string Message(const std::string& name, const std::vector<std::string>& attachments) {
        // The helper script writes the message at path from NAME=PATH[=TYPE] arguments; its output
        // is shown only when it fails.
        const std::string path = m_Dir.Path(name);
        std::string command =
            "python3 " ZELORM_SOURCE_DIR "/scanner/tests/plugin_mail.py build " + Quote(path);
        for (const std::string& a : attachments) command += " " + Quote(a);
        int status = -1;
        const std::string out = RunCommand(command + " 2>&1", &status);
        EXPECT_EQ(0, status) << out;
        return path;
    }
    std::string File(const std::string& name, const std::string& bytes) {
        // Written in the test's own directory, and the full path is returned for use in a message.
        testsupport::WriteWhole(m_Dir.Path(name), bytes);
        return m_Dir.Path(name);
    }

    static inline testsupport::TempDir* s_Temp = nullptr;
    static inline testsupport::ScopedEnv* s_Registry = nullptr;
    static inline testsupport::ScopedEnv* s_Events = nullptr;
    static inline int s_Date = 0;
    static inline void* s_Library = nullptr;
    static inline WexlorGetScannerFunc s_GetScanner = nullptr;

    // A directory per test, so one test's files never collide with another's.
    testsupport::TempDir m_Dir{"zelorm-plugin-case"};
};

TEST_F(PluginTest, ExportsOnlyItsEntryPointAndFindsItsLibrariesBesideItself) {
    const std::string library = ZELORM_BIN_DIR "/libWexlor.so";
    // The defined dynamic symbols must be the entry point alone, and the library must carry a
    // $ORIGIN runpath and need both engine libraries.
    EXPECT_EQ("WexlorGetScanner\n",
              RunCommand("nm -D --defined-only " + Quote(library) + " | awk '{print $3}'"));
    const std::string dynamic = RunCommand("readelf -d " + Quote(library));
    EXPECT_NE(std::string::npos, dynamic.find("(RUNPATH)")) << dynamic;
    EXPECT_NE(std::string::npos, dynamic.find("Library runpath: [$ORIGIN]")) << dynamic;
    EXPECT_NE(std::string::npos, dynamic.find("[libZELAPI32.so]"));
    EXPECT_NE(std::string::npos, dynamic.find("[libRav2.so]"));

    // out starts non-null by pointing at itself, so the next check proves the failing call wrote
    // null.
    void* out = &out;
    EXPECT_EQ(WEXLOR_NO_INTERFACE, s_GetScanner(3, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(WEXLOR_NO_INTERFACE, s_GetScanner(WEXLOR_IID_SCANNER, nullptr));
    // Ids 0 to 2 each give an object whose one Release drops its count to 0.
    for (int32_t id : {0, 1, 2}) {
        ASSERT_EQ(WEXLOR_OK, s_GetScanner(id, &out));
        EXPECT_EQ(0, static_cast<IWexlorner*>(out)->Release());
    }
}

TEST_F(PluginTest, InitialisesOnTheStoresSetAndReportsIt) {
    IWexlorner* scanner = Ready();
    EXPECT_EQ(WEXLOR_FAILED, scanner->Initialize(kApp, "", "", 0));
    IDefsInfo* info = nullptr;
    ASSERT_EQ(WEXLOR_OK, scanner->GetDefsInfo(&info));
    EXPECT_EQ(2u, info->GetVirusCount());
    EXPECT_NE(std::string::npos, std::string(info->GetDefsDir()).find("VirusDefs/2026"));
    EXPECT_EQ(1u, info->GetRevision());
    EXPECT_EQ(0, info->Release());

    IVirusItem* item = nullptr;
    ASSERT_EQ(WEXLOR_OK, scanner->ScanFile(s_Temp->Path("eicar.com").c_str(), 1, &item));
    ASSERT_NE(nullptr, item);
    EXPECT_STREQ(kEicarName, item->GetVirusName());
    EXPECT_EQ(WEXLOR_STATUS_LEFT, item->GetStatus()) << "the engine repairs nothing";
    EXPECT_NE(0, item->GetVirusId());
    EXPECT_EQ(0, item->Release());
    EXPECT_EQ(0, scanner->Release());

    // The last scanner closed the engine: a new one starts unready.
    scanner = NewScanner();
    EXPECT_EQ(WEXLOR_NOT_INITIALIZED,
              scanner->ScanFile(s_Temp->Path("eicar.com").c_str(), 0, &item));
    EXPECT_EQ(0, scanner->Release());
}

TEST_F(PluginTest, ScansGoOnWhileDefinitionsAreReloaded) {
    // Four threads run until stop. Even-numbered threads scan eicar.com and odd-numbered ones
    // decompose a message carrying it. Any call that fails or misses the virus counts as a
    // failure, so no reload may interrupt a scan.
    IWexlorner* scanner = Ready();
    const std::string message = Message("m.eml", {"eicar.com=" + s_Temp->Path("eicar.com")});
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, scans{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            TestCallback callback;
            while (!stop) {
                if (t % 2 == 0) {
                    IVirusItem* item = nullptr;
                    const int32_t rc =
                        scanner->ScanFile(s_Temp->Path("eicar.com").c_str(), 0, &item);
                    if (rc != WEXLOR_OK || !item || strcmp(item->GetVirusName(), kEicarName) != 0)
                        ++failures;
                    if (item)
                        item->Release();
                } else {
                    IScanResult* result = nullptr;
                    const int32_t rc =
                        scanner->DecomposeAndScanEx(message.c_str(), 0, &callback, 0, &result, 0);
                    if (rc != WEXLOR_OK || !result || result->GetItemCount() != 1)
                        ++failures;
                    if (result)
                        result->Release();
                }
                ++scans;
            }
        });
    const std::vector<std::string> good = {ZELORM_DEFS_DATA "/zelorm.ndb",
                                           ZELORM_DEFS_DATA "/zelorm.hdb"};
    // Each round installs a fresh set. NewerDefsAvailable reports it, the first ReloadDefs takes
    // it up, and a second finds nothing newer.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, MakeSet(good));
        EXPECT_EQ(1, scanner->NewerDefsAvailable());
        EXPECT_EQ(WEXLOR_OK, scanner->ReloadDefs());
        EXPECT_EQ(WEXLOR_DEFS_CURRENT, scanner->ReloadDefs());
    }
    IDefsInfo* info = nullptr;
    ASSERT_EQ(WEXLOR_OK, scanner->GetDefsInfo(&info));
    const std::string goodDir = info->GetDefsDir();
    info->Release();

    // A newer set the engine cannot load: the old one keeps scanning. The set
    // maker refuses such a file, so the set is made of a sound one that is
    // then spoilt where it is installed (as a damaged disk or a hand would).
    const std::string broken = File("broken.ndb", "Zelorm.Broken:0:*:5a656c6f726d2d62726f6b656e2d7465737421\n");
    ASSERT_EQ(0, MakeSet({good[0], good[1], broken}));
    std::string newest;
    // Set directories lie beside the current one; newest is the greatest path, by string
    // comparison, among those whose name starts with a digit.
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(goodDir).parent_path())) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() && !name.empty() && isdigit(static_cast<unsigned char>(name[0])))
            newest = std::max(newest, entry.path().string());
    }
    ASSERT_NE(goodDir, newest);
    // The installed copy gets a pattern that is not hex, which the engine refuses on reload.
    testsupport::WriteWhole(newest + "/broken.ndb", "Zelorm.Broken:0:*:not-hex\n");
    EXPECT_EQ(WEXLOR_FAILED, scanner->ReloadDefs());
    ASSERT_EQ(WEXLOR_OK, scanner->GetDefsInfo(&info));
    EXPECT_EQ(goodDir, info->GetDefsDir());
    info->Release();
    // The refused set is still newer than the one in use, so it stays on offer.
    EXPECT_EQ(1, scanner->NewerDefsAvailable());
    // The failure goes to the event log that the suite pointed ZELORM_EVENTLOG at.
    const std::string events = testsupport::ReadWhole(s_Temp->Path("events.log"));
    EXPECT_NE(std::string::npos,
              events.find("\t\t1\t0x00000000\tWexlor: The virus engine could not be restarted"))
        << events;
    EXPECT_NE(std::string::npos, events.find("Scanning goes on with the definitions in")) << events;
    // The engine's reason names the file it refused.
    EXPECT_NE(std::string::npos, events.find("The engine says: ")) << events;
    EXPECT_NE(std::string::npos, events.find("/broken.ndb")) << events;

    // A mended set after it is taken up again.
    ASSERT_EQ(0, MakeSet(good, {"broken.ndb"}));
    EXPECT_EQ(WEXLOR_OK, scanner->ReloadDefs());
    EXPECT_EQ(WEXLOR_OK, scanner->SetHeuristicLevel(1));
    // The threads stop only after every reload, so scanning overlapped all of them; scans above 0
    // shows that the threads ran.
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_GT(scans.load(), 0);
    EXPECT_EQ(0, scanner->Release());
}

TEST_F(PluginTest, EachContainerAttachedToAMessageIsFound) {
    IWexlorner* scanner = Ready();
    const char* const samples[] = {"clam.zip",     "clam.tar.gz",          "clam.cab",
                                   "clam.arj",     "clam.exe.szdd",        "clam.tnef",
                                   "clam.exe.rtf", "clam.exe.mbox.base64", "clam.exe.mbox.uu",
                                   "clam.mail"};
    // All in one message: each is found under its own attachment's name.
    std::vector<std::string> attachments;
    // Each attachment is named after its sample file, which is the name the findings are matched
    // on.
    for (const char* sample : samples)
        attachments.push_back(std::string(sample) + "=" + kTestFiles + sample);
    const std::string message = Message("samples.eml", attachments);
    TestCallback callback;
    IScanResult* result = nullptr;
    ASSERT_EQ(WEXLOR_OK, scanner->DecomposeAndScanEx(message.c_str(), 0, &callback, 0, &result, 0));
    const std::vector<Finding> findings = FindingsOf(result);
    std::string seen;
    for (const Finding& f : findings) {
        for (const std::string& n : f.names) seen += n + " < ";
        seen += f.virus + "\n";
    }
    // A sample passes when some finding has the test virus name, ends its names with the sample's
    // name and was left in place.
    for (const char* sample : samples) {
        bool found = false;
        for (const Finding& f : findings)
            found |=
                f.virus == kClamName && f.names.back() == sample && f.status == WEXLOR_STATUS_LEFT;
        EXPECT_TRUE(found) << sample << " among:\n" << seen;
    }
    // Level 0 leaves the message as it is, so the result names the input file itself.
    EXPECT_EQ(message, result->GetFileName());
    EXPECT_EQ(0, result->Release());
    EXPECT_EQ(0, scanner->Release());
}

// What a message of a text body, an infected attachment and a clean one
// holds after a scan at each action level (the engine repairs nothing).
TEST_F(PluginTest, EachActionLevelLeavesTheMessageAsItSays) {
    IWexlorner* scanner = Ready();
    const std::string clean = File("clean.txt", "nothing to see\r\n");
    const std::string replacement = "The attachment held a virus and was removed.\r\n";
    struct Case {
        int32_t level;
        int32_t deletedAnswer;
        int32_t status;
        std::vector<std::string> names;  // leaf parts afterwards ("" the body)
    } cases[] = {
        {0, WEXLOR_ANSWER_REPLACE, WEXLOR_STATUS_LEFT, {"", "eicar.com", "clean.txt"}},
        {1, WEXLOR_ANSWER_REPLACE, WEXLOR_STATUS_LEFT, {"", "eicar.com", "clean.txt"}},
        {2, WEXLOR_ANSWER_REPLACE, WEXLOR_STATUS_DELETED, {"", "DELETED0.TXT", "clean.txt"}},
        {2, 0, WEXLOR_STATUS_DELETED, {"", "clean.txt"}},
        {3, 0, WEXLOR_STATUS_DELETED, {"", "clean.txt"}},
        {4, WEXLOR_ANSWER_REPLACE, WEXLOR_STATUS_DELETED, {"", "DELETED0.TXT", "clean.txt"}},
        {7, 0, WEXLOR_STATUS_DELETED, {"", "clean.txt"}},  // above 4 acts as 3
    };
    // One message for every case: the input is never changed.
    const std::string message = Message(
        "m.eml", {"eicar.com=" + s_Temp->Path("eicar.com"), "clean.txt=" + clean + "=text/plain"});
    const std::string original = testsupport::ReadWhole(message);
    std::vector<std::string> afters;
    // Each case runs on the same input, at the case's level and with GetDeletedText's answer set
    // to the case's answer.
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + " answer " +
                     std::to_string(c.deletedAnswer));
        TestCallback callback;
        callback.deletedAnswer = c.deletedAnswer;
        callback.deletedText = "The attachment held a virus and was removed.\n";
        IScanResult* result = nullptr;
        ASSERT_EQ(WEXLOR_OK,
                  scanner->DecomposeAndScanEx(message.c_str(), c.level, &callback, 0, &result, 0));
        const std::vector<Finding> findings = FindingsOf(result);
        ASSERT_EQ(1u, findings.size());
        EXPECT_EQ(kEicarName, findings[0].virus);
        EXPECT_EQ(std::vector<std::string>{"eicar.com"}, findings[0].names);
        EXPECT_EQ(c.status, findings[0].status);
        // The callback is new for each case, so exactly one virus report means one report per
        // scan.
        EXPECT_EQ(1, callback.found.load());

        // The input is never deleted or changed; a change is a new file.
        EXPECT_EQ(original, testsupport::ReadWhole(message));
        // A left status keeps the input's name; any other status gives a new file.
        afters.push_back(result->GetFileName());
        EXPECT_EQ(c.status == WEXLOR_STATUS_LEFT, afters.back() == message) << afters.back();
        EXPECT_EQ(0, result->Release());
    }

    // All outputs are read in one run of the script once every scan is done.
    const auto all = PartsOfAll(afters);
    for (size_t i = 0; i < afters.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("level " + std::to_string(c.level) + " answer " +
                     std::to_string(c.deletedAnswer));
        const std::vector<MailPart>& parts = all.at(afters[i]);
        // With the REPLACE answer, DELETED0.TXT takes the removed part's place; with answer 0, the
        // part is dropped entirely, at levels 2, 3 and 7 alike.
        EXPECT_EQ(c.names, NamesOf(parts));
        for (const MailPart& p : parts) {
            EXPECT_EQ(0, p.defects) << p.name;
            if (p.name == "clean.txt") {
                EXPECT_EQ("nothing to see\r\n", p.data);
            }
            if (p.name == "eicar.com") {
                EXPECT_EQ(kEicar, p.data);
            }
            if (p.name == "DELETED0.TXT") {
                EXPECT_EQ("text/plain", p.type);
                // The callback's text ends in "\n" but the part holds "\r\n", so the replacement's
                // line endings are converted when the message is written.
                EXPECT_EQ(replacement, p.data);
            }
        }
    }
    EXPECT_EQ(0, scanner->Release());
}

TEST_F(PluginTest, AnAttachmentBlockedByItsExtensionIsReplacedByTheBlockedText) {
    IWexlorner* scanner = Ready();
    const std::string message =
        Message("m.eml", {"report.exe=" + File("report.exe", "MZ harmless"),
                          "clean.txt=" + File("clean.txt", "text\r\n") + "=text/plain"});
    TestCallback callback;
    callback.blockSuffix = ".exe";
    callback.blockedText = "Blocked by the gateway.\n";

    // Only the filtering scans ask FilterAttachment.
    IScanResult* result = nullptr;
    // The plain DecomposeAndScan does not ask FilterAttachment, so report.exe stays, nothing is
    // reported and the input's name comes back.
    ASSERT_EQ(WEXLOR_OK, scanner->DecomposeAndScan(message.c_str(), 3, &callback, 0, &result));
    EXPECT_EQ(0, result->GetItemCount());
    EXPECT_EQ(message, result->GetFileName());
    EXPECT_EQ(0, result->Release());

    // The Ex form filters: report.exe is reported with no virus name and a blocked status, and the
    // blocked text takes its place.
    ASSERT_EQ(WEXLOR_OK, scanner->DecomposeAndScanEx(message.c_str(), 3, &callback, 0, &result, 0));
    const std::vector<Finding> findings = FindingsOf(result);
    ASSERT_EQ(1u, findings.size());
    EXPECT_EQ("", findings[0].virus);
    EXPECT_EQ(std::vector<std::string>{"report.exe"}, findings[0].names);
    EXPECT_EQ(WEXLOR_STATUS_BLOCKED, findings[0].status);
    const std::vector<MailPart> parts = PartsOf(result->GetFileName());
    EXPECT_EQ((std::vector<std::string>{"", "DELETED0.TXT", "clean.txt"}), NamesOf(parts));
    ASSERT_EQ(3u, parts.size());
    EXPECT_EQ("text/plain", parts[1].type);
    EXPECT_EQ("Blocked by the gateway.\r\n", parts[1].data);
    EXPECT_EQ("text\r\n", parts[2].data);
    EXPECT_EQ(0, result->Release());
    EXPECT_EQ(0, scanner->Release());
}

// An engine that repairs: the real one, whose repair rewrites the file
// without the EICAR string.
int32_t RepairingRepair(ZELHANDLE, const char* path, const char*) {
    // Ignores the virus and overwrites the file with fixed text, always returning success.
    testsupport::WriteWhole(path, "repaired\r\n");
    return ZEL_OK;
}

TEST_F(PluginTest, ARepairingEngineRepairsUnlessTheLevelForbidsIt) {
    // Copies the linked components, swaps in the repairing function and installs them. It then
    // makes a CScanner directly, so this scanner uses that engine and not the plug-in loaded with
    // dlopen.
    WexlorComponents components = LinkedWexlorComponents();
    components.engine.RepairFile = RepairingRepair;
    SetWexlorComponents(components);
    void* out = nullptr;
    ASSERT_EQ(WEXLOR_OK, (new CScanner)->QueryInterface(WEXLOR_IID_SCANNER, &out));
    IWexlorner* scanner = static_cast<IWexlorner*>(out);
    ASSERT_EQ(WEXLOR_OK, scanner->Initialize(kApp, "", s_Temp->Path("scan").c_str(), 0));

    // At levels 1 and 3, the part keeps its name and holds the repair text. At level 4, it is
    // deleted and replaced even though the repair would succeed.
    struct Case {
        int32_t level;
        int32_t status;
        std::vector<std::string> names;
        std::string data;  // of the second part
    } cases[] = {
        {1, WEXLOR_STATUS_REPAIRED, {"", "eicar.com"}, "repaired\r\n"},
        {3, WEXLOR_STATUS_REPAIRED, {"", "eicar.com"}, "repaired\r\n"},
        {4, WEXLOR_STATUS_DELETED, {"", "DELETED0.TXT"}, "Removed.\r\n"},
    };
    const std::string message = Message("m.eml", {"eicar.com=" + s_Temp->Path("eicar.com")});
    std::vector<std::string> afters;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        TestCallback callback;
        callback.deletedText = "Removed.\n";
        IScanResult* result = nullptr;
        ASSERT_EQ(WEXLOR_OK,
                  scanner->DecomposeAndScanEx(message.c_str(), c.level, &callback, 0, &result, 0));
        const std::vector<Finding> findings = FindingsOf(result);
        ASSERT_EQ(1u, findings.size());
        EXPECT_EQ(c.status, findings[0].status);
        // Each case either repairs or deletes its one finding, so the two counts together make 1.
        EXPECT_EQ(1, result->CountRepaired() + result->CountDeleted());
        afters.push_back(result->GetFileName());
        // Every case changes the message, so each result names a new file rather than the input.
        EXPECT_NE(message, afters.back());
        EXPECT_EQ(0, result->Release());
    }
    const auto all = PartsOfAll(afters);
    for (size_t i = 0; i < afters.size(); ++i) {
        SCOPED_TRACE(cases[i].level);
        const std::vector<MailPart>& parts = all.at(afters[i]);
        EXPECT_EQ(cases[i].names, NamesOf(parts));
        ASSERT_EQ(2u, parts.size());
        EXPECT_EQ(cases[i].data, parts[1].data);
    }
    EXPECT_EQ(0, scanner->Release());
}

}  // namespace
