#include "platform/hex_digit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every byte value: the sixteen digits of each case give their value, every
// other byte (the neighbours '/', ':', '@', 'G', '`', 'g' and the high
// half, where a signed char is negative, included) gives -1.
TEST(HexDigitValue, DigitsOfBothCasesAndNothingElse) {
    const std::string lower = "0123456789abcdef";
    const std::string upper = "0123456789ABCDEF";
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        SCOPED_TRACE(byte);
        size_t at = lower.find(c);
        if (at == std::string::npos)
            at = upper.find(c);
        const int expected = at == std::string::npos ? -1 : static_cast<int>(at);
        EXPECT_EQ(platform::HexDigitValue(c), expected);
    }
}

}  // namespace
