// Test instances of the gateway and the program run as a child process.
#include "gateway/tests/support/gateway_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/message_catalog.h"
#include "core/tests/support/files.h"

extern char** environ;

namespace gwtest {

namespace fs = std::filesystem;

// Directories come first because the registry written at the end names their paths. Only five of
// the seven are set to mode 0700; install/vendor and units keep the mode the process umask gives
// them. Through WriteDefaultRegistry and WriteRegistry, construction also runs InstallDefinitions.
GatewayInstance::GatewayInstance() {
    for (const char* d : {"install", "install/vendor", "spool", "local", "log", "locks", "units"})
        fs::create_directories(Path(d));
    for (const char* d : {"install", "spool", "local", "log", "locks"})
        chmod(Path(d).c_str(), 0700);
    WriteDefaultRegistry();
}

void GatewayInstance::WriteRegistry(const std::map<std::string, std::string>& product,
                                    const std::string& sharedConfigFile) {
    // The file uses CRLF line endings throughout: a header, the maker key with its optional
    // shared-file value, then the product subkey with one line per map entry in the map's sorted
    // name order.
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
    text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane]\r\n";
    if (!sharedConfigFile.empty())
        text += "\"SharedConfigFile\"=\"" + sharedConfigFile + "\"\r\n";
    text += "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\ZELORM]\r\n";
    for (const auto& [name, value] : product) {
        // A decimal number after "dword:" becomes eight lowercase hex digits, e.g. "dword:8080"
        // gives dword:00001f90; std::stoul throws when the rest is not a number.
        if (value.rfind("dword:", 0) == 0) {
            char hex[16];
            snprintf(hex, sizeof hex, "%08lx", std::stoul(value.substr(6)));
            text += "\"" + name + "\"=dword:" + hex + "\r\n";
        } else {
            text += "\"" + name + "\"=\"" + value + "\"\r\n";
        }
    }
    testsupport::WriteWhole(Path("registry.reg"), text);
    // This runs after the file is written because the set maker records its store in this registry
    // file, and a later rewrite would drop that record; the success result is ignored here.
    InstallDefinitions();
}

bool GatewayInstance::InstallDefinitions() {
#ifdef ZELORM_MKDEFSET
    // The set maker records the store in the instance's registry file.
    RunResult made = RunProgram({ZELORM_MKDEFSET, "--common-files", Path("common"), "--date",
                                 "20261201", "--revision", "1", "--app", "ZELORM_20",
                                 ZELORM_DEFS_DATA "/zelorm.ndb", ZELORM_DEFS_DATA "/zelorm.hdb"},
                                Environment({}), Path("mkdefset"));
    // The result is false for a nonzero exit, a signal, a timeout or a failed start, since
    // RunProgram reports each of those as a status other than 0.
    return made.status == 0;
#else
    return false;
#endif
}

void GatewayInstance::WriteDefaultRegistry() {
    // The web server on a port of its own: instances run side by side.
    m_HttpPort = FreePort();
    WriteRegistry({{"InstallDir", Path("install")},
                   {"MailDir", Path("spool")},
                   {"LocalDir", Path("local")},
                   {"LogDir", Path("log")},
                   {"HTTPPort", "dword:" + std::to_string(m_HttpPort)}},
                  Path("local/shared-config"));
}

void GatewayInstance::WriteConfig(const std::vector<std::string>& shared,
                                  const std::vector<std::string>& local,
                                  const std::vector<std::string>& vendor) {
    auto write = [](const std::string& path, const std::vector<std::string>& lines) {
        // Every file starts with the same header line, so an empty vector still yields a file
        // holding only the header.
        std::string text = "# 2 0\r\n";
        for (const std::string& line : lines)
            text += line + "\r\n";
        testsupport::WriteWhole(path, text);
    };
    write(Path("local/shared-config"), shared);
    write(Path("local/local-config"), local);
    write(Path("install/vendor/vendor-config"), vendor);
}

void GatewayInstance::InstallCatalogs() {
    for (const char* name : {"messages", "tkmessages"})
        fs::copy_file(std::string(ZELORM_CATALOG_DIR) + "/" + name, Path(std::string("install/") + name),
                      fs::copy_options::overwrite_existing);
}

