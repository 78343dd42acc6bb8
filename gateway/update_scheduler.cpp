// The definition-update scheduler: see update_scheduler.h.
//
//   CUpdateSchedule        the mask and its setters
//   CUpdateScheduler       thread, checks, updates, records
//   UpdateSchedulerThread  the thread's loop
#include "gateway/update_scheduler.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "config/activity_log.h"
#include "config/config_store.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/hash_table.h"
#include "core/threads.h"
#include "gateway/scanner_manager.h"
#include "platform/child_process.h"
#include "platform/service_manager.h"

namespace {

// Separates the items of a schedule list. set() splits its value at each occurrence of this
// character.
constexpr char kListSeparator = '\x1C';

// The activity record of an update: class 3, event 400; field 1200 holds a
// result that is not success.
constexpr int kRecordClass = 3;
constexpr int kRecordEvent = 400;
constexpr int kRecordResultField = 1200;

// The launcher's environment: a fixed PATH, then only what the launcher
// and its client read of ours (the instance's files, the locale, the zone).
constexpr const char* kLauncherPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
// Passed to BoundedEnvironment as the bound on the values of the variables copied into the
// launcher's environment.
constexpr size_t kEnvironmentValueBound = 4096;
const std::vector<std::string>& launcherVariables() {
    // The list is allocated once and never freed, so the reference this returns stays valid even
    // while static objects are being destroyed.
    static const std::vector<std::string>* names =
        new std::vector<std::string>{"ZELORM_REGISTRY",
                                     "ZELORM_LOCK_DIR",
                                     "ZELORM_EVENTLOG",
                                     "ZELORM_CODEPAGE",
                                     "ZELORM_RESOLV_CONF",
                                     "LANG",
                                     "LANGUAGE",
                                     "LC_ALL",
                                     "LC_CTYPE",
                                     "LC_MESSAGES",
                                     "LC_TIME",
                                     "TZ"};
    return *names;
}

constexpr const char* kLauncherName = "Tollan";

// Every debug line of this file goes through here, so the silent switch suppresses all of them in
// one place.
void debugLine(const char* text) {
    if (!g_LogSilent)
        LogText(kLogDebug, text);
}

// Minute 0 of the local hour that holds t.
time_t hourStart(time_t t) {
    struct tm local;
    // Without a local time, falls back to whole hours since the epoch, which is minute 0 only in
    // zones with a whole-hour offset.
    if (localtime_r(&t, &local) == nullptr)
        return t - t % 3600;
    // Example: a local time of 10:17:42 subtracts 17*60+42 = 1062 seconds, giving 10:00:00 of the
    // same day.
    return t - local.tm_min * 60 - local.tm_sec;
}

// No error is detected: an empty or non-numeric text gives 0, which the callers read as "absent"
// or "off".
long toLong(const std::string& text) {
    return strtol(text.c_str(), nullptr, 10);
}

// The system object's setting prefix + suffix; empty when absent.
std::string prefixedSetting(const char* prefix, const char* suffix) {
    const std::string name = std::string(prefix != nullptr ? prefix : "") + suffix;
    CVornString value;
    // Any nonzero status from the store, such as a missing setting, yields the empty string rather
    // than a partial value.
    if (CVornConfigStore::GetObjectSetting('S', nullptr, name.c_str(), value) != 0)
        return std::string();
    const char* text = value.CStr();
    return text == nullptr ? std::string() : std::string(text);
}

// The last line that is not blank in what the launcher wrote to standard
// error, as one line of at most kUpdateReasonBound bytes.
std::string lastLine(const std::string& errors) {
    size_t end = errors.size();
    // Each turn drops the trailing blanks and newlines, then takes the text after the last newline
    // before them as the candidate line.
    for (;;) {
        while (end > 0 && (errors[end - 1] == '\n' || errors[end - 1] == '\r' ||
                           errors[end - 1] == ' ' || errors[end - 1] == '\t'))
            --end;
        if (end == 0)
            return std::string();
        // When there is no earlier newline, the candidate runs from the start of the text.
        const size_t from = errors.rfind('\n', end - 1);
        std::string line = errors.substr(from == std::string::npos ? 0 : from + 1,
                                          end - (from == std::string::npos ? 0 : from + 1));
        // Control characters become blanks, so the reason stays one printable line in the
        // configuration.
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = ' ';
        // A line of only control characters or blanks is skipped: the search continues before its
        // newline. Example: "refused: x\n\x07\n" yields "refused: x".
        if (line.find_first_not_of(' ') == std::string::npos) {
            end = from == std::string::npos ? 0 : from;
            continue;
        }
        // Truncation is by bytes, so a multibyte character at the bound may be cut.
        if (line.size() > kUpdateReasonBound)
            line.resize(kUpdateReasonBound);
        return line;
    }
}

}  // namespace

