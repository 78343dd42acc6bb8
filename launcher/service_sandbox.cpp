// The folders the gateway's service writes (see service_sandbox.h).
//
//   ServiceWritableFolders  read the values, normalise, drop what is covered
//   AddServiceSandbox       fill a service definition
//
// Values are read as they stand (REG_SZ or REG_EXPAND_SZ, not expanded, as
// the service reads them); anything else counts as missing.
#include "launcher/service_sandbox.h"

#include <filesystem>

#include "platform/event_log.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"

namespace {

// Keys of the values ServiceWritableFolders reads; a key or value that is absent reads as an empty
// text, which normalised then drops.
constexpr const char* kMakerKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane";
constexpr const char* kProductKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\ZELORM";
constexpr const char* kInstalledAppsKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\InstalledApps";
constexpr const char* kCurrentVersionKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

std::string readText(const char* key, const char* name) {
    platform::RegValue value;
    if (platform::RegQueryValue(key, name, value) != platform::kRegSuccess ||
        (value.type != platform::kRegSz && value.type != platform::kRegExpandSz))
        return std::string();
    // The data may carry a NUL before its end, so the text is cut at the first one; "/srv/x"
    // followed by NUL padding becomes "/srv/x".
    std::string text = value.data;
    size_t end = text.find('\0');
    if (end != std::string::npos)
        text.resize(end);
    return text;
}

// Text before the last slash: "/srv/shared/shared-config" gives "/srv/shared", while a name with
// no slash and "/file" both give empty, which normalised drops.
std::string folderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

// path normalised ("." and ".." gone, no trailing "/"), or empty when it
// cannot be a folder of the service.
std::string normalised(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return std::string();
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f)
            return std::string();
    // lexically_normal works on the text alone, without the file system:
    // "/var/log/zelorm/../zelorm-logs" becomes "/var/log/zelorm-logs", and "/var/.." becomes "/",
    // which the return below turns into empty.
    std::string out = std::filesystem::path(path).lexically_normal().string();
    // A trailing separator survives lexically_normal, so "/opt/zelorm/data/" is trimmed here to
    // "/opt/zelorm/data"; the size check keeps a lone "/" for the test below.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out == "/" ? std::string() : out;
}

// True when folder is path itself or an ancestor of it; the character after the prefix must be
// '/', so "/srv/mailbox" is not inside "/srv/mail".
bool inside(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

std::vector<std::string> ServiceWritableFolders() {
    std::vector<std::string> candidates;
    for (const char* name : {"InstallDir", "MailDir", "LocalDir", "LogDir"})
        candidates.push_back(readText(kProductKey, name));
    candidates.push_back(folderOf(readText(kMakerKey, "SharedConfigFile")));
    candidates.push_back(readText(kCurrentVersionKey, "CommonFilesDir"));
    candidates.push_back(readText(kInstalledAppsKey, "MORAQDEFS"));
    candidates.push_back(folderOf(platform::AbsoluteToWorkingDirectory(
        platform::RegistryFilePath().c_str())));
    const std::string eventLog = platform::EventLogPath();
    if (!eventLog.empty())
        candidates.push_back(folderOf(platform::AbsoluteToWorkingDirectory(eventLog.c_str())));
    candidates.push_back(platform::AbsoluteToWorkingDirectory(platform::LockDirectory().c_str()));

    // Starts with the unit's state and runtime directories, so a candidate under them, such as
    // "/var/lib/zelorm/common", is dropped; each kept folder joins it too, so a later duplicate or
    // subfolder is dropped as well.
    std::vector<std::string> covered = {std::string("/var/lib/") + kServiceStateName,
                                        std::string("/run/") + kServiceRuntimeName};
    std::vector<std::string> kept;
    for (const std::string& candidate : candidates) {
        std::string path = normalised(candidate);
        if (path.empty())
            continue;
        bool redundant = false;
        for (const std::string& folder : covered)
            redundant = redundant || inside(path, folder);
        if (redundant)
            continue;
        // A folder that holds one listed before replaces it.
        std::erase_if(kept, [&](const std::string& k) { return inside(k, path); });
        // A folder erased from kept stays in covered, which changes nothing, since it lies inside
        // path and path is there too.
        kept.push_back(path);
        covered.push_back(path);
    }
    return kept;
}

void AddServiceSandbox(platform::ServiceDefinition& definition) {
    // Replaces any writablePaths already in definition rather than adding to them.
    definition.writablePaths = ServiceWritableFolders();
    definition.stateDirectory = kServiceStateName;
    definition.runtimeDirectory = kServiceRuntimeName;
}
