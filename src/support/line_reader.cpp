#include "support/line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::support::lines {

static constexpr std::string_view kLogTarget = "varnel::support::lines";

namespace fs = std::filesystem;

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Hands on the line [begin, end) with a "\r" before the "\n" dropped.
bool emit(const char* begin, const char* end, bool had_newline, const LineFn& fn) {
    if (had_newline && end > begin && end[-1] == '\r') --end;
    return fn(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

ssize_t read_some(int fd, char* to, std::size_t n) {
    ssize_t got;
    do {
        got = ::read(fd, to, n);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace

void note_long_line(const fs::path& path, std::size_t max_line) {
    LOG_WARN("Skipping a line of more than {} bytes in {}", max_line, support::files::lossy_utf8(path.native()));
}

bool for_each_line(const fs::path& path, const LineFn& fn, std::size_t max_line) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return false;
    // Reads start small, since most callers stop after a few lines, and grow for long files.
    std::size_t cap = 16 * 1024, chunk = 16 * 1024;
    constexpr std::size_t kMaxChunk = 1024 * 1024;
    std::unique_ptr<char[]> buf(new char[cap]);
    // [start, end) is unread by the caller; [start, searched) is known to hold no newline, so
    // every byte is searched once however long its line.
    std::size_t start = 0, searched = 0, end = 0;
    bool eof = false, skipping = false, noted = false;
    while (true) {
        char* base = buf.get();
        const void* nl = searched < end ? std::memchr(base + searched, '\n', end - searched) : nullptr;
        if (nl) {
            auto* p = static_cast<const char*>(nl);
            bool skipped = skipping;
            skipping = false;
            if (!skipped && static_cast<std::size_t>(p - (base + start)) > max_line) {
                skipped = true;
                if (!noted) note_long_line(path, max_line);
                noted = true;
            }
            if (!skipped && !emit(base + start, p, true, fn)) return true;
            start = searched = static_cast<std::size_t>(p - base) + 1;
            continue;
        }
        searched = end;
        if (eof) {
            if (start < end && !skipping) {
                if (end - start <= max_line)
                    emit(base + start, base + end, false, fn);
                else if (!noted)
                    note_long_line(path, max_line);
            }
            return true;
        }
        if (!skipping && end - start > max_line) {
            // The line is longer than any line handed on: its bytes are dropped up to its end.
            skipping = true;
            if (!noted) note_long_line(path, max_line);
            noted = true;
        }
        if (skipping) start = searched = end = 0;
        // Keep the unfinished line at the front and read more behind it.
        if (start > 0) {
            std::memmove(base, base + start, end - start);
            end -= start;
            searched -= start;
            start = 0;
        }
        if (cap - end < chunk) {
            std::size_t grown = std::max(cap * 2, end + chunk);
            std::unique_ptr<char[]> bigger(new char[grown]);
            std::memcpy(bigger.get(), buf.get(), end);
            buf = std::move(bigger);
            cap = grown;
        }
        ssize_t n = read_some(f.fd, buf.get() + end, chunk);
        if (n <= 0)
            eof = true;  // a read error ends the file
        else
            end += static_cast<std::size_t>(n);
        chunk = std::min(chunk * 2, kMaxChunk);
    }
}

bool for_each_line_reverse(const fs::path& path, const LineFn& fn, std::size_t max_line) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return false;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    std::size_t block_size = 16 * 1024;  // grows while the wanted lines are not found
    off_t pos = st.st_size;
    // The unfinished line (the bytes after the newline last met) as blocks, the latest bytes first;
    // it is joined once, when its start is found.
    std::vector<std::string> pieces;
    std::size_t pending = 0;
    bool at_file_end = true;  // the bytes after the file's final "\n" are a line only when not empty
    bool skipping = false, noted = false;
    std::string block, line;
    auto finish = [&](const char* head, std::size_t head_len) {
        // The line made of `head` and the pieces; true to go on.
        const bool had_newline = !at_file_end;
        bool skip = skipping || (at_file_end && head_len == 0 && pending == 0);
        if (!skip && head_len + pending > max_line) {
            skip = true;
            if (!noted) note_long_line(path, max_line);
            noted = true;
        }
        at_file_end = false;
        skipping = false;
        bool go_on = true;
        if (!skip) {
            if (pieces.empty()) {
                go_on = emit(head, head + head_len, had_newline, fn);
            } else {
                line.assign(head, head_len);
                for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) line += *it;
                go_on = emit(line.data(), line.data() + line.size(), had_newline, fn);
                line.clear();
                line.shrink_to_fit();
            }
        }
        pieces.clear();
        pending = 0;
        return go_on;
    };
    while (true) {
        if (pos == 0) {
            if (!(at_file_end && pending == 0)) finish("", 0);
            return true;
        }
        auto n = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(block_size)));
        block_size = std::min<std::size_t>(block_size * 2, 1024 * 1024);
        block.resize(n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r =
                ::pread(f.fd, block.data() + got, n - got, pos - static_cast<off_t>(n) + static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return true;  // a read error ends the reading
            got += static_cast<std::size_t>(r);
        }
        pos -= static_cast<off_t>(n);
        std::size_t to = n;  // block[0, to) is not yet handed on
        while (to > 0) {
            const void* nl = ::memrchr(block.data(), '\n', to);
            if (!nl) break;
            auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - block.data());
            if (!finish(block.data() + at + 1, to - at - 1)) return true;
            to = at;
        }
        if (to == 0) continue;
        if (skipping) continue;  // the long line's bytes are dropped up to its start
        pending += to;
        if (pending > max_line) {
            skipping = true;
            if (!noted) note_long_line(path, max_line);
            noted = true;
            pieces.clear();
            pieces.shrink_to_fit();
            pending = 1;  // not an empty last line
            continue;
        }
        pieces.emplace_back(block.data(), to);
    }
}

}  // namespace varnel::support::lines