// ---- CUpdateSchedule

CUpdateSchedule::CUpdateSchedule() {
    // With every flag clear, Matches is false for all times until the setters add flags.
    memset(m_Flags, 0, sizeof m_Flags);
}

void CUpdateSchedule::set(int base, int count, int first, const char* value, bool clearFirst) {
    // An empty or null value returns before any clearing, so the part keeps its earlier flags.
    if (value == nullptr || *value == '\0')
        return;
    // "*" sets the whole part, whatever clearFirst says.
    if (strcmp(value, "*") == 0) {
        memset(m_Flags + base, 1, static_cast<size_t>(count));
        return;
    }
    if (clearFirst)
        memset(m_Flags + base, 0, static_cast<size_t>(count));
    const char* item = value;
    for (;;) {
        const char* end = strchr(item, kListSeparator);
        std::string text = end == nullptr ? std::string(item) : std::string(item, end);
        // Not a number counts as 0; a number beyond long saturates, which
        // is out of range like any other.
        const long n = strtol(text.c_str(), nullptr, 10);
        // Only numbers from first up to count - 1 are set. Example: days have first 1 and count
        // 32, so "0" and "32" are ignored. Hours "9" and "17" set flags 69 and 77.
        if (n >= first && n < count)
            m_Flags[base + n] = 1;
        if (end == nullptr)
            break;
        item = end + 1;
    }
}

bool CUpdateSchedule::HasHour(int hour) const {
    // The range check keeps out-of-range arguments from indexing into another part of the mask.
    return hour >= 0 && hour < 24 && m_Flags[kHourBase + hour] != 0;
}

bool CUpdateSchedule::HasWeekday(int weekday) const {
    return weekday >= 0 && weekday < 7 && m_Flags[kWeekdayBase + weekday] != 0;
}

void CUpdateSchedule::SetMinutes(const char* value) {
    set(kMinuteBase, 60, 0, value, false);
}
void CUpdateSchedule::SetHours(const char* value) {
    set(kHourBase, 24, 0, value, true);
}
void CUpdateSchedule::SetDaysOfMonth(const char* value) {
    set(kDayBase, 32, 1, value, false);
}
void CUpdateSchedule::SetMonths(const char* value) {
    set(kMonthBase, 12, 0, value, false);
}
void CUpdateSchedule::SetWeekdays(const char* value) {
    set(kWeekdayBase, 7, 0, value, true);
}

bool CUpdateSchedule::Matches(time_t t) const {
    struct tm local;
    if (localtime_r(&t, &local) == nullptr)
        return false;
    // localtime_r gives tm_mon 0-11 and tm_wday 0-6 (Sunday 0), matching the month and weekday
    // layouts. tm_mday 1-31 uses day indices 1-31.
    return m_Flags[kMinuteBase + local.tm_min] && m_Flags[kHourBase + local.tm_hour] &&
           m_Flags[kDayBase + local.tm_mday] && m_Flags[kMonthBase + local.tm_mon] &&
           m_Flags[kWeekdayBase + local.tm_wday];
}

// ---- CUpdateScheduler

unsigned UpdateSchedulerThread(void* scheduler) {
    // The argument must be the CUpdateScheduler that startThread passed. The thread returns only
    // after run() has set the end event.
    static_cast<CUpdateScheduler*>(scheduler)->run();
    return 0;
}

CUpdateScheduler::CUpdateScheduler(const char* prefix, CScannerManager* scanner)
    : CUpdateScheduler(prefix, scanner, Options()) {}

