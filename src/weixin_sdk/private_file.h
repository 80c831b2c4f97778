#pragma once
// The library's state files: the one way to replace one (owner-only, forced to disk, renamed into
// place), the one way to read one, and the one file-name form of an id.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalin::weixin {

// Writes `data` to a staging file of a name no other writer uses ("<name>.stage-<8 hex>"), then
// renames it over `path`, so concurrent writers (other managers, other processes) each leave a whole
// file and the last rename wins. Throws std::filesystem::filesystem_error; the previous file stays
// whole on failure.
void write_private_file(const std::filesystem::path& path, std::string_view data);

// Removes the staging files of write_private_file left in `dir` by a writer that died before its
// rename. Only those older than a minute go: a younger one may belong to a writer still at work.
// Answers how many were removed.
int remove_stale_staging_files(const std::filesystem::path& dir);

// Whether `name` is a staging file name of write_private_file.
bool is_staging_file_name(std::string_view name);

// The text of a regular file (a symbolic link is followed). A FIFO, a device or a folder is refused
// without blocking on it or reading without end: std::runtime_error naming the file.
std::string read_private_file(const std::filesystem::path& path);

// Creates `dir` readable by its owner only when it is missing (its missing parents too, with the
// umask's mode, when `with_parents`).
void make_private_folder(const std::filesystem::path& dir, bool with_parents);

// The file-name form of an id, the same for registry token files and cursor files. Bytes that are
// unsafe or ambiguous in a name ("/", "\", ":", "*", "?", '"', "<", ">", "|", "%", "~", control
// characters, DEL, bytes that are not UTF-8, and a leading ".") are written as "%XX", so two ids never
// share a name; plain ids ("bot-1", "wxid_a@im.bot", "中文") stay as they are. A form longer than
// 120 bytes keeps its first 80 (whole characters) and adds "~" and 16 hex digits of the id's SHA-256.
std::string id_file_stem(std::string_view id);

// The id a stem names: "%XX" decoded (names written before escaping decode to themselves); nullopt
// for a hashed (long) form, which only a known id can be matched against.
std::optional<std::string> id_from_file_stem(std::string_view stem);

}  // namespace tovalin::weixin
