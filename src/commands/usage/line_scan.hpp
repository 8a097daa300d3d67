// What the usage scan needs from one session-file line, and the JSON Lines scanner that finds it.
//
// The scanner is compiled twice (line_scan_haswell.cpp with AVX2 kernels, line_scan_generic.cpp
// portable); make_line_scanner() picks the one the processor can run. Keep this header free of
// inline code so nothing here is compiled with both instruction sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace varnel::commands::usage::detail {

// How a field of the line reads as the typed session-line record: missing (or null for an
// optional field), present with the right type, or present with the wrong type.
enum class FieldState : std::uint8_t { Absent, Ok, Bad };

struct OptText {
    FieldState state = FieldState::Absent;
    std::string_view text;
};

// One line, as far as the scan reads it. With duplicated keys the last occurrence counts, as it
// would in a generic JSON value.
struct LineInfo {
    // Facts of the line as a generic JSON value (a top-level object).
    bool has_generic_timestamp = false;  // "timestamp" is a string
    bool has_generic_cwd = false;        // "cwd" is a string
    // The typed record: timestamp (required), message, sessionId, requestId, costUSD, cwd.
    OptText timestamp;
    OptText cwd;
    OptText session_id;
    OptText request_id;
    FieldState cost_state = FieldState::Absent;
    double cost_usd = 0.0;
    FieldState message = FieldState::Absent;
    OptText message_id;
    OptText model;
    FieldState usage = FieldState::Absent;
    std::uint64_t counts[4] = {0, 0, 0, 0};  // input, output, cache creation, cache read

    // The typed read succeeds and the line has a message.
    bool has_message_record() const noexcept;
};

// Receives the lines of one file in order. `wants` sees a line before it is checked in full; only
// lines it wants are validated as a whole, and only valid ones reach `take`. The texts of the
// LineInfo stay valid until `take` returns.
class LineSink {
public:
    virtual bool wants(const LineInfo& line) = 0;
    virtual void take(const LineInfo& line) = 0;

protected:
    ~LineSink() = default;
};

class LineScanner {
public:
    virtual ~LineScanner();
    // `data[0, len)` is the file's text; `capacity` >= len + 64 bytes are readable from `data`.
    virtual void scan(const char* data, std::size_t len, std::size_t capacity, LineSink& sink) = 0;
};

// Bytes that must be readable after the text handed to scan().
inline constexpr std::size_t kScanPadding = 64;

std::unique_ptr<LineScanner> make_line_scanner();
std::unique_ptr<LineScanner> make_haswell_line_scanner();
std::unique_ptr<LineScanner> make_generic_line_scanner();
bool haswell_supported();

}  // namespace varnel::commands::usage::detail
