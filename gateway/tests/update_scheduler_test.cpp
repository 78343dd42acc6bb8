// The definition-update scheduler: the schedule mask, the schedule rule on
// the test clock (late checks, minute 0 seen twice, a clock set back, a
// half-hour zone), the results of an update with stand-in launchers
// (success, failure codes, a launcher that cannot start, dies or hangs),
// the reason of a failed update, the real Tollan against a private store,
// and the thread (RunNow, a stop that ends a hung launcher).
#include "gateway/update_scheduler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "core/tests/support/files.h"
#include "core/tests/support/scoped_env.h"
#include "defs/tests/support/store_fixture.h"
#include "gateway/tests/support/activity_lines.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace {

using gatewaytest::ActivityFields;
using testsupport::ReadWhole;
using testsupport::WriteWhole;

// Registry key where the real-launcher test writes the client's switches and a CmdLine1 product
// entry; kSharedUsage gets the directory that holds the client.
const std::string kCmdLines = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\ZELORM\\Kelbrook\\CmdLines";
const std::string kSharedUsage = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\SharedUsage";
// Separator between the entries of a list setting, so "2" + kSep + "14" lists hours 2 and 14.
const std::string kSep = "\x1C";

// Seconds since 1970 of a local time "YYYY-MM-DD HH:MM:SS" in the zone set.
time_t Local(const char* text) {
    // Zeroed first, so any field that sscanf does not fill stays 0; the count that sscanf returns
    // is not checked.
    struct tm t = {};
    sscanf(text, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
           &t.tm_sec);
    // struct tm counts years from 1900 and months from 0, so "2024-01-03" becomes tm_year 124 and
    // tm_mon 0.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // -1 lets mktime decide daylight saving itself, so the result depends on the zone that
    // SetZoneNow installed.
    t.tm_isdst = -1;
    return mktime(&t);
}

void SetZoneNow(const char* tz) {
    // setenv alone does not change the conversion state; tzset makes the following mktime and
    // localtime calls use the new zone.
    setenv("TZ", tz, 1);
    tzset();
}

TEST(UpdateScheduleTest, SettersAndMatchesFollowTheMaskRules) {
    testsupport::ZoneGuard zone;
    SetZoneNow("UTC0");
    // 2024-01-03 is a Wednesday (3).
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> hoursThenWeekdays;  // applied in order
        const char* when;
        bool matches;
    } cases[] = {
        {"every hour, every day", {{"*", "*"}}, "2024-01-03 05:00:00", true},
        {"minute 0 only", {{"*", "*"}}, "2024-01-03 05:01:00", false},
        {"listed hour", {{"2" + kSep + "14", "3"}}, "2024-01-03 14:00:00", true},
        {"unlisted hour", {{"2" + kSep + "14", "3"}}, "2024-01-03 13:00:00", false},
        {"unlisted weekday", {{"2" + kSep + "14", "3"}}, "2024-01-04 14:00:00", false},
        {"a new list replaces the hours",
         {{"2" + kSep + "14", "*"}, {"14", ""}},
         "2024-01-03 02:00:00",
         false},
        {"an empty value keeps them",
         {{"2" + kSep + "14", "*"}, {"", ""}},
         "2024-01-03 02:00:00",
         true},
        {"weekday 7 and -1 set nothing", {{"*", "7" + kSep + "-1"}}, "2024-01-07 00:00:00", false},
        {"not a number is 0 (Sunday)", {{"*", "x"}}, "2024-01-07 00:00:00", true},
        {"hour 24 sets nothing", {{"24", "*"}}, "2024-01-03 00:00:00", false},
        {"nothing set matches nothing", {}, "2024-01-03 00:00:00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CUpdateSchedule schedule;
        // Each pair runs all five setters again, so a later pair shows whether a new or an empty
        // value replaces or keeps the earlier lists; minutes stay "0", and days of month and
        // months stay "*".
        for (const auto& [hours, weekdays] : c.hoursThenWeekdays) {
            schedule.SetMinutes("0");
            schedule.SetHours(hours.c_str());
            schedule.SetDaysOfMonth("*");
            schedule.SetMonths("*");
            schedule.SetWeekdays(weekdays.c_str());
        }
        // In "UTC0", Local gives the epoch second of that wall time, and Matches decides from it.
        EXPECT_EQ(c.matches, schedule.Matches(Local(c.when)));
    }
}

