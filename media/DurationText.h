// The duration text of a play item.
#pragma once

#include <cstdint>
#include <string>

// "%dh %dm %ds" when the hours are not 0, else "%dm %ds" when the minutes
// are not 0, else "%ds".
std::wstring FormatDurationText(int32_t seconds);
