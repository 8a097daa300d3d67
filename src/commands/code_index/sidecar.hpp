// The code-index server program carried inside the executable, and its file in ~/.zorvik.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace varnel::commands::code_index {

namespace fs = std::filesystem;

// The carried program's bytes and their SHA-256 in hex (generated at build time).
std::string_view server_program();
std::string_view server_program_sha256();

inline constexpr std::string_view kSidecarFileName = "zorvik-mcp-server.cjs";

// <home>/.zorvik; throws varnel::Error "Cannot find home directory" without a home folder.
fs::path zorvik_dir();
// <home>/.zorvik/zorvik-mcp-server.cjs
fs::path sidecar_path();

// Writes the carried program to the path (a new file renamed over the old one, so a server being
// started from it never sees half a file). Throws varnel::Error with the system's text.
void write_embedded_sidecar(const fs::path& path);
// Sets the file's permissions to 0755. Throws varnel::Error with the system's text.
void set_executable_mode(const fs::path& path);

// Whether the file at the path is a regular file whose content is the carried program.
bool is_current_sidecar(const fs::path& path);
// Whether the file at the path is a copy of some version of this server program: it begins with
// the program's own first two lines.
bool looks_like_sidecar(const fs::path& path);

}  // namespace varnel::commands::code_index
