// The update launcher's registry values for an instance (see
// launcher_settings.h).
//
//   WriteLauncherSettings  check both directories, then write the values
//   DefaultUpdateSource    the freshclam directory or the fallback
//
// Bad input is refused before the first write; a registry that cannot be
// written is reported with the value that failed.
#include "launcher/launcher_settings.h"

#include <vector>

#include "defs/defs_set.h"
#include "platform/file_ops.h"
#include "platform/registry.h"

namespace {

constexpr const char* kSharedUsageKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\SharedUsage";
constexpr const char* kCmdLinesKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\ZELORM\\Kelbrook\\CmdLines";
// The launcher reads "Kelbrook1" into 261 bytes and joins the client's
// file name; a source goes into the 1024-byte switches value.
constexpr size_t kMaxDirectory = 259;

std::string checkDirectory(const char* what, const std::string& dir) {
    if (dir.empty() || dir[0] != '/') return std::string(what) + " must be an absolute path";
    if (dir.size() > kMaxDirectory) return std::string(what) + " is too long: " + dir;
    for (unsigned char c : dir)
        if (c == '"' || c < 0x20 || c == 0x7f)
            return std::string(what) + " holds a quote or a control character: " + dir;
    return std::string();
}

bool writeText(const std::string& key, const char* name, const std::string& text) {
    return platform::RegCreateKey(key) == platform::kRegSuccess &&
           platform::RegWriteValue(key, name, platform::kRegSz, text.data(), text.size()) ==
               platform::kRegSuccess;
}

}  // namespace

std::string WriteLauncherSettings(const std::string& clientDir, const std::string& source) {
    std::string why = checkDirectory("the client's directory", clientDir);
    if (why.empty()) why = checkDirectory("the update source", source);
    if (!why.empty()) return why;
    if (!writeText(kSharedUsageKey, "Kelbrook1", clientDir))
        return "cannot write Kelbrook1 to " + platform::RegistryFilePath();
    if (!writeText(kCmdLinesKey, "OtherSwitches", "-d\"" + source + "\""))
        return "cannot write OtherSwitches to " + platform::RegistryFilePath();
    const std::string entry = std::string(kCmdLinesKey) + "\\CmdLine1";
    if (platform::RegKeyExists(entry) == platform::kRegSuccess) return std::string();
    const char* const values[][2] = {{"ProductName", "RazoVidez"},
                                     {"ProductType", "VirusDef"},
                                     {"ProductLanguage", "English"},
                                     {"ProductVersion", "2.1"}};
    for (const auto& value : values)
        if (!writeText(entry, value[0], value[1]))
            return std::string("cannot write ") + value[0] + " to " +
                   platform::RegistryFilePath();
    return std::string();
}

std::string DefaultUpdateSource(const std::string& fallback) {
    std::vector<std::string> names;
    if (platform::ListDirectory(kClamDatabaseDir, &names))
        for (const std::string& name : names)
            if (IsClamDatabaseName(name)) return kClamDatabaseDir;
    return fallback;
}
