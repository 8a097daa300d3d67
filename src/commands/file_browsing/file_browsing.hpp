// Browsing a project's files from the pages: a name search under a folder and a folder listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace varnel::commands::file_browsing {

struct FileEntry {
    std::string name;
    std::string path;
    bool is_directory = false;
    std::uint64_t size = 0;
    std::optional<std::string> extension;
};
VARNEL_RECORD(FileEntry, name, path, is_directory, size, extension)

// The most matches a search returns, and the deepest level below the base folder it reads.
inline constexpr std::size_t kMaxSearchResults = 50;
inline constexpr int kMaxSearchDepth = 5;

// Files and folders under `base_path` whose names contain `query` (Unicode case-insensitive);
// exact name matches first, then by lower-cased name. Throws varnel::Error with the message.
std::vector<FileEntry> search_files(const std::string& base_path, const std::string& query);

// One folder's entries (hidden ones left out, except ".claude"): folders first, then by
// lower-cased name. Throws varnel::Error with the message.
std::vector<FileEntry> list_directory_contents(const std::string& directory_path);

}  // namespace varnel::commands::file_browsing
