#pragma once
// Output files: ASCII PCD point clouds, grey-scale JPEG pictures, task folders
// data/YYYYMMDD/HHMMSS_<task id>, and the conversion of console text to UTF-8 for log files.
// Every function may run on any thread at the same time.

#include <ctime>
#include <string>
#include <vector>

#include "common.h"

// Writes a PCD 0.7 ASCII file (x y z per line, one decimal each exactly as fixed-point stream
// formatting prints it, LF line ends), built in memory and written in one piece. n is the shortest
// of the three lengths (callers pass equal ones). A file that cannot be created is silently not
// written.
void save_pcd_ascii(const std::string& filename, const std::vector<double>& xs, const std::vector<double>& ys,
                    const std::vector<double>& zs);

// Reads an ASCII PCD text as save_pcd_ascii writes it (FIELDS x y z, POINTS n, DATA ascii, then n
// lines of three numbers) into points with x_mm, y_mm, z_val. False with the reason in `error` for any
// other header, a short or unreadable point line, or a count the text cannot hold.
bool read_pcd_ascii(const std::string& text, std::vector<CountPoint>& out, std::string& error);

// Writes `pixels` (width x height grey values, row 0 on top) as a baseline JPEG with three
// components (4:2:0) at `quality` (0 means 90; clamped to 1..100); true when the file was written.
// False, writing nothing, for sizes outside 1..65535 or fewer than width x height pixels.
bool save_jpg_gray(const std::string& filename, int width, int height,
                   const std::vector<unsigned char>& pixels, int quality);

// Creates data/<local date>/<local time>_<task id> ("/" and "\" in the id become "_") and returns the
// path (with "/" separators, no trailing one), also when a level could not be created. Where file
// names are UTF-8 (the locale's encoding), an id in GBK is named by its characters (gbk_to_utf8).
std::string make_task_dir(const std::string& task_id);
// The same at a given moment.
std::string make_task_dir(const std::string& task_id, std::time_t now);

// Name of the raw link recording in a task folder.
inline constexpr const char* RAW_RECORDING_FILE = "lidar_raw.p2rec";

// Writes `bytes` as dir/lidar_raw.p2rec: under a temporary name first, renamed when whole, so the
// file is either complete or absent. False (nothing left behind) when it cannot be written; the
// caller reports that.
bool save_raw_recording(const std::string& dir, const std::string& bytes);

// Creates every level of `path` ("/" or "\" separated); true when all exist afterwards.
bool make_dirs(const std::string& path);
// Creates one folder; true when it was created or already existed.
bool mkdir_one(const std::string& path);

// The process's narrow text (console texts, task ids) as UTF-8. In a UTF-8 locale (the C locale
// included) a text may mix the service's UTF-8 with a task id that a controller sent in GBK: each
// well-formed UTF-8 sequence stays, each run of bytes that is not UTF-8 is decoded as GBK, and bytes
// that neither decodes become U+FFFD. In another locale the text is decoded in its encoding, with
// U+FFFD for undecodable bytes. "" stays "", ASCII is unchanged; the input is returned unchanged only
// when the locale's encoding is unknown to the converter.
std::string gbk_to_utf8(const std::string& s);
