// The duration text of a play item.
#pragma once

#include <cstdint>
#include <string>

// "%dh %dm %ds" when the hours are not 0, else "%dm %ds" when the minutes
// are not 0, else "%ds". A negative count, or one past what a 32-bit count of
// seconds holds, comes from a damaged or hostile file and is no duration:
// the text is then empty.
std::wstring FormatDurationText(int64_t seconds);