CUpdateScheduler::CUpdateScheduler(const char* prefix, CScannerManager* scanner,
                                   const Options& options)
    : m_Scanner(scanner), m_Options(options) {
    // A null prefix becomes "", so the setting names are the bare suffixes.
    m_Prefix.Assign(prefix == nullptr ? "" : prefix);
    if (m_Options.startThread)
        startThread();
}

CUpdateScheduler::~CUpdateScheduler() {
    stopThread();
}

void CUpdateScheduler::startThread() {
    // The stop flag is cleared before the thread exists, so run() does not leave at once.
    m_Stop.store(false);
    // m_ThreadStarted decides whether stopThread waits for the end event. A thread that failed to
    // start is never waited for.
    m_ThreadStarted = StartThread(UpdateSchedulerThread, this, 0) == 0;
    if (!m_ThreadStarted)
        debugLine("Update scheduler thread not started");
}

void CUpdateScheduler::stopThread() {
    {
        // Setting the stop flag under the pause mutex means the thread cannot test the predicate,
        // miss the flag, and then sleep through the notify.
        std::lock_guard<std::mutex> lk(m_PauseMutex);
        m_Stop.store(true);
    }
    m_PauseWake.notify_all();
    // The end event, not the running flag: a thread that has not yet set
    // its flag is still waited for. The wait is bounded by the launcher's
    // end, which the stop flag brings about within its grace.
    if (m_ThreadStarted) {
        // Blocks until run() sets the event as its last step. Calling this on the scheduler's own
        // thread would wait for ever.
        m_EndEvent.Wait();
        m_ThreadStarted = false;
    }
}

void CUpdateScheduler::run() {
    m_Running.store(true);
    while (!m_Stop.load()) {
        {
            std::unique_lock<std::mutex> lk(m_PauseMutex);
            // The one-second timeout makes a check each second. The predicate returns early for a
            // stop or a RunNow wake, and it also guards against spurious wakeups.
            m_PauseWake.wait_for(lk, std::chrono::seconds(1),
                                 [this] { return m_Stop.load() || m_Wake; });
            // The wake is consumed here. The RunNow request itself stays in m_RunNow until an
            // update has run.
            m_Wake = false;
        }
        if (m_Stop.load())
            break;
        // Check always runs outside the pause mutex, so RunNow and stopThread never wait for an
        // update to finish.
        try {
            Check();
        } catch (...) {
            // A failed check is tried again at the next turn.
        }
    }
    m_Running.store(false);
    m_EndEvent.Set();
}

void CUpdateScheduler::RunNow() {
    // The request flag is set before the wake, so the check that the wake triggers already sees
    // it.
    m_RunNow.store(true);
    {
        std::lock_guard<std::mutex> lk(m_PauseMutex);
        m_Wake = true;
    }
    m_PauseWake.notify_all();
}

std::string CUpdateScheduler::setting(const char* suffix) {
    return prefixedSetting(m_Prefix.CStr(), suffix);
}

void CUpdateScheduler::GetLastRun(time_t& start, time_t& finish, int& result) {
    const std::string s = setting("KBLastStart");
    const std::string f = setting("KBLastFinish");
    const std::string r = setting("KBLastResult");
    start = static_cast<time_t>(toLong(s));
    finish = static_cast<time_t>(toLong(f));
    // An absent start or finish reads as 0. Only the result distinguishes "absent" (103) from a
    // stored 0.
    result = r.empty() ? kUpdateNoResult : static_cast<int>(toLong(r));
}

std::string CUpdateScheduler::GetLastReason() {
    const std::string start = setting("KBLastStart");
    const std::string reason = setting("KBLastReason");
    // A finish of 0 means an update is running, or none was recorded, so no reason is shown.
    if (start.empty() || toLong(setting("KBLastFinish")) == 0)
        return std::string();
    const size_t blank = reason.find(' ');
    // The reason counts only when its leading number equals the recorded start. Example: start
    // "500" and reason "500 refused" give "refused". Reason "499 refused" gives "".
    if (blank == std::string::npos || reason.compare(0, blank, start) != 0)
        return std::string();
    return reason.substr(blank + 1);
}

