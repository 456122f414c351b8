#pragma once
// The point-cloud reader: the PCD text the writers write, read back (the offline analysis of a task
// folder without a recording).

#include <string>
#include <vector>

#include "common.h"

// Reads an ASCII PCD text as save_pcd_ascii writes it (FIELDS x y z, POINTS n, DATA ascii, then n
// lines of three numbers) into points with x_mm, y_mm, z_val. False with the reason in `error` for any
// other header, a short or unreadable point line, or a count the text cannot hold.
bool read_pcd_ascii(const std::string& text, std::vector<CountPoint>& out, std::string& error);
