/*
 * Formats a count of seconds, showing units from the largest nonzero one down: 3725 gives "1h 2m
 * 5s", 65 gives "1m 5s".
 */
#include "media/DurationText.h"

#include "runtime/Text.h"

#include <cstdint>
#include <cstdio>

std::wstring FormatDurationText(int64_t seconds)
{
    // The upper bound keeps hours within int for the casts below.
    if (seconds < 0 || seconds > INT32_MAX) return std::wstring();
    const int hours = static_cast<int>(seconds / 3600);
    const int minutes = static_cast<int>((seconds % 3600) / 60);
    const int rest = static_cast<int>(seconds % 60);
    char text[64];
    if (hours != 0) std::snprintf(text, sizeof text, "%dh %dm %ds", hours, minutes, rest);
    else if (minutes != 0) std::snprintf(text, sizeof text, "%dm %ds", minutes, rest);
    else std::snprintf(text, sizeof text, "%ds", rest);
    return Utf8ToString(text);
}