std::vector<std::string> GatewayInstance::Environment(
    const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> vars;
    // Entries without '=' are skipped, and a later entry with the same name overrides an earlier
    // one.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars["ZELORM_REGISTRY"] = Path("registry.reg");
    vars["ZELORM_LOCK_DIR"] = Path("locks");
    vars["ZELORM_EVENTLOG"] = Path("events");
    vars["ZELORM_UNIT_DIR"] = Path("units");
    // These are removed from the inherited environment; the extras are applied afterwards, so a
    // test can still set them explicitly.
    vars.erase("ZELORM_SERVICE");
    vars.erase("NOTIFY_SOCKET");
    vars.erase("ZELORM_SYSTEMCTL");
    for (const auto& [name, value] : extra) {
        // Because an empty value means "unset", a test cannot pass a variable with an empty value.
        if (value.empty())
            vars.erase(name);
        else
            vars[name] = value;
    }
    // The result is sorted by name, since it comes from std::map.
    std::vector<std::string> out;
    for (const auto& [name, value] : vars)
        out.push_back(name + "=" + value);
    return out;
}

std::vector<std::string> GatewayInstance::Events() const {
    return testsupport::ReadEvents(Path("events"));
}

ChildProgram::ChildProgram(const std::vector<std::string>& args,
                           const std::vector<std::string>& environment,
                           const std::string& outputPrefix)
    : m_OutPath(outputPrefix + ".out"), m_ErrPath(outputPrefix + ".err") {
    // The copies give posix_spawn the mutable char* it expects, and they outlive the spawn call.
    std::vector<std::string> argCopies(args);
    std::vector<std::string> envCopies(environment);
    std::vector<char*> argv, envp;
    for (std::string& a : argCopies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envCopies)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a child that reads input sees end of file instead of
    // blocking the test; both output files are truncated on each run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_OutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, m_ErrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts with the ordinary signal mask, whatever the test
    // runner blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so args[0] must be a path to the program. On failure m_Pid
    // stays -1, Started is false and Wait returns -1.
    if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) == 0)
        m_Pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

ChildProgram::~ChildProgram() {
    // The child is killed and reaped so that no process or zombie outlives the object; after a
    // successful Wait, m_Pid is -1 and nothing is done.
    if (m_Pid > 0) {
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
    }
}

bool ChildProgram::Signal(int signal) const { return m_Pid > 0 && kill(m_Pid, signal) == 0; }

// Wait polls with WNOHANG every 5 ms until the deadline, rather than blocking, so that it can
// enforce the bound.
int ChildProgram::Wait(std::chrono::milliseconds bound) {
    if (m_Pid <= 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(m_Pid, &status, WNOHANG);
        if (r == m_Pid) {
            m_Pid = -1;
            if (WIFSIGNALED(status))
                return 128 + WTERMSIG(status);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // On timeout the child is killed and reaped; the -1 returned then matches the result
            // for a child that never started.
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
            m_Pid = -1;
            return -1;
        }
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

std::string ChildProgram::Output() const { return testsupport::ReadWhole(m_OutPath); }
std::string ChildProgram::Errors() const { return testsupport::ReadWhole(m_ErrPath); }

RunResult RunProgram(const std::vector<std::string>& args,
                     const std::vector<std::string>& environment, const std::string& outputPrefix) {
    ChildProgram child(args, environment, outputPrefix);
    RunResult result;
    // The output files are read only after the wait, so they hold everything the child wrote.
    result.status = child.Wait();
    result.output = child.Output();
    result.errors = child.Errors();
    return result;
}

int LoadShippedProductCatalog() {
    // Each call builds a temporary catalogue object and returns what its Load reports.
    return CProductMessageCatalog().Load(ZELORM_CATALOG_DIR "/tkmessages", 2, 5,
                                         kProductCatalogCount, 2000000);
}

int LoadShippedBaseCatalog() {
    return CVornMessageCatalog().Load(ZELORM_CATALOG_DIR "/messages", 2, 9, kBaseCatalogCount, 0);
}

std::string ProgramPath() { return ZELORM_PROGRAM; }

bool GatewayInstance::SpoolEmpty() const {
    std::error_code error;
    // When the spool cannot be listed, the error is kept in error, the loop runs no times, and the
    // result is true.
    for (const auto& entry : std::filesystem::directory_iterator(Path("spool"), error)) {
        // Only envelopes are checked; a body file without an envelope does not count as a message.
        if (entry.path().extension() != ".env")
            continue;
        // A name the gateway reserved ahead (an empty envelope and an empty
        // body) holds no message.
        std::filesystem::path body = entry.path();
        body.replace_extension(".mes");
        std::error_code sizeError;
        // A missing or unreadable envelope or body sets sizeError, so it counts as a message left
        // in the spool.
        if (std::filesystem::file_size(entry.path(), sizeError) != 0 || sizeError ||
            std::filesystem::file_size(body, sizeError) != 0 || sizeError)
            return false;
    }
    return true;
}

}  // namespace gwtest
