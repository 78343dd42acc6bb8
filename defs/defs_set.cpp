// Writing a definitions set (see defs_set.h).
//
//   WriteDefsSet   check the plan, write the header files, copy the
//                  signature files, write CATALOG.DAT last
//   DefsSetName    the set's dated name
//
// Bad input is refused with a one-line reason before the first write; a
// failed write removes the files written so far.
#include "defs/defs_set.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <set>

#include "defs/defs_internal.h"
#include "platform/file_ops.h"

using namespace defs_internal;

namespace {

const char* const kOwnFiles[] = {"VirScan1.dat", "VirScanT.dat", "Hub.Scr",   "CATALOG.DAT",
                                 "INLOCK.DAT",   "KBLOCK.DAT",   "DEFLOC.DAT", "SOURCE.DAT"};

// Names are compared without regard to case, so a signature file called catalog.dat is refused as
// one of the set's own files.
bool IsOwnName(const std::string& name) {
    for (const char* own : kOwnFiles)
        if (strcasecmp(own, name.c_str()) == 0) return true;
    return false;
}

bool ValidDate(int year, int month, int day) {
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1900 || year > 2155 || month < 1 || month > 12 || day < 1) return false;
    if (day > kDays[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

// The 32-byte header; the bytes the store reads are 4, 8, 9 and 10, the
// first four name the file's kind.
std::string Header(const DefsSetPlan& plan, const char* magic) {
    // Starts from 32 zero bytes and copies the first four bytes of magic, so magic must hold at
    // least four. Each value is cut to one byte, which CheckDefsSet keeps in range: revision 7
    // gives byte 4 = 7, and year 2155 gives byte 10 = 255.
    std::string header(32, '\0');
    memcpy(header.data(), magic, 4);
    header[4] = static_cast<char>(plan.revision);
    header[8] = static_cast<char>(plan.month);
    header[9] = static_cast<char>(plan.day);
    header[10] = static_cast<char>(plan.year - 1900);
    return header;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    // An existing file is truncated, and the data is synced before the close. The result is true
    // only when the write, the sync and the close all succeed, and the file is closed even after a
    // failed write.
    int fd = platform::OpenFile(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = platform::WriteAll(fd, bytes.data(), bytes.size(), nullptr) && platform::SyncFile(fd);
    return platform::CloseFile(fd) && ok;
}

}  // namespace

bool IsClamDatabaseName(const std::string& name) {
    static const char* const kSuffixes[] = {".cvd", ".cld", ".cud", ".hdb", ".hsb", ".ndb",
                                            ".ldb", ".mdb", ".msb", ".cdb", ".ign2", ".fp"};
    // The suffix test is case-sensitive and needs at least one character before the suffix, so
    // main.cvd passes while MAIN.CVD and a/b.cvd do not.
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return false;
    for (const char* suffix : kSuffixes) {
        const size_t n = strlen(suffix);
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) return true;
    }
    return false;
}

std::string DefsSetName(const DefsSetPlan& plan) {
    char text[48];
    // Fields are zero-padded, so month 3 becomes 03 and revision 7 becomes the suffix .007.
    snprintf(text, sizeof text, "%04d%02d%02d.%03d", plan.year, plan.month, plan.day,
             plan.revision);
    return text;
}

std::string CheckDefsSet(const DefsSetPlan& plan) {
    // Checks run in this order and the first failure is the text returned.
    if (!ValidDate(plan.year, plan.month, plan.day)) return "date out of range";
    if (plan.revision < 0 || plan.revision > 255) return "revision out of range (0-255)";
    if (plan.signatureFiles.empty()) return "a set needs at least one signature file";
    std::set<std::string> names;
    for (const std::string& file : plan.signatureFiles) {
        std::string name = LastComponent(file);
        if (!IsRegularFile(ShortPath(file))) return "not a readable file: " + file;
        if (!PlainFileName(name) || IsOwnName(name) || name[0] == '.')
            return "file name not allowed in a set: " + name;
        // Duplicates are found by last component, so two paths in different directories that end
        // in the same name are refused.
        if (!names.insert(name).second) return "two files named " + name;
    }
    for (const std::string& name : plan.obsoleteFiles) {
        // Obsolete names become lines of CATALOG.DAT, where a line break, '[' or ';' would start a
        // new line, a section header or a comment.
        if (!PlainFileName(name) || name.find_first_of("\r\n[;") != std::string::npos)
            return "obsolete file name not allowed: " + name;
    }

    return std::string();
}

std::string WriteDefsSet(const std::string& dir, const DefsSetPlan& plan) {
    if (!IsDir(dir)) return "not a directory: " + dir;
    std::string why = CheckDefsSet(plan);
    if (!why.empty()) return why;
    std::vector<std::string> signatureNames;
    for (const std::string& file : plan.signatureFiles) signatureNames.push_back(LastComponent(file));

    std::vector<std::string> written;
    // Removes every path in written, including one whose write failed partway, since each path is
    // recorded before its write starts.
    auto fail = [&](const std::string& why) {
        for (const std::string& path : written) platform::RemovePath(path.c_str());
        return why;
    };
    const std::string base = StripSlash(dir) + "/";
    auto write = [&](const std::string& name, const std::string& bytes) {
        written.push_back(base + name);
        return WriteFile(base + name, bytes);
    };
    if (!write("VirScan1.dat", Header(plan, "ZLD1")) ||
        !write("VirScanT.dat", Header(plan, "ZLDT")) ||
        !write("Hub.Scr", "; definitions set " + DefsSetName(plan) + "\n"))
        return fail("cannot write into " + dir);
    for (size_t i = 0; i < signatureNames.size(); ++i) {
        const std::string from = ShortPath(plan.signatureFiles[i]);
        // A file that is already in place is not added to written, so a later failure never
        // removes it.
        if (from == ShortPath(base + signatureNames[i])) continue;  // already in place
        written.push_back(base + signatureNames[i]);
        if (!CopyFile(from, base + signatureNames[i]))
            return fail("cannot copy " + plan.signatureFiles[i]);
    }
    if (!plan.sourceRecord.empty() && !write("SOURCE.DAT", plan.sourceRecord))
        return fail("cannot write into " + dir);

    std::string catalog = "; definitions set " + DefsSetName(plan) + "\n[Files]\n";
    catalog += "VirScan1.dat\nVirScanT.dat\nHub.Scr\n";
    for (const std::string& name : signatureNames) catalog += name + "\n";
    if (!plan.sourceRecord.empty()) catalog += "SOURCE.DAT\n";
    // These sections are what hubsComplete checks: Intel and Common for the binary hub, Text Hub
    // Files for the text hub.
    catalog += "[Binary Hub Files - Intel]\nVirScan1.dat\nHub.Scr\n";
    // The catalogue goes into BinHub too: it is what tells whether a hub is
    // complete, the base an incremental update patches from.
    catalog += "[Binary Hub Files - Common]\n";
    for (const std::string& name : signatureNames) catalog += name + "\n";
    catalog += "CATALOG.DAT\n";
    catalog += "[Text Hub Files]\nVirScanT.dat\nHub.Scr\n";
    if (!plan.obsoleteFiles.empty()) {
        catalog += "[Obsolete Files]\n";
        for (const std::string& name : plan.obsoleteFiles) catalog += name + "\n";
    }
    // If this last write fails, every file written earlier, signature copies included, is removed,
    // so no complete-looking set is left.
    if (!write("CATALOG.DAT", catalog)) return fail("cannot write " + base + "CATALOG.DAT");
    return std::string();
}
