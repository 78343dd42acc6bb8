// Test helpers over the vorn library: TakeSinkText, Text, LoopbackAddress,
// ForkWithoutThreads, CodePageGuard and SeededRandom (see the header).
#include "core/tests/support/vorn_helpers.h"

#include <unistd.h>

#include "core/clock.h"
#include "core/code_page.h"
#include "core/debug_log.h"
#include "core/host_address.h"
#include "core/pseudo_random.h"
#include "core/vorn_buffer.h"
#include "core/vorn_string.h"
#include "platform/clock.h"

namespace testsupport {

pid_t ForkWithoutThreads() {
    // The clock is stopped before the fork; only the parent, or a failed fork returning -1, resets
    // it afterwards, so the child starts with the clock still stopped.
    StopClock();
    pid_t pid = fork();
    if (pid != 0)
        ResetClock();
    return pid;
}


std::string TakeSinkText(CVornLogSink& sink) {
    CVornBuffer buffer;
    sink.TakeText(buffer);
    // The string is sized to everything the buffer holds before the single Read copies it.
    std::string text(static_cast<size_t>(buffer.Available()), '\0');
    buffer.Read(text.data(), static_cast<int>(text.size()));
    return text;
}

std::string Text(CVornString& s) {
    return std::string(s.CStr(), s.Length());
}

uint32_t LoopbackAddress() {
    // Stays 0 if ParseDottedQuad leaves it unset; the signed result is reinterpreted as unsigned.
    int address = 0;
    ParseDottedQuad(CVornString("127.0.0.1"), &address);
    return static_cast<uint32_t>(address);
}

// The type in force at construction is restored by the destructor.
CodePageGuard::CodePageGuard(int type) : m_Saved(g_CodePage.GetType()) {
    g_CodePage.SetType(type);
}

CodePageGuard::~CodePageGuard() {
    g_CodePage.SetType(m_Saved);
}

SeededRandom::SeededRandom(time_t at) {
    // Test time is set before the generator is reset; the destructor resets it again before
    // clearing that time.
    platform::SetTestTime(at);
    ResetPseudoRandom();
}

SeededRandom::~SeededRandom() {
    ResetPseudoRandom();
    platform::ClearTestTime();
}

}  // namespace testsupport
