// mkdefset: makes a complete definitions set of ClamAV databases and
// installs it into the shared store the way an update does, optionally
// moving an application onto the newest set.
//
//   mkdefset [--date YYYYMMDD --revision N] [--obsolete NAME]...
//            [--app ID] [--common-files DIR] DATABASE-OR-DIRECTORY...
//
// Inputs are database files (.cvd .cld .cud .hdb .hsb .ndb .ldb .mdb .msb
// .cdb .ign2 .fp) and directories of them (other files in a directory are
// passed over). Every database must load in the engine on its own, with
// signatures; one that does not (a container that does not verify, a
// malformed file) is named in the error and the store keeps what it has.
// Without --date and --revision the set is dated by the newest database,
// its revision one above the store's newest set of that date, and it is
// made only when the databases differ from those the newest set was built
// of: one added or removed, or one whose size or SHA-256 changed (as the
// update client judges, maker/kelbrook/clam_source.h).
//
// --common-files sets the registry's "CommonFilesDir" first (the base under
// which a new store is created). The set is written into the download
// directory of an update-client update (PreUpdate), installed by PostUpdate
// when it is newer than the newest set, and with --app the application is
// then moved to the newest set (UseNewestDefs). The newest set's directory
// is printed on standard output.
//
// Exit codes: 0 done (also when nothing had changed: a message on standard
// error says so), 1 the store or a database was refused or failed, 2 bad
// arguments. Bad arguments get one line on standard error and change
// nothing. --help (or -h) anywhere prints the usage on standard output and
// exits 0 without doing anything else.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "defs/defs_set.h"
#include "defs/shared_defs.h"
#include "maker/kelbrook/clam_source.h"
#include "platform/registry.h"