bool ReadUpdateSchedule(const char* prefix, CUpdateSchedule& schedule) {
    // Absent settings are passed as "", which leaves the earlier hours and weekdays in the mask,
    // not an empty schedule.
    schedule.SetHours(prefixedSetting(prefix, "KBSchedHours").c_str());
    schedule.SetWeekdays(prefixedSetting(prefix, "KBSchedWeekdays").c_str());
    return toLong(prefixedSetting(prefix, "KBEnableSched")) != 0;
}

bool CUpdateScheduler::loadSchedule() {
    // Nothing clears the minute, day or month parts. They stay at minute 0 only and every day and
    // month across reloads.
    m_Schedule.SetMinutes("0");
    m_Schedule.SetDaysOfMonth("*");
    m_Schedule.SetMonths("*");
    return ReadUpdateSchedule(m_Prefix.CStr(), m_Schedule);
}

void CUpdateScheduler::Check() {
    const time_t now = Now();
    const bool runNow = m_RunNow.load();
    // A clock set back makes a check due at once, not after the old time
    // has come round again.
    if (!runNow && now >= m_LastCheck && now - m_LastCheck < kScheduleCheckSeconds)
        return;
    // The time is noted before the schedule is read, so a failed read is retried only after the
    // next interval, or on a RunNow.
    m_LastCheck = now;
    const bool enabled = loadSchedule();

    // The scheduled hour is judged by its minute 0, not by the minute of the
    // check: a check a little late still runs it, and the slot runs once.
    const time_t slot = hourStart(now);
    // Example: a check at 10:03:20 gives slot 10:00:00, 200 seconds late, so it is due if hour 10
    // and the weekday are set. A check at 10:04:20 finds the same slot and is not due.
    const bool slotDue = enabled && slot != m_LastSlot && now >= slot &&
                         now - slot <= kScheduleLateSeconds && m_Schedule.Matches(slot);
    if (runNow || slotDue) {
        // Only scheduled runs claim the slot. A RunNow update leaves the hour's scheduled run
        // still due.
        if (slotDue)
            m_LastSlot = slot;
        RunUpdate();
        // Cleared after the update, so a RunNow made while it ran is absorbed by it. If RunUpdate
        // throws, the flag stays set and the next check retries.
        m_RunNow.store(false);
    } else if (m_Scanner != nullptr) {
        // Between updates, this runs at most once per check interval, because the early return
        // above skips the other turns.
        m_Scanner->ReloadDefsIfNewer();
    }
}

void CUpdateScheduler::recordRun(time_t start, time_t finish, int result,
                                 const std::string& reason) {
    CVornString value;
    value.AssignLong(static_cast<long>(start));
    std::string name = std::string(m_Prefix.CStr() == nullptr ? "" : m_Prefix.CStr());
    (void)CVornConfigStore::SetAttribute('S', nullptr, (name + "KBLastStart").c_str(), value, 0);
    value.AssignLong(static_cast<long>(finish));
    (void)CVornConfigStore::SetAttribute('S', nullptr, (name + "KBLastFinish").c_str(), value, 0);
    value.AssignInt(result);
    (void)CVornConfigStore::SetAttribute('S', nullptr, (name + "KBLastResult").c_str(), value, 0);
    if (reason.empty()) {
        (void)CVornConfigStore::DeleteAttribute('S', nullptr, (name + "KBLastReason").c_str(), 0);
    } else {
        // The start is written before the text so that GetLastReason can tie the reason to this
        // run.
        value.Assign((std::to_string(static_cast<long>(start)) + " " + reason).c_str());
        (void)CVornConfigStore::SetAttribute('S', nullptr, (name + "KBLastReason").c_str(), value,
                                             0);
    }
    // A save that fails leaves the values in memory; the next save writes them.
    (void)CVornConfigStore::Save();
}

std::string CUpdateScheduler::launcherPath() const {
    if (!m_Options.launcherPath.empty())
        return m_Options.launcherPath;
    const std::string self = platform::ExecutablePath();
    const size_t slash = self.rfind('/');
    // A program path without a slash gives an empty result, which runLauncher turns into 104.
    if (slash == std::string::npos)
        return std::string();
    return self.substr(0, slash + 1) + kLauncherName;
}

