// Start-up and shutdown of the gateway service.
//
//   ServiceStart / ServiceStop   build / take down the service, in order
//   WaitForStopEvent             the service shell's wait for the end
//   StartupKeepsServing          whether a failed start-up left a server up
//
// Start-up order: start event; bootstrap paths; activity log; configuration
// paths; sender auto-lock cleanup; configuration store and its load; name-
// list thread; local store roots; spool queues "fastq" and "slowq" and the
// recovery of what a crash left in the spool; the SMTP server object; the
// filter objects; the web server "ZELORMHTTP" with the web administration
// (event 584) and its start on "HTTPPort" (event 578 when it does not listen;
// from then on a failure keeps it serving); the scan temporary folder
// emptied; the scanner plug-in (event 578 and no SMTP when it does not load)
// and the scan settings (a scanner that does not load holds SMTP back for
// good); the update scheduler; the quarantine forwarder; POP3 start (only
// when a POP3 server was handed in; start-up makes none); SMTP start (a port
// it cannot listen on is an error event that says why, start-up is not
// complete, and the server keeps trying the port by itself, see
// gateway/smtp_server.h); end event. Shutdown runs the reverse as
// ServiceStop says.
//
// For tests only: the environment variable ZELORM_SMTP_RETRY_MS (a positive
// number of milliseconds) shortens the SMTP server's retry interval; any
// other value is ignored.
//
// Bad input: see service_startup.h; the values start-up reads are bounded
// by their readers (gateway/service_objects.cpp).
#include "gateway/main/service_startup.h"

#include <errno.h>
#include <stdlib.h>

#include <mutex>
#include <new>

#include "config/activity_log.h"
#include "config/config_store.h"
#include "config/list_membership.h"
#include "core/debug_log.h"
#include "core/event_log.h"
#include "core/file_system.h"
#include "core/registry.h"
#include "core/threads.h"
#include "gateway/address_book.h"
#include "gateway/auto_lock.h"
#include "gateway/content_filter.h"
#include "gateway/dictionary_filter.h"
#include "gateway/mail_users.h"
#include "gateway/pop3_server.h"
#include "gateway/quarantine_forwarder.h"
#include "gateway/scan_settings.h"
#include "gateway/scanner_manager.h"
#include "gateway/smtp_server.h"
#include "gateway/spool_queue.h"
#include "gateway/update_scheduler.h"
#include "net/http_server.h"
#include "net/network_library.h"
#include "platform/data_directory.h"
#include "platform/file_ops.h"
#include "platform/registry.h"
#include "webadmin/service_commands.h"
#include "webadmin/web_admin.h"

