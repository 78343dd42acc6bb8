// The value of one hexadecimal digit, for every reader of hex text in the
// tree (the registry's hex values, escapes in stored items, quoted-printable
// and encoded words, the format engines' RTF and MIME readers). It sits on
// the lowest floor so that each of them may call it; it is header-only and
// touches no operating-system service, so the maker's stand-ins use it
// without linking the platform library.
//
//   HexDigitValue   0-15 for '0'-'9', 'a'-'f', 'A'-'F'
//
// Bad input: any other byte gives -1. No state: any thread may call it.
#pragma once

namespace platform {

constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace platform
