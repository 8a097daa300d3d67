// Home and data folders, whole-file reads and atomic writes, and checks for ids that become
// path components.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnel::support::files {

namespace fs = std::filesystem;

// "No such file or directory (os error 2)"
std::string os_error(int err);
std::string os_error(const std::error_code& ec);

// HOME when set and non-empty, else the user database's home folder. Throws varnel::Error
// "Failed to get HOME" when neither is usable.
fs::path home_dir();
// HOME only (no fallback); nullopt when unset or empty.
std::optional<fs::path> home_env();

// The application data folder: $XDG_DATA_HOME/tolvern.app, else ~/.local/share/tolvern.app.
// Does not create it.
fs::path app_data_dir();

// Whole file as bytes; throws varnel::Error with os_error text (no prefix) on failure.
std::string read_file(const fs::path& path);
std::optional<std::string> read_file_if_exists(const fs::path& path);

// Write the whole file atomically: temp file in the same folder, fsync, rename over the target.
// `mode` applies to a new file; an existing file keeps its mode unless `secret` is set, in which
// case the result is 0600 or stricter (an existing stricter mode is kept).
// Throws varnel::Error with the os_error text on failure.
// Before writing, it removes the temporaries that earlier writes of the same file left behind
// when they were killed midway (".<name>.tmp-<12 hex>", no longer held by any writer).
// A path that is a symbolic link is written where the link points (the link stays).
void atomic_write(const fs::path& path, std::string_view content, bool secret = false);
// Remove every such left-over temporary in a folder (not its subfolders); returns how many.
std::size_t remove_stale_temporaries(const fs::path& dir);

// Thrown by create_new_file when something already stands at the path.
struct AlreadyExists : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Create a file that must not exist yet (a link standing there counts as existing and is never
// followed), write the content and flush it. A failed write removes the half-written file.
// Throws AlreadyExists, or varnel::Error with the os_error text.
void create_new_file(const fs::path& path, std::string_view content);

// Create a folder and its parents; throws varnel::Error with os_error text.
void create_dirs(const fs::path& path);

// An id from a page that becomes a file or folder name: non-empty, no '/', '\\', "..", NUL.
bool is_safe_component(std::string_view id);
// Throws varnel::Error("Invalid <what>: <id>") when the id is not a safe component.
void check_component(std::string_view id, std::string_view what);

// Lossy UTF-8: invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace varnel::support::files