namespace {

enum : int { kEventError = 1, kEventInformation = 4 };

// The service's start-up and shutdown events (catalogue numbers).
enum : int {
    kMsgServiceStarted = 576,
    kMsgServiceStopped = 577,     // the components have stopped
    kMsgStartFailed = 578,        // configuration, web server or scanner plug-in
    kMsgServiceStarting = 580,
    kMsgPathsFormed = 581,        // the configuration paths are known
    kMsgWebAdminReady = 584,
    kMsgSpoolWorldWritable = 820, // %s: the spool directory
    // Why SMTP does not listen when the scanner did not load (a text, no
    // event).
    kMsgSmtpHeldBack = 936,
};

// The service lock: held by ServiceStart and ServiceStop for their whole
// run. Never destroyed (the shell's threads may still take it at exit).
std::mutex& serviceLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Written under the service lock, read by the shell after ServiceStart.
bool s_StartupKeepsServing = false;

// The stages of ServiceStart, in their order, each run under the service
// lock. Start-up ends at the first one that returns false; each has logged
// its failure then, but for the spool queues' memory running out.

// The paths of the service: a defaulted directory is made (private), and a
// spool that anyone may write stops start-up (event 820).
bool PreparePaths(ServicePaths& paths) {
    ReadServicePaths(paths);
    // The defaults stand for a private directory of the service, which a
    // fresh machine does not have yet.
    CVornString* directories[4] = {&paths.m_InstallDir, &paths.m_MailDir,
                                         &paths.m_LocalDir, &paths.m_LogDir};
    for (int i = 0; i < 4; ++i) {
        if (paths.m_Defaulted[i])
            PrepareDataDirectory(directories[i]->CStr());
    }
    // Spooled mail is private: a directory that anyone may write to would
    // let any local user replace or read it.
    if (IsWorldWritable(paths.m_MailDir.CStr())) {
        LogEventString(kMsgSpoolWorldWritable, kEventError, paths.m_MailDir);
        return false;
    }
    return true;
}

// The activity log, the sender auto-lock's cleanup and the configuration
// store with its load (event 578 when it does not load) and name-list
// thread.
bool LoadConfiguration(ServicePaths& paths) {
    ActivityLogInit(paths.m_LogDir.CStr(), "ZELORMLogging");
    LogEvent(kMsgPathsFormed, kEventInformation);

    // The owner of the sender auto-lock's trackers; without it (no memory)
    // the trackers simply live until the process ends.
    if (g_AutoLockCleanup == nullptr)
        g_AutoLockCleanup = new (std::nothrow) CAutoLockCleanup;

    g_ConfigStore = new (std::nothrow)
        CVornConfigStore(paths.m_SharedConfigFile.CStr(), paths.m_LocalConfigFile.CStr(),
                         paths.m_VendorConfigFile.CStr());
    if (g_ConfigStore == nullptr || CVornConfigStore::Load(0) != 0) {
        LogEvent(kMsgStartFailed, kEventError);
        return false;
    }
    (void)StartThread(CVornConfigStore::NameListThread, nullptr, 0);
    return true;
}

// The local store roots, the spool directory and its two queues with what a
// crash left in them.
bool OpenSpool(ServicePaths& paths) {
    // The local mail store and the address books stay idle in this system:
    // an empty directory leaves their roots as they are.
    SetMailRoot("");
    SetAddressBookRoot("");
    if (!PrepareSpoolDirectory(paths.m_MailDir.CStr())) {
        LogEventString(kMsgSpoolWorldWritable, kEventError, paths.m_MailDir);
        return false;
    }
    g_FastQueue = new (std::nothrow) CMessageQueue("fastq", paths.m_MailDir.CStr());
    g_SlowQueue = new (std::nothrow) CMessageQueue("slowq", paths.m_MailDir.CStr());
    if (g_FastQueue == nullptr || g_SlowQueue == nullptr)
        return false;
    // What a crash left behind: envelopes no index names are queued again,
    // stale reservations go. A session holds a reservation at most this
    // long, so an older empty one is abandoned.
    (void)RecoverSpool(paths.m_MailDir.CStr(), *g_FastQueue, *g_SlowQueue,
                       kAbandonedReservationSeconds);
    return true;
}

// The SMTP server object (it listens only at the end of start-up) and the
// filter objects of the content filter.
void MakeSmtpServer(ServicePaths& paths) {
    g_SMTPServer = new (std::nothrow)
        SMTP(g_ListMembership, g_FastQueue, g_SlowQueue, paths.m_MailDir.CStr());
    // Tests that free a taken port need not wait the interval of a real
    // service.
    const char* retry = getenv("ZELORM_SMTP_RETRY_MS");
    if (g_SMTPServer != nullptr && retry != nullptr) {
        char* end = nullptr;
        const long milliseconds = strtol(retry, &end, 10);
        if (end != retry && *end == '\0' && milliseconds > 0 && milliseconds <= 3600 * 1000)
            g_SMTPServer->SetRetryMilliseconds(static_cast<int>(milliseconds));
    }
    SetFilterObjects(g_ListMembership, g_DictionaryFilter);
}

// The web server and the administration (event 584), then the server's
// start on its port (event 578 when it does not listen).
bool StartWebAdministration(ServicePaths& paths) {
    // Its URL prefixes are registered before it listens, so no request finds
    // a half-made site.
    g_WebServer = new (std::nothrow) CVornHTTPServer("ZELORMHTTP", paths.m_MailDir.CStr());
    {
        CVornString htmlDir, imagesDir, docsDir;
        JoinPath(htmlDir, paths.m_InstallDir.CStr(), "html");
        JoinPath(imagesDir, paths.m_InstallDir.CStr(), "images");
        JoinPath(docsDir, paths.m_InstallDir.CStr(), "docs");
        InitWebAdmin(htmlDir.CStr(), imagesDir.CStr(), docsDir.CStr(), paths.m_MailDir.CStr(),
                     g_ListMembership, g_DictionaryFilter, g_WebServer, g_SMTPServer, g_POP3Server, g_FastQueue);
    }
    LogEvent(kMsgWebAdminReady, kEventInformation);
    const int workers = ReadHttpIncoming();
    const int port = ReadHttpPort();
    if (g_WebServer == nullptr ||
        !g_WebServer->Start(workers, 0,
                            CVornHostAddress(static_cast<uint32_t>(0),
                                             static_cast<unsigned short>(port)))) {
        LogEvent(kMsgStartFailed, kEventError);
        return false;
    }
    return true;
}

// The scan temporary folder, emptied of what an earlier run left and made
// when it is missing.
void EmptyScanTempFolder(ServicePaths& paths) {
    if (!g_LogSilent)
        LogText(kLogDebug, "Removing files from tempdir");
    // A scan killed with the process leaves its private folders (with
    // pieces of hostile archives) behind, which a removal of files alone
    // never clears. Nothing outside the folder is touched: no link in it
    // is followed, and a link in its place is not entered.
    if (!platform::RemoveDirectoryContents(paths.m_ScanTempDir.CStr()) && errno != ENOENT)
        LogEventStringInt(kMsgDirRemoveFailed, kEventError, paths.m_ScanTempDir, errno);
    // The scanner writes its pieces there; a fresh spool has no such folder.
    (void)PrepareDataDirectory(paths.m_ScanTempDir.CStr());
}

// The scanner plug-in (event 578 when it does not load) and the scan
// settings.
bool LoadScanner(ServicePaths& paths) {
    // Without the scanner no mail may be taken in, so SMTP never starts
    // (the plug-in and its definitions must be mended first).
    const int level = ReadHeuristicLevel();
    auto* scanner = new (std::nothrow) CScannerManager;
    if (scanner == nullptr ||
        !scanner->Load(kScannerApplicationId, paths.m_EngineConfigFile.CStr(),
                       paths.m_ScanTempDir.CStr(), level)) {
        LogEvent(kMsgStartFailed, kEventError);
        delete scanner;
        // No settings save may start it either; the pages say why.
        if (g_SMTPServer != nullptr)
            g_SMTPServer->HoldBack(kMsgSmtpHeldBack);
        return false;
    }
    g_ScannerManager = scanner;
    LoadScanSettings();
    return true;
}

// The update scheduler and the quarantine forwarder, the threads that work
// beside the mail flow; the SMTP server learns of the scanner and the
// forwarder.
void StartScannerCompanions(ServicePaths& paths) {
    // The update scheduler: its thread checks the schedule from now on and
    // moves the scanner to newer definitions.
    g_UpdateScheduler = new (std::nothrow) CUpdateScheduler(kProductRegistryKey, g_ScannerManager);

    // The quarantine forwarder: packages left waiting by the last run are
    // read back from its index and sent again.
    g_QuarantineForwarder =
        new (std::nothrow) CQuarantineForwarder("fwdq", paths.m_MailDir.CStr());
    if (g_QuarantineForwarder != nullptr)
        g_QuarantineForwarder->Start();
    if (g_SMTPServer != nullptr)
        g_SMTPServer->SetScanner(g_ScannerManager, g_QuarantineForwarder);
}

// POP3 (when there is a server) and SMTP start listening; SMTP that does not
// says why (event 579) and keeps trying its port.
bool StartMailServers() {
    // Only when it exists (never in this system); a port it cannot take is
    // reported by the server framework and does not stop start-up.
    if (g_POP3Server != nullptr)
        (void)g_POP3Server->Start();

    // A gateway that cannot take mail has not completed its start: the port
    // may be taken, and the operator must hear of it. The server takes mail
    // as soon as the port is free (event 925). Without the object (no
    // memory) nothing can be said, as for the queues.
    return g_SMTPServer != nullptr && g_SMTPServer->StartRetrying();
}

}  // namespace