// A private store (registry, common files) with a loaded configuration and
// an activity log, and stand-in launchers written as scripts.
class SchedulerTest : public defstest::StoreTest {
protected:
    // Creates the activity log directory and loads a configuration with no system settings, so
    // each test starts from a loaded store with scheduled updates off.
    void SetUp() override {
        mkdir(m_Temp.Path("log").c_str(), 0700);
        WriteConfig({});
    }

    void TearDown() override {
        // Drops the store and returns the platform clock to real time, so a fixed test time does
        // not leak into later tests.
        m_Store.reset();
        platform::ClearTestTime();
    }

    // Builds the system line from the settings, e.g. {"A=1", "B=2"} gives "DS,A=1,B=2"; the other
    // two files get only the header; the store is created once and reloaded on every call.
    void WriteConfig(const std::vector<std::string>& system) {
        std::string line = "DS,";
        // Only entries after the first get a leading comma.
        for (size_t i = 0; i < system.size(); ++i) line += (i ? "," : "") + system[i];
        WriteWhole(m_Temp.Path("shared-config"), "# 2 0\r\n" + line + "\r\n");
        WriteWhole(m_Temp.Path("local-config"), "# 2 0\r\n");
        WriteWhole(m_Temp.Path("vendor-config"), "# 2 0\r\n");
        if (m_Store == nullptr)
            m_Store = std::make_unique<CVornConfigStore>(m_Temp.Path("shared-config").c_str(),
                                                         m_Temp.Path("local-config").c_str(),
                                                         m_Temp.Path("vendor-config").c_str());
        // An ASSERT in a helper returns only from the helper, so the calling test goes on after a
        // failed load.
        ASSERT_EQ(0, CVornConfigStore::Load(1));
    }

    // A stand-in launcher: a shell script with body; every run appends a
    // line to "runs".
    std::string StandIn(const std::string& body) {
        const std::string path = m_Temp.Path("launcher" + std::to_string(++m_Scripts));
        // The run line is written before the body, so a start is counted even when the body then
        // fails, is killed or hangs.
        WriteWhole(path, "#!/bin/sh\necho run >>'" + m_Temp.Path("runs") + "'\n" + body + "\n");
        chmod(path.c_str(), 0700);
        return path;
    }

