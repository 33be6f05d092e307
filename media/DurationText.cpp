#include "media/DurationText.h"

#include "runtime/Text.h"

#include <cstdio>

std::wstring FormatDurationText(int32_t seconds)
{
    const int hours = seconds / 3600;
    const int minutes = (seconds % 3600) / 60;
    const int rest = seconds % 60;
    char text[64];
    if (hours != 0) std::snprintf(text, sizeof text, "%dh %dm %ds", hours, minutes, rest);
    else if (minutes != 0) std::snprintf(text, sizeof text, "%dm %ds", minutes, rest);
    else std::snprintf(text, sizeof text, "%ds", rest);
    return Utf8ToString(text);
}