int CUpdateScheduler::runLauncher(std::string& reason) {
    reason.clear();
    const std::string path = launcherPath();
    if (path.empty())
        return kUpdateNoLauncherPath;
    std::vector<std::string> environment =
        platform::BoundedEnvironment(launcherVariables(), kEnvironmentValueBound);
    // PATH goes first. The other entries are only the listed variables, as BoundedEnvironment
    // returns them.
    environment.insert(environment.begin(), kLauncherPath);
    // The predicate lets the child runner end the launcher once stopThread sets the stop flag.
    // That keeps the destructor's wait bounded.
    const platform::ChildResult run =
        platform::RunChildProcess(path, {"/silent"}, environment, m_Options.timeLimitSeconds,
                                  [this] { return m_Stop.load(); });

    // The launcher's message boxes: why an update did not run.
    if (!run.errors.empty() && !g_LogSilent) {
        // Each non-empty line of standard error is logged separately. A final line without a
        // newline is logged too.
        size_t from = 0;
        while (from < run.errors.size()) {
            size_t end = run.errors.find('\n', from);
            if (end == std::string::npos)
                end = run.errors.size();
            if (end > from)
                LogFormat(kLogDebug, "Kelbrook: %s", run.errors.substr(from, end - from).c_str());
            from = end + 1;
        }
    }
    switch (run.outcome) {
        case platform::kChildExited:
            // Exit codes 0 and 1 are treated as success here and in the activity record, so they
            // get no reason.
            if (run.exitCode != 0 && run.exitCode != 1)
                reason = lastLine(run.errors);
            return run.exitCode;
        case platform::kChildNotStarted:
            if (!g_LogSilent) {
                char reason[128];
                LogFormat(kLogDebug, "Kelbrook not started: %s",
                          strerror_r(run.errorNumber, reason, sizeof reason));
            }
            return kUpdateLauncherNotRun;
        case platform::kChildTimedOut:
            debugLine("Kelbrook ended: it ran longer than its time limit");
            return kUpdateLauncherEnded;
        case platform::kChildStopped:
            debugLine("Kelbrook ended: the service stops");
            return kUpdateLauncherEnded;
        // A launcher killed by a signal falls through to the same 107 as one that was ended.
        case platform::kChildSignalled:
            break;
    }
    return kUpdateLauncherEnded;
}

void CUpdateScheduler::RunUpdate() {
    debugLine("Kelbrook start");
    CVornLockGuard guard(m_Lock);
    int result = kUpdateSucceeded;
    time_t start = 0;
    bool recorded = false;
    try {
        start = Now();
        // Finish 0 and result 0 mark the update as running. The empty reason also deletes the
        // previous run's reason.
        recordRun(start, 0, 0);
        std::string reason;
        result = runLauncher(reason);
        // The final record comes before the activity log, so a failure while logging does not lose
        // it.
        recordRun(start, Now(), result, reason);
        recorded = true;

        CVornStringMap record;
        // The record's third argument is 1 for results 0 and 1 and 2 for any other result. The
        // result number is added only when it is nonzero.
        ActivityRecordStart(record, kRecordClass, kRecordEvent, result == 0 || result == 1 ? 1 : 2,
                            nullptr, nullptr);
        if (result != 0)
            ActivityRecordSetNumber(record, kRecordResultField, result);
        ActivityLogWrite(record);

        // Definitions are reloaded only for exit 0, not for the 1 that counts as success above.
        if (result == 0 && m_Scanner != nullptr)
            m_Scanner->ReloadDefsIfNewer();
    } catch (...) {
        // After the final record is written, an exception keeps the launcher's result rather than
        // turning it into 106.
        if (!recorded)
            result = kUpdateException;
    }
    // An update that failed inside the service is recorded as such, not
    // left looking like one still running (finish 0, result 0).
    if (!recorded) {
        try {
            recordRun(start, Now(), result);
        } catch (...) {
        }
    }
    // Counted for every update, failed ones included.
    m_UpdatesRun.fetch_add(1);
    char line[64];
    snprintf(line, sizeof line, "Kelbrook end, result = %d", result);
    debugLine(line);
}