    // One line per start, so the newline count is the number of launcher starts since the runs
    // file was last removed.
    size_t Runs() {
        const std::string text = ReadWhole(m_Temp.Path("runs"));
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    std::unique_ptr<CUpdateScheduler> Scheduler(const std::string& launcher, bool threaded = false,
                                                int limit = kUpdateTimeLimitSeconds) {
        CUpdateScheduler::Options options;
        options.launcherPath = launcher;
        options.startThread = threaded;
        options.timeLimitSeconds = limit;
        return std::make_unique<CUpdateScheduler>("ZELORM", nullptr, options);
    }

    // Reads a system ('S') setting and turns a nonzero status into "<absent>", so tests compare
    // absence as a string.
    std::string Setting(const char* name) {
        CVornString value;
        if (CVornConfigStore::GetObjectSetting('S', nullptr, name, value) != 0)
            return "<absent>";
        return value.CStr();
    }

    std::unique_ptr<CVornConfigStore> m_Store;
    // The lock and event-log variables point into the temporary directory for the fixture's life;
    // m_Temp belongs to the base class and is built before these members.
    testsupport::ScopedEnv m_Locks{"ZELORM_LOCK_DIR", m_Temp.Path("locks")};
    testsupport::ScopedEnv m_Events{"ZELORM_EVENTLOG", m_Temp.Path("events")};
    int m_Scripts = 0;
};

// The rule as a table: checks at the given local times, and the number of
// updates started after each.
TEST_F(SchedulerTest, ScheduledHoursRunOnceEachOnTheTestClock) {
    testsupport::ZoneGuard zone;
    struct Step {
        const char* when;
        size_t updates;  // total so far
    };
    struct Case {
        const char* name;
        const char* tz;
        std::vector<std::string> settings;
        std::vector<Step> steps;
    } cases[] = {
        {"every hour: minute 0 once, a late check still, the next hour again",
         "UTC0",
         {"ZELORMKBEnableSched=1", "ZELORMKBSchedHours=*", "ZELORMKBSchedWeekdays=*"},
         {{"2024-01-03 01:59:30", 0},
          {"2024-01-03 02:00:00", 0},  // within 60 s of the last check
          {"2024-01-03 02:00:30", 1},
          {"2024-01-03 02:01:29", 1},  // within 60 s: no check
          {"2024-01-03 02:01:31", 1},  // checked, the hour has run
          {"2024-01-03 03:04:00", 2},  // four minutes late
          {"2024-01-03 04:05:01", 2},  // over five minutes late: skipped
          {"2024-01-03 05:00:30", 3}}},
        {"a clock set back does not repeat the hour",
         "UTC0",
         {"ZELORMKBEnableSched=1", "ZELORMKBSchedHours=*", "ZELORMKBSchedWeekdays=*"},
         {{"2024-01-03 02:00:10", 1},
          {"2024-01-03 01:59:00", 1},
          {"2024-01-03 02:00:20", 1},
          {"2024-01-03 03:00:20", 2}}},
        {"listed hours on a listed weekday",
         "UTC0",
         {"ZELORMKBEnableSched=1", "ZELORMKBSchedHours=2" + kSep + "14", "ZELORMKBSchedWeekdays=3"},
         {{"2024-01-03 02:00:01", 1},
          {"2024-01-03 03:00:01", 1},
          {"2024-01-03 14:02:00", 2},
          {"2024-01-04 02:00:01", 2}}},
        {"scheduled updates off",
         "UTC0",
         {"ZELORMKBEnableSched=0", "ZELORMKBSchedHours=*", "ZELORMKBSchedWeekdays=*"},
         {{"2024-01-03 02:00:00", 0}, {"2024-01-03 03:00:00", 0}}},
        {"no settings at all", "UTC0", {}, {{"2024-01-03 02:00:00", 0}}},
        {"local minute 0 of a half-hour zone",
         "IST-5:30",
         {"ZELORMKBEnableSched=1", "ZELORMKBSchedHours=2", "ZELORMKBSchedWeekdays=*"},
         {{"2024-01-03 01:30:00", 0}, {"2024-01-03 02:00:00", 1}, {"2024-01-03 02:30:00", 1}}},
    };
    // Trace of the first case: the check at 01:59:30 is in hour 1, so nothing starts; 02:00:00 is
    // skipped as too soon; 02:00:30 starts hour 2; 03:04:00 still starts hour 3; 04:05:01 misses
    // hour 4; 05:00:30 starts hour 5, for 3 in all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In "IST-5:30" local time is UTC plus five and a half hours, so local 02:00 falls at
        // minute 30 of a UTC hour; the case passes only if minute 0 is taken from local time.
        SetZoneNow(c.tz);
        // Rewriting the shared configuration with only this case's settings also discards any
        // last-run values that an earlier case saved there.
        WriteConfig(c.settings);
        // Counts restart at zero, and each step's expected number is a running total within the
        // case.
        std::remove(m_Temp.Path("runs").c_str());
        auto scheduler = Scheduler(StandIn("exit 0"));
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.when);
            // Check reads the platform clock, which SetTestTime fixes until the next step.
            platform::SetTestTime(Local(s.when));
            scheduler->Check();
            EXPECT_EQ(s.updates, Runs());
        }
    }
}

