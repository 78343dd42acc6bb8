// The scan behind CVornSplitter's plain, fields and quoted splits, on bytes
// the caller holds still: it reports every item as a span (start, end) and
// returns what the split returns (see core/splitter.h for the ways of
// splitting and for maxCount). A caller that only wants the spans of a text
// of its own (the web server's request line, read for every request) uses it
// without the splitter's copy, list and locks; the splitter itself uses it,
// so both cut a text alike.
#pragma once

#include <algorithm>

#include "core/code_page.h"

enum class SplitMode { kPlain, kFields, kQuoted };

// Set of separator bytes.
struct SplitByteSet {
    bool m_Has[256] = {};
};

// Length of the character at pos, never past end: a trail byte of a
// double-byte character of g_CodePage never separates.
inline int SplitCharLength(const char* data, int end, int pos) {
    int length = g_CodePage.CharLength(static_cast<unsigned char>(data[pos]));
    return std::min(length, end - pos);
}

template <typename AddItem>
bool ScanSplit(const char* data, int end, const SplitByteSet& seps, int maxCount, SplitMode mode,
               bool angle, AddItem&& addItem) {
    const bool quoted = mode == SplitMode::kQuoted;
    auto charLen = [&](int pos) { return SplitCharLength(data, end, pos); };
    // A byte that acts as a separator once the scan is outside every quote,
    // parenthesis and bracket: the quoting characters themselves never do.
    auto isSeparator = [&](int pos) {
        unsigned char c = static_cast<unsigned char>(data[pos]);
        if (charLen(pos) != 1 || !seps.m_Has[c])
            return false;
        if (!quoted)
            return true;
        return c != '"' && c != '\\' && c != '(' && c != ')' && !(angle && c == '<');
    };

    bool inQuote = false;
    bool inAngle = false;
    int depth = 0;
    int ended = 0;
    int start = 0;
    int i = 0;
    while (i < end) {
        int length = charLen(i);
        if (length > 1) {
            i += length;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (quoted) {
            if (c == '\\') {
                // The protected character is passed over whole, so that the
                // trail byte of a double-byte one is never taken for a separator.
                ++i;
                if (i < end)
                    i += charLen(i);
                continue;
            }
            if (c == '"') {
                inQuote = !inQuote;
                ++i;
                continue;
            }
            if (!inQuote) {
                if (c == '(' || c == ')') {
                    if (c == '(') {
                        ++depth;
                    } else if (depth > 0) {
                        --depth;
                    }
                    ++i;
                    continue;
                }
                if (angle && ((c == '<' && !inAngle) || (c == '>' && inAngle))) {
                    inAngle = !inAngle;
                    ++i;
                    continue;
                }
            }
            if (inQuote || depth > 0 || inAngle) {
                ++i;
                continue;
            }
        }
        if (!seps.m_Has[c]) {
            ++i;
            continue;
        }

        bool counted = mode == SplitMode::kFields || i > start;
        if (counted)
            addItem(start, i);
        ++i;
        if (mode != SplitMode::kFields) {
            while (i < end && isSeparator(i)) ++i;
        }
        start = i;
        if (counted && maxCount > 0 && ++ended == maxCount) {
            if (start < end)
                addItem(start, end);
            return true;
        }
    }
    if (start < end)
        addItem(start, end);
    return maxCount <= 0;
}
