/*
 * Puts the carried server program on disk and judges what lies at a path by its bytes, not by its
 * name. Writing the file and setting its mode are separate calls, so a caller that wants a
 * runnable file needs both, in that order. The two checks turn away anything but a regular file
 * before they read.
 */
#include "commands/code_index/sidecar.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace varnel::commands::code_index {

namespace files = support::files;

fs::path zorvik_dir() {
    try {
        return files::home_dir() / ".zorvik";
    } catch (const varnel::Error&) {
        throw varnel::Error("Cannot find home directory");
    }
}

fs::path sidecar_path() {
    return zorvik_dir() / kSidecarFileName;
}

void write_embedded_sidecar(const fs::path& path) {
    files::atomic_write(path, server_program());
}

void set_executable_mode(const fs::path& path) {
    if (::chmod(path.c_str(), 0755) != 0) throw varnel::Error(files::os_error(errno));
}

namespace {

// symlink_status does not follow links, so a symbolic link is refused even when it leads to a
// regular file; a missing path yields false, not an exception.
bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// The program's first two lines: the interpreter line and the line naming the server.
std::string_view program_head() {
    std::string_view p = server_program();
    auto first = p.find('\n');
    auto second = first == std::string_view::npos ? first : p.find('\n', first + 1);
    // Keeps the second line feed, so "a\nb\nc" gives 4 bytes; with fewer than two line feeds the
    // whole program is the head.
    return second == std::string_view::npos ? p : p.substr(0, second + 1);
}

}  // namespace

bool is_current_sidecar(const fs::path& path) {
    if (!is_regular(path)) return false;
    auto content = files::read_file_if_exists(path);
    // Comparing sizes first spares the hashing of a file of another length.
    return content && content->size() == server_program().size() &&
           support::crypto::sha256_hex(*content) == server_program_sha256();
}

bool looks_like_sidecar(const fs::path& path) {
    if (!is_regular(path)) return false;
    const auto head = program_head();
    std::ifstream in(path, std::ios::binary);
    std::string got(head.size(), '\0');
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    // A file that is too short, or that could not be opened, gives a smaller count and so false.
    return in.gcount() == static_cast<std::streamsize>(head.size()) && got == head;
}

}  // namespace varnel::commands::code_index