TEST_F(SchedulerTest, RunNowRunsOnceEvenWhenScheduledUpdatesAreOff) {
    // Only SetUp's empty configuration is loaded, so scheduled updates are off and only RunNow can
    // start the launcher.
    platform::SetTestTime(1704276000);
    auto scheduler = Scheduler(StandIn("exit 0"));
    scheduler->Check();
    EXPECT_EQ(0u, Runs());
    scheduler->RunNow();
    scheduler->Check();  // within the 60 s of the last check
    EXPECT_EQ(1u, Runs());
    // The request is used up by the run it started, so a further Check starts nothing.
    scheduler->Check();
    EXPECT_EQ(1u, Runs());
}

// Each launcher outcome: the result recorded, and the activity record.
TEST_F(SchedulerTest, ResultsAreRecordedInTheSettingsAndTheActivityLog) {
    time_t now = 1704276000;
    const std::string day = gatewaytest::StartActivityDay(m_Temp.Path("log"), &now);
    // Kept across cases and passed to ReadActivityRecords, so each case's check of exactly one
    // record counts only records written since the previous case.
    size_t read = 0;
    struct Case {
        const char* name;
        std::string launcher;
        int result;
        const char* severity;
        int limit;
    } cases[] = {
        {"success", StandIn("exit 0"), 0, "1", 60},
        {"nothing newer", StandIn("exit 1"), 1, "1", 60},
        {"no update ran", StandIn("exit 4"), 4, "2", 60},
        {"a status over 100", StandIn("exit 200"), 200, "2", 60},
        {"not startable", m_Temp.Path("no-such-launcher"), kUpdateLauncherNotRun, "2", 60},
        {"a relative path", "Tollan", kUpdateLauncherNotRun, "2", 60},
        {"died of a signal", StandIn("kill -9 $$"), kUpdateLauncherEnded, "2", 60},
        {"hangs past its limit", StandIn("exec sleep 600"), kUpdateLauncherEnded, "2", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scheduler = Scheduler(c.launcher, false, c.limit);
        scheduler->RunUpdate();
        time_t start = 0, finish = 0;
        int result = -1;
        scheduler->GetLastRun(start, finish, result);
        // The test clock does not move during a run, so start and finish both equal now, even for
        // the case that waits out its limit.
        EXPECT_EQ(now, start);
        EXPECT_EQ(now, finish);
        EXPECT_EQ(c.result, result);
        std::vector<ActivityFields> records = gatewaytest::ReadActivityRecords(day, &read);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("3", records[0][1]);
        EXPECT_EQ("400", records[0][2]);
        EXPECT_EQ(c.severity, records[0][3]);
        // Field 1200 carries the result as text only for a nonzero result; a success leaves it
        // empty.
        EXPECT_EQ(c.result == 0 ? "" : std::to_string(c.result), records[0][1200]);
    }
    // Saved, not only set: the file holds the last run.
    EXPECT_NE(std::string::npos,
              ReadWhole(m_Temp.Path("shared-config"))
                  .find("ZELORMKBLastResult=" + std::to_string(kUpdateLauncherEnded)));
}

// The reason of a failed update is the launcher's last line on standard
// error, kept beside the result for its run only.
TEST_F(SchedulerTest, AFailedUpdateKeepsTheLaunchersLastWordsAsItsReason) {
    // The saved reason setting begins with this start time, e.g. "1704276000 why".
    platform::SetTestTime(1704276000);
    struct Case {
        const char* name;
        std::string body;
        std::string reason;
    } cases[] = {
        {"refused by the client",
         "printf 'first\\nDefinitions update from /s refused: bad, \\\\ too\\n\\n  \\n' >&2; exit 5",
         "Definitions update from /s refused: bad, \\ too"},
        {"a success says nothing", "echo noise >&2; exit 0", ""},
        {"control characters become blanks", "printf 'in\\tuse\\r\\n' >&2; exit 4", "in use"},
        {"already current says nothing", "echo noise >&2; exit 1", ""},
        {"bounded", "head -c 3000 /dev/zero | tr '\\0' x >&2; exit 5",
         std::string(kUpdateReasonBound, 'x')},
        {"silent failure", "exit 5", ""},
        {"ended by a signal", "echo partial >&2; kill -9 $$", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scheduler = Scheduler(StandIn(c.body));
        scheduler->RunUpdate();
        EXPECT_EQ(c.reason, scheduler->GetLastReason());
        // The setting is absent whenever there is no reason, including after a success, result 1
        // or a signal.
        EXPECT_EQ(c.reason.empty() ? "<absent>" : "1704276000 " + c.reason,
                  Setting("ZELORMKBLastReason"));
    }
    // A reason belongs to the run that started when it did: a result
    // written by other means for another start does not show it.
    auto scheduler = Scheduler(StandIn("echo why >&2; exit 5"));
    scheduler->RunUpdate();
    ASSERT_EQ("why", scheduler->GetLastReason());
    CVornString later;
    later.Assign("1704279600");
    // The stored reason still begins with 1704276000 while the start now reads 1704279600, so the
    // two no longer match.
    ASSERT_EQ(0, CVornConfigStore::SetAttribute('S', nullptr, "ZELORMKBLastStart", later, 0));
    EXPECT_EQ("", scheduler->GetLastReason());
}

TEST_F(SchedulerTest, TheLauncherGetsOnlySlashSilentAndACleanEnvironment) {
    testsupport::ScopedEnv secret("ZELORM_TEST_SECRET", "x");
    // A 5000-character locale variable must be dropped like any other variable not on the
    // launcher's list.
    testsupport::ScopedEnv huge("LC_TIME", std::string(5000, 'a'));
    const std::string seen = m_Temp.Path("seen");
    auto scheduler = Scheduler(StandIn("echo \"$#:$1\" >'" + seen + "'; env >>'" + seen + "'"));
    scheduler->RunUpdate();
    const std::string text = ReadWhole(seen);
    // Position 0 means the first line: exactly one argument, "/silent".
    EXPECT_EQ(0u, text.find("1:/silent\n")) << text;
    EXPECT_NE(std::string::npos,
              text.find("ZELORM_REGISTRY=" + std::string(getenv("ZELORM_REGISTRY"))));
    EXPECT_NE(std::string::npos, text.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"));
    EXPECT_EQ(std::string::npos, text.find("ZELORM_TEST_SECRET"));
    EXPECT_EQ(std::string::npos, text.find("LC_TIME"));
}

TEST_F(SchedulerTest, GetLastRunShowsAnUpdateInProgress) {
    platform::SetTestTime(1704276000);
    time_t start = -1, finish = -1;
    int result = -1;
    auto scheduler = Scheduler(
        StandIn("while [ ! -e '" + m_Temp.Path("go") + "' ]; do sleep 0.05; done; exit 1"));
    scheduler->GetLastRun(start, finish, result);
    EXPECT_EQ(0, start);
    EXPECT_EQ(0, finish);
    // Before any run, start and finish are 0 and the result is kUpdateNoResult.
    EXPECT_EQ(kUpdateNoResult, result);

    // RunUpdate blocks until the launcher ends, so it runs on its own thread while the test
    // inspects it.
    std::thread update([&] { scheduler->RunUpdate(); });
    ASSERT_TRUE(testsupport::Eventually([&] { return Runs() == 1; }));
    scheduler->GetLastRun(start, finish, result);
    EXPECT_EQ(1704276000, start);
    EXPECT_EQ(0, finish);
    // While the update runs, only the start is set; finish and result read 0.
    EXPECT_EQ(0, result);
    // The clock moves 42 seconds before the launcher is released, so finish differs from start.
    platform::SetTestTime(1704276042);
    WriteWhole(m_Temp.Path("go"), "");
    update.join();
    scheduler->GetLastRun(start, finish, result);
    EXPECT_EQ(1704276000, start);
    EXPECT_EQ(1704276042, finish);
    EXPECT_EQ(1, result);
}

// The real launcher with its client against the private store: new
// definitions arrive, then nothing is newer.
TEST_F(SchedulerTest, TheRealLauncherUpdatesThePrivateStore) {
    auto setText = [](const std::string& key, const char* name, const std::string& text) {
        // These ASSERTs return only from the lambda, not from the test.
        ASSERT_EQ(platform::kRegSuccess, platform::RegCreateKey(key));
        ASSERT_EQ(platform::kRegSuccess,
                  platform::RegWriteValue(key, name, platform::kRegSz, text.data(), text.size()));
    };
    mkdir(m_Temp.Path("source").c_str(), 0700);
    // OtherSwitches makes the client read its source directory from -d.
    setText(kCmdLines, "OtherSwitches", "-d\"" + m_Temp.Path("source") + "\"");
    const std::string entry = kCmdLines + "\\CmdLine1";
    setText(entry, "ProductName", "RazoVidez");
    setText(entry, "ProductType", "VirusDef");
    setText(entry, "ProductLanguage", "English");
    setText(entry, "ProductVersion", "2.1");
    setText(kSharedUsage, "Kelbrook1", ZELORM_BIN_DIR);
    MakeSet(m_Temp.Path("source/20261201.001"), 20261201, 1);

    auto scheduler = Scheduler(ZELORM_TOLLAN);
    time_t start, finish;
    int result = -1;
    // The first run finds a newer set and returns 0; the second finds nothing newer and returns 1.
    scheduler->RunUpdate();
    scheduler->GetLastRun(start, finish, result);
    EXPECT_EQ(0, result);
    EXPECT_EQ("20261201.001", DefInfo("CurDefs"));
    scheduler->RunUpdate();
    scheduler->GetLastRun(start, finish, result);
    EXPECT_EQ(1, result);

    // A source of ClamAV databases that the engine refuses: the update
    // fails with the client's status, and its reason names the file and
    // gives the engine's words; the set in use stays.
    const std::string databases = m_Temp.Path("databases");
    mkdir(databases.c_str(), 0700);
    // A database file the engine refuses to load; its contents are used exactly as written.
    WriteWhole(databases + "/broken.ndb", "Test.Sig.Broken:0:*:41424\n");
    setText(kCmdLines, "OtherSwitches", "-d\"" + databases + "\"");
    scheduler->RunUpdate();
    scheduler->GetLastRun(start, finish, result);
    EXPECT_EQ(5, result);
    const std::string reason = scheduler->GetLastReason();
    EXPECT_EQ(0u, reason.find("Definitions update from " + databases +
                              " refused: the engine does not load " + databases +
                              "/broken.ndb: "))
        << reason;
    EXPECT_NE(std::string::npos, reason.find("Malformed")) << reason;
    // A refused source leaves the set in use unchanged.
    EXPECT_EQ("20261201.001", DefInfo("CurDefs"));
}

TEST_F(SchedulerTest, TheThreadServesRunNowAndAStopEndsAHungLauncher) {
    platform::SetTestTime(1704276000);
    // A launcher that ignores SIGTERM and never ends by itself.
    auto scheduler = Scheduler(StandIn("trap '' TERM\nwhile :; do sleep 1; done"), true);
    // RunNow is sent only once the thread runs, so the request is not sent before the thread
    // starts.
    ASSERT_TRUE(testsupport::Eventually([&] { return scheduler->Running(); }));
    scheduler->RunNow();
    ASSERT_TRUE(testsupport::Eventually([&] { return Runs() == 1; }));
    const auto before = std::chrono::steady_clock::now();
    // Destruction stops the thread and must also end the hung launcher, within the ten seconds
    // checked next.
    scheduler.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    // The run ended by the stop is still saved, with kUpdateLauncherEnded.
    EXPECT_EQ(std::to_string(kUpdateLauncherEnded), Setting("ZELORMKBLastResult"));
    EXPECT_EQ(1u, Runs());
}

TEST_F(SchedulerTest, AStopRightAfterTheStartWaitsForTheThread) {
    for (int i = 0; i < 20; ++i) {
        // Twenty times, the scheduler is destroyed right after its thread is started.
        auto scheduler = Scheduler(StandIn("exit 0"), true);
        scheduler.reset();  // must not return before the thread has ended
    }
    // Nothing is enabled and RunNow is never called, so no launcher may start.
    EXPECT_EQ(0u, Runs());
}

}  // namespace
