// Reading a text file line by line with a cap on the length of one line. Work and memory are
// linear in the file whatever it holds: a line longer than the cap (a crash can leave gigabytes of
// NUL bytes after a valid line) is passed over without being kept, logged once per file, and the
// lines after it are read as usual.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace varnel::support::lines {

// The longest line the readers hand on (bytes, without the line end). Real session lines, large
// pasted images included, stay far below it.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

using LineFn = std::function<bool(std::string_view)>;

// Calls `fn` with each line of a file in order ("\n" ends a line, a "\r" before it is dropped, a
// last line without "\n" counts). Lines are raw bytes. `fn` returns false to stop. Returns false
// when the file cannot be opened; a read error ends the file.
bool for_each_line(const std::filesystem::path& path, const LineFn& fn, std::size_t max_line = kMaxLineBytes);

// The same lines from the last to the first, reading the file backwards in blocks, so a caller
// that needs only the last qualifying line reads only the end of the file.
bool for_each_line_reverse(const std::filesystem::path& path, const LineFn& fn, std::size_t max_line = kMaxLineBytes);

// Logs (once per call) that a line of `path` over the cap was passed over.
void note_long_line(const std::filesystem::path& path, std::size_t max_line);

}  // namespace varnel::support::lines
