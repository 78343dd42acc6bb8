// The service's objects and the values start-up reads for them.
//
//   g_ConfigStore ... g_ServiceStopEvent   the service's objects (null until made)
//   ReadServicePaths             registry bootstrap values and derived paths
//   PrepareDataDirectory         a missing default directory, made private
//   IsWorldWritable              the spool's safety check
//   ReadHttpPort / ReadHttpIncoming / ReadHeuristicLevel   values with defaults
//
// Bad input: registry values are trusted only as far as their bounds: a
// port keeps its low 16 bits, counts below 1 take their defaults.
#include "gateway/service_objects.h"

#include <stdlib.h>

#include <string>

#include "config/config_store.h"
#include "core/file_system.h"
#include "core/registry.h"
#include "platform/data_directory.h"
#include "platform/registry.h"

namespace {

constexpr int kDefaultHttpPort = 8003;
constexpr int kDefaultHttpIncoming = 5;
constexpr int kDefaultHeuristicLevel = 3;

}  // namespace

CVornConfigStore* g_ConfigStore = nullptr;
CMessageQueue* g_FastQueue = nullptr;
CMessageQueue* g_SlowQueue = nullptr;
SMTP* g_SMTPServer = nullptr;
POP3* g_POP3Server = nullptr;
CVornListMembership* g_ListMembership = nullptr;
CDictionaryFilter* g_DictionaryFilter = nullptr;
CVornHTTPServer* g_WebServer = nullptr;
CQuarantineForwarder* g_QuarantineForwarder = nullptr;
std::atomic<CScannerManager*> g_ScannerManager{nullptr};
std::atomic<CUpdateScheduler*> g_UpdateScheduler{nullptr};
CVornEvent& g_ServiceStopEvent = *new CVornEvent;

namespace {

// value of the product key (or of the maker's key when product is null),
// else def. The registry reports what it could not read.
void readPath(const char* product, const char* name, const char* def, CVornString& out,
              bool* defaulted) {
    if (GetProductRegValue(product, name, out, true) != 0 || out.IsEmpty()) {
        out.Assign(def);
        if (defaulted != nullptr)
            *defaulted = true;
    }
}

}  // namespace

void ReadServicePaths(ServicePaths& paths) {
    readPath(kProductRegistryKey, "InstallDir", kDefaultDataDirectory, paths.m_InstallDir,
             &paths.m_Defaulted[0]);
    readPath(kProductRegistryKey, "MailDir", kDefaultDataDirectory, paths.m_MailDir,
             &paths.m_Defaulted[1]);
    readPath(kProductRegistryKey, "LocalDir", kDefaultDataDirectory, paths.m_LocalDir,
             &paths.m_Defaulted[2]);
    readPath(kProductRegistryKey, "LogDir", kDefaultDataDirectory, paths.m_LogDir,
             &paths.m_Defaulted[3]);
    CVornString sharedDefault;
    JoinPath(sharedDefault, kDefaultDataDirectory, "shared-config");
    readPath(nullptr, "SharedConfigFile", sharedDefault.CStr(), paths.m_SharedConfigFile, nullptr);

    JoinPath(paths.m_LocalConfigFile, paths.m_LocalDir.CStr(), "local-config");
    CVornString vendorDir;
    JoinPath(vendorDir, paths.m_InstallDir.CStr(), "vendor");
    JoinPath(paths.m_VendorConfigFile, vendorDir.CStr(), "vendor-config");
    JoinPath(paths.m_EngineConfigFile, paths.m_LocalDir.CStr(), "zelex15.inf");
    JoinPath(paths.m_ScanTempDir, paths.m_MailDir.CStr(), "zeltemp");
}

bool PrepareDataDirectory(const char* directory) {
    return platform::MakePrivateDirectory(directory);
}

bool IsWorldWritable(const char* directory) { return platform::IsWorldWritable(directory); }

int ReadHttpPort() {
    platform::RegValue value;
    std::string key = std::string("HKEY_LOCAL_MACHINE\\") + kMakerRegistryKey + "\\" +
                      kProductRegistryKey;
    long number = 0;
    if (platform::RegQueryValue(key, "HTTPPort", value) == platform::kRegSuccess) {
        if (value.type == platform::kRegDword && value.data.size() == 4) {
            const unsigned char* b = reinterpret_cast<const unsigned char*>(value.data.data());
            number = static_cast<long>(b[0] | (b[1] << 8) | (b[2] << 16) |
                                       (static_cast<unsigned long>(b[3]) << 24));
        } else if (value.type == platform::kRegSz || value.type == platform::kRegExpandSz) {
            number = strtol(value.data.c_str(), nullptr, 10);
        }
    }
    int port = static_cast<int>(static_cast<unsigned long>(number) & 0xFFFFu);
    return port == 0 ? kDefaultHttpPort : port;
}

int ReadHttpIncoming() {
    CVornString value;
    if (CVornConfigStore::GetObjectSetting('S', nullptr, "HTTPIncoming", value) != 0)
        return kDefaultHttpIncoming;
    int n = value.ToInt();
    return n < 1 ? kDefaultHttpIncoming : n;
}

int ReadHeuristicLevel() {
    CVornString value;
    if (CVornConfigStore::GetObjectSetting('S', nullptr, "ZELORMRazoVidezTracerra", value) != 0)
        return kDefaultHeuristicLevel;
    return value.ToInt();
}
