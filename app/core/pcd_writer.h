#pragma once
// The number formatting behind save_pcd_ascii, shared with code that writes the same one-decimal text.

#include <cstddef>

// Room that format_fixed1 needs at most for one value (the largest double has 309 integer digits).
inline constexpr std::size_t FIXED1_MAX_CHARS = 320;

// Writes `v` exactly as a stream in fixed notation with precision 1 prints it ("-0.0" for small
// negatives, "nan", "inf") to `out`, which has room for FIXED1_MAX_CHARS; returns the end of the text.
char* format_fixed1(char* out, double v);
