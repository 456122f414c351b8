#pragma once
// Output files: ASCII PCD point clouds, grey-scale JPEG pictures, task folders
// data/YYYYMMDD/HHMMSS_<task id>, and the decoding of client texts (task ids) to UTF-8. Inside the
// program all text is UTF-8: file names, console lines and log files.
// Every function may run on any thread at the same time.

#include <ctime>
#include <string>
#include <vector>

// Writes a PCD 0.7 ASCII file (x y z per line, one decimal each exactly as fixed-point stream
// formatting prints it, LF line ends), built in memory and written in one piece. n is the shortest
// of the three lengths (callers pass equal ones). A file that cannot be created is silently not
// written.
void save_pcd_ascii(const std::string& filename, const std::vector<double>& xs, const std::vector<double>& ys,
                    const std::vector<double>& zs);

// Writes `pixels` (width x height grey values, row 0 on top) as a baseline JPEG with three
// components (4:2:0) at `quality` (0 means 90; clamped to 1..100); true when the file was written.
// False, writing nothing, for sizes outside 1..65535 or fewer than width x height pixels.
bool save_jpg_gray(const std::string& filename, int width, int height,
                   const std::vector<unsigned char>& pixels, int quality);

// Creates data/<local date>/<local time>_<task id> ("/" and "\" in the id become "_") and returns the
// path (with "/" separators, no trailing one), also when a level could not be created. The id is
// decoded by text.client_encoding (client_text), so the folder is named by its characters.
std::string make_task_dir(const std::string& task_id);
// The same at a given moment.
std::string make_task_dir(const std::string& task_id, std::time_t now);

// Creates every level of `path` ("/" or "\" separated); true when all exist afterwards.
bool make_dirs(const std::string& path);
// Creates one folder; true when it was created or already existed.
bool mkdir_one(const std::string& path);

// `s` decoded from GBK as a whole; bytes that do not decode become U+FFFD. "" stays "", ASCII is
// unchanged.
std::string gbk_to_utf8(const std::string& s);

// True for the values text.client_encoding accepts: "utf-8", "gbk", "auto".
bool is_client_encoding(const std::string& name);
// A client's text as UTF-8, decoded by `encoding`: "utf-8" (bytes that start no well-formed sequence
// become U+FFFD), "gbk" (gbk_to_utf8), "auto" (the whole text unchanged when it is valid UTF-8,
// otherwise the whole text as GBK), "ansi" (the Windows ANSI code page, the default there when that is
// neither GBK nor UTF-8).
std::string client_text_to_utf8(const std::string& s, const std::string& encoding);
// client_text_to_utf8 with the configured text.client_encoding.
std::string client_text(const std::string& s);
