#include "support/files.hpp"

#include <simdjson.h>
#include "support/home.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "support/crypto.hpp"
#include "support/json.hpp"

namespace varnel::support::files {

std::string os_error(int err) {
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::string os_error(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return os_error(ec.value());
    return ec.message();
}

std::optional<fs::path> home_env() {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return std::nullopt;
    return fs::path(h);
}

std::optional<fs::path> user_home() {
    if (auto h = home_env()) return *h;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir && *result->pw_dir)
        return fs::path(result->pw_dir);
    return std::nullopt;
}

fs::path home_dir() {
    if (auto h = user_home()) return *h;
    throw varnel::Error("Failed to get HOME");
}

std::string home_var() {
    const char* home = std::getenv("HOME");
    if (!home || !is_valid_utf8(home)) throw varnel::Error("Failed to get HOME");
    return home;
}

fs::path app_data_dir() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute())
        return fs::path(x) / "tolvern.app";
    return home_dir() / ".local" / "share" / "tolvern.app";
}

namespace {

// The system calls see a path as a C string, which ends at its first NUL: "/etc/passwd\0/x.md"
// would open /etc/passwd after every check on the whole text passed. Such a path is refused.
void refuse_nul(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) throw varnel::Error(os_error(EINVAL));
}

}  // namespace

std::string read_file(const fs::path& path) {
    refuse_nul(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw varnel::Error(os_error(errno));
    std::string out;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw varnel::Error(os_error(EISDIR));
    }
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw varnel::Error(os_error(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    return read_file(path);
}

void create_dirs(const fs::path& path) {
    refuse_nul(path);
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw varnel::Error(os_error(ec));
}

namespace {

// Temporary files of writes still going on in this process; other processes' live writes are
// told by the lock each writer holds on its temporary file.
std::mutex live_mu;
std::set<std::string>& live_temporaries() {
    static std::set<std::string> live;
    return live;
}

constexpr std::string_view kTmpMark = ".tmp-";
constexpr std::size_t kTmpSuffix = 12;  // hex digits after the mark

// ".<target>.tmp-<12 hex digits>": the name atomic_write gives its temporary file.
bool is_temporary_name(std::string_view name, std::string_view target) {
    if (name.size() < 1 + kTmpMark.size() + kTmpSuffix || name.front() != '.') return false;
    std::string_view suffix = name.substr(name.size() - kTmpSuffix);
    if (suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    std::string_view rest = name.substr(1, name.size() - 1 - kTmpSuffix);
    if (rest.size() <= kTmpMark.size() || rest.substr(rest.size() - kTmpMark.size()) != kTmpMark) return false;
    return target.empty() || rest.substr(0, rest.size() - kTmpMark.size()) == target;
}

// Remove the temporaries of `target` in `dir` (every one when target is empty) that no write
// holds any more: left by a write that was killed or failed midway.
std::size_t remove_stale(const fs::path& dir, std::string_view target) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (is_temporary_name(e->d_name, target)) names.emplace_back(e->d_name);
    ::closedir(d);
    std::size_t removed = 0;
    for (const auto& name : names) {
        std::string full = (dir / name).string();
        {
            std::lock_guard g(live_mu);
            if (live_temporaries().count(full)) continue;
        }
        int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        // A writer holds its lock until the rename; a free lock means nobody will finish it.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(full.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& dir) {
    return remove_stale(dir, {});
}

void atomic_write(const fs::path& link_or_path, std::string_view content, bool secret) {
    refuse_nul(link_or_path);
    // A settings file kept elsewhere and linked into place (a dotfiles folder, say) is written
    // where the link points, so the link stays; a link to nowhere is replaced as before.
    fs::path path = link_or_path;
    {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(link_or_path, ec))) {
            fs::path target = fs::canonical(link_or_path, ec);
            if (!ec) path = std::move(target);
        }
    }
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    remove_stale(dir, path.filename().string());
    // A replaced file keeps its mode (at most 0600 for secrets); a new one gets 0666 (0600 for
    // secrets) less the umask, which open applies. The umask is never changed: other threads
    // create files at the same time.
    struct stat st {};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    const mode_t mode = secret ? (st.st_mode & 0600) : (st.st_mode & 07777);

    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-" + crypto::random_hex(6))).string();
    {
        std::lock_guard g(live_mu);
        live_temporaries().insert(tmpl);
    }
    struct Unlist {
        const std::string& name;
        ~Unlist() {
            std::lock_guard g(live_mu);
            live_temporaries().erase(name);
        }
    } unlist{tmpl};
    int fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0666);
    if (fd < 0) throw varnel::Error(os_error(errno));
    // Held until the rename (released when the process ends, however it ends).
    ::flock(fd, LOCK_EX | LOCK_NB);
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw varnel::Error(os_error(e));
    };
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (existed && ::fchmod(fd, mode) != 0) fail(errno);
    if (::fsync(fd) != 0) fail(errno);
    // Renamed while still open, so the lock covers the temporary for as long as it exists; the
    // content is on disk already, so closing afterwards can lose nothing.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) fail(errno);
    ::close(fd);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void create_new_file(const fs::path& path, std::string_view content) {
    refuse_nul(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) throw AlreadyExists(os_error(errno));
        throw varnel::Error(os_error(errno));
    }
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(path.c_str());
        throw varnel::Error(os_error(e));
    };
    for (std::size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        throw varnel::Error(os_error(e));
    }
}

bool is_safe_component(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) return false;
    if (id.find("..") != std::string_view::npos) return false;
    if (id.find('\0') != std::string_view::npos) return false;
    return true;
}

void check_component(std::string_view id, std::string_view what) {
    if (!is_safe_component(id)) throw varnel::Error("Invalid " + std::string(what) + ": " + std::string(id));
}

bool is_valid_utf8(std::string_view s) {
    // The JSON reader's own check (overlong forms, surrogates and code points past U+10FFFF are
    // refused), thirty-two bytes at a time where the processor allows.
    return simdjson::validate_utf8(s.data(), s.size());
}

std::string lossy_utf8(std::string_view s) {
    // Fast path: most text is valid.
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    static const char kRepl[] = "\xEF\xBF\xBD";
    while (i < n) {
        unsigned char c = b[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        std::uint32_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += kRepl;
            ++i;
            continue;
        }
        // Replace the maximal valid prefix of an incomplete sequence with one U+FFFD.
        std::size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            unsigned char d = b[i + k];
            unsigned char l = (k == 1) ? static_cast<unsigned char>(lo) : 0x80;
            unsigned char h = (k == 1) ? static_cast<unsigned char>(hi) : 0xBF;
            if (d < l || d > h) break;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (k == len)
            out.append(reinterpret_cast<const char*>(b + i), len);
        else
            out += kRepl;
        i += k;
    }
    return out;
}

}  // namespace varnel::support::files