namespace {

constexpr const char* kUsage =
    "usage: mkdefset [--date YYYYMMDD --revision N] [--obsolete NAME]... [--app ID]\n"
    "                [--common-files DIR] DATABASE-OR-DIRECTORY...\n";

int Usage(const char* why) {
    fprintf(stderr, "mkdefset: %s\n", why);
    fputs(kUsage, stderr);
    return 2;
}

// The answer to --help: what the program does and its usage, on standard
// output. Exit code 0.
int Help() {
    fputs("mkdefset: makes a definitions set of ClamAV databases (files, or folders of\n"
          "them) and installs it into the shared definitions store as an update does.\n",
          stdout);
    fputs(kUsage, stdout);
    fputs("  --date, --revision  the set's date and revision (else from the newest database)\n"
          "  --obsolete NAME     a file of older sets the new set no longer holds\n"
          "  --app ID            move the application ID onto the newest set\n"
          "  --common-files DIR  the base folder of the store (written to the registry)\n"
          "The registry file is the one ZELORM_REGISTRY names. Exit codes: 0 done,\n"
          "1 refused or failed, 2 bad arguments.\n",
          stdout);
    return 0;
}

bool ParseNumber(const char* text, size_t digits, long max, long& out) {
    if (strlen(text) == 0 || (digits != 0 && strlen(text) != digits)) return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    if (strlen(text) > 9) return false;
    out = strtol(text, nullptr, 10);
    return out <= max;
}

// What the command line asks for.
struct Arguments {
    DefsSetPlan plan;
    bool haveDate = false;
    bool haveRevision = false;
    const char* app = nullptr;
    const char* commonFiles = nullptr;
};

// Reads the options and inputs: 0, or the exit code after a usage message.
int ParseArguments(int argc, char** argv, Arguments& args) {
    DefsSetPlan& plan = args.plan;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const bool takesValue = arg == "--date" || arg == "--revision" || arg == "--obsolete" ||
                                arg == "--app" || arg == "--common-files";
        if (takesValue && i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
        if (arg == "--date") {
            long date;
            if (!ParseNumber(argv[++i], 8, 99999999, date)) return Usage("bad date");
            plan.year = static_cast<int>(date / 10000);
            plan.month = static_cast<int>(date / 100 % 100);
            plan.day = static_cast<int>(date % 100);
            args.haveDate = true;
        } else if (arg == "--revision") {
            long revision;
            if (!ParseNumber(argv[++i], 0, 255, revision)) return Usage("bad revision (0-255)");
            plan.revision = static_cast<int>(revision);
            args.haveRevision = true;
        } else if (arg == "--obsolete") {
            plan.obsoleteFiles.push_back(argv[++i]);
        } else if (arg == "--app") {
            args.app = argv[++i];
        } else if (arg == "--common-files") {
            args.commonFiles = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Usage(("unknown option " + arg).c_str());
        } else {
            plan.signatureFiles.push_back(arg);
        }
    }
    if (args.haveDate != args.haveRevision) return Usage("--date and --revision go together");
    if (plan.signatureFiles.empty()) return Usage("no database given");
    return 0;
}

// Lists the databases and checks the set's names before anything is
// written: 0, or the exit code after a usage message.
int CheckInputs(const Arguments& args, std::vector<std::string>& databases) {
    std::string why = ListClamDatabases(args.plan.signatureFiles, &databases);
    if (!why.empty()) return Usage(why.c_str());
    DefsSetPlan check = args.plan;
    check.signatureFiles = databases;
    if (!args.haveDate) {  // the date comes later; the names are checked now
        check.year = 2000;
        check.month = check.day = check.revision = 1;
    }
    why = CheckDefsSet(check);
    if (!why.empty()) return Usage(why.c_str());
    return 0;
}

// Points the registry's "CommonFilesDir" at dir: 0, or an exit code.
int SetCommonFiles(const char* dir) {
    const char* key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    if (*dir != '/') return Usage("--common-files needs an absolute path");
    if (platform::RegCreateKey(key) != platform::kRegSuccess ||
        platform::RegWriteValue(key, "CommonFilesDir", platform::kRegSz, dir, strlen(dir)) !=
            platform::kRegSuccess) {
        fprintf(stderr, "mkdefset: cannot write CommonFilesDir to %s\n",
                platform::RegistryFilePath().c_str());
        return 1;
    }
    return 0;
}

// Builds the set into an update's download directory and installs it:
// 0 with the build's result and the built set's name, or an exit code.
int BuildAndInstall(SharedDefs& defs, const Arguments& args,
                    const std::vector<std::string>& databases, ClamBuildResult& result,
                    std::string& built) {
    char download[kDefsMaxPath];
    if (!defs.PreUpdate(download, sizeof download, kDefsModeUpdateClient)) {
        fprintf(stderr,
                "mkdefset: cannot prepare an update of the definitions store "
                "(another update running, or the store cannot be created)\n");
        return 1;
    }
    ClamSetOptions options;
    if (args.haveDate) {
        options.date = args.plan.year * 10000 + args.plan.month * 100 + args.plan.day;
        options.revision = args.plan.revision;
    }
    options.obsoleteFiles = args.plan.obsoleteFiles;
    std::string why;
    result = BuildClamSet(databases, download, options, &built, &why);
    if (result == kClamSetRefused) {
        defs.PostUpdate();  // discards the download, releases the lock
        fprintf(stderr, "mkdefset: %s; the store keeps its sets\n", why.c_str());
        return 1;
    }
    if (!defs.PostUpdate()) {
        fprintf(stderr, "mkdefset: installing the set failed\n");
        return 1;
    }
    return 0;
}

// Says when the set was not installed, moves the application onto the
// newest set, and prints that set's directory: the exit code.
int ReportNewest(SharedDefs& defs, const char* app, ClamBuildResult result,
                 const std::string& built) {
    uint16_t year = 0, month = 0, day = 0;
    uint32_t revision = 0;
    if (!defs.GetNewestDefsDate(&year, &month, &day, &revision)) {
        fprintf(stderr, "mkdefset: the store holds no readable set after the update\n");
        return 1;
    }
    char newestName[32];
    snprintf(newestName, sizeof newestName, "%04u%02u%02u.%03u", year, month, day, revision);
    if (result == kClamNothingNewer)
        fprintf(stderr, "mkdefset: the databases are those the newest set was built of\n");
    else if (built != newestName)
        fprintf(stderr, "mkdefset: set %s is not newer than the newest set; not installed\n",
                built.c_str());
    if (app != nullptr) {
        char dir[kDefsMaxPath];
        if (!defs.SetAppId(app) || !defs.UseNewestDefs(dir, sizeof dir, nullptr)) {
            fprintf(stderr, "mkdefset: cannot move application %s to the newest set\n", app);
            return 1;
        }
    }
    printf("%s/%s\n", defs.Root().c_str(), newestName);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Arguments args;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return Help();
    if (int code = ParseArguments(argc, argv, args)) return code;

    // Bad arguments never touch the store.
    std::vector<std::string> databases;
    if (int code = CheckInputs(args, databases)) return code;
    if (args.commonFiles != nullptr)
        if (int code = SetCommonFiles(args.commonFiles)) return code;

    SharedDefs defs;
    ClamBuildResult result = kClamSetRefused;
    std::string built;
    if (int code = BuildAndInstall(defs, args, databases, result, built)) return code;
    return ReportNewest(defs, args.app, result, built);
}