int ServiceStart() {
    std::lock_guard<std::mutex> guard(serviceLock());
    s_StartupKeepsServing = false;

    LogEvent(kMsgServiceStarting, kEventInformation);
    ServicePaths paths;
    if (!PreparePaths(paths) || !LoadConfiguration(paths) || !OpenSpool(paths))
        return 1;
    MakeSmtpServer(paths);
    if (!StartWebAdministration(paths))
        return 1;
    // From here on the administration answers: a later failure leaves it
    // serving, so the operator can mend what failed.
    s_StartupKeepsServing = true;

    EmptyScanTempFolder(paths);
    if (!LoadScanner(paths))
        return 1;
    StartScannerCompanions(paths);
    if (!StartMailServers())
        return 1;

    LogEvent(kMsgServiceStarted, kEventInformation);
    s_StartupKeepsServing = false;
    return 0;
}

int ServiceStop() {
    std::lock_guard<std::mutex> guard(serviceLock());

    // Every thread ends before what it uses is deleted:
    // A debug stream holds its web worker until it sees this flag (within a
    // second), so the web server's stop below does not wait for it.
    StopDebugStreams();
    // SMTP::Stop ends the sessions and the delivery workers.
    if (g_SMTPServer != nullptr)
        g_SMTPServer->Stop();
    if (g_POP3Server != nullptr)
        (void)g_POP3Server->Stop();
    // The web server's workers end before anything they show is deleted.
    if (g_WebServer != nullptr)
        g_WebServer->Stop();
    // The mail users that no one holds any more are let go.
    CloseAllMailUsers();
    // The scheduler's thread reads the configuration, writes records and
    // reloads the scanner's definitions: it ends (a running launcher is
    // ended with it) before any of those goes.
    delete g_UpdateScheduler.exchange(nullptr);
    // The forwarder's thread reads the configuration and writes activity
    // records: it ends here, before either goes.
    delete g_QuarantineForwarder;
    g_QuarantineForwarder = nullptr;
    // No scan runs any more (the delivery workers ended with SMTP::Stop):
    // the holder releases the scanner and unloads the plug-in.
    delete g_ScannerManager.exchange(nullptr);
    delete g_SMTPServer;
    g_SMTPServer = nullptr;
    delete g_POP3Server;
    g_POP3Server = nullptr;
    delete g_WebServer;
    g_WebServer = nullptr;
    delete g_FastQueue;
    g_FastQueue = nullptr;
    delete g_SlowQueue;
    g_SlowQueue = nullptr;
    // No server is left to use them; the content filter forgets them first.
    SetFilterObjects(nullptr, nullptr);
    delete g_ListMembership;
    g_ListMembership = nullptr;
    delete g_DictionaryFilter;
    g_DictionaryFilter = nullptr;
    delete g_ConfigStore;
    g_ConfigStore = nullptr;
    delete g_AutoLockCleanup;
    g_AutoLockCleanup = nullptr;

    LogEvent(kMsgServiceStopped, kEventInformation);
    ActivityLogClose();
    LibraryCleanup();
    g_ServiceStopEvent.Set();
    return 0;
}

void WaitForStopEvent() { g_ServiceStopEvent.Wait(); }

bool StartupKeepsServing() {
    std::lock_guard<std::mutex> guard(serviceLock());
    return s_StartupKeepsServing;
}
