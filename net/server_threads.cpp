// The thread bookkeeping shared by the TCP and UDP server frameworks; see
// net/server_threads.h. This file holds Stop's bounded wait.
#include "net/server_threads.h"

#include "core/debug_log.h"

bool WaitForServerThreads(ServerThreadState& state, const char* framework,
                          const std::function<bool()>& timeUp, const std::function<void()>& pause) {
    for (;;) {
        int live;
        {
            CVornLockGuard guard(state.m_Lock);
            live = state.LiveThreads();
        }
        if (live <= 0)
            return true;
        if (timeUp()) {
            // A thread that never comes back from the server's own code must
            // not hold the caller (often the process's exit) for ever.
            if (!g_LogSilent) {
                CVornString line;
                CVornString name(state.m_Name);
                line.Format("Error: %s server %s: %d threads still running after the stop wait.",
                            framework, name.CStr(), live);
                LogText(kLogError, line.CStr());
            }
            return false;
        }
        pause();
    }
}
