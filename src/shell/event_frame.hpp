// One event frame in its pieces: {"event":"<event>","payload":<payload>} with ,"line":<line>
// before the closing brace when the line is not 0. The pieces are views: a run's output line is
// escaped once and its text shared by the frames of every name it goes out under, and each page's
// queue writes the frame from the pieces, so the frame's whole text is never put together on its
// own.
#pragma once

#include <charconv>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace varnel::shell {

struct Frame {
    std::string_view event;    // a name that needs no escaping (App::valid_event_name)
    std::string_view payload;  // compact JSON text
    std::uint64_t line = 0;

    static constexpr std::string_view kHead = "{\"event\":\"";
    static constexpr std::string_view kPayload = "\",\"payload\":";
    static constexpr std::string_view kLine = ",\"line\":";

    // The length of the frame's text.
    std::size_t size() const {
        std::size_t n = kHead.size() + event.size() + kPayload.size() + payload.size() + 1;
        if (line != 0) {
            n += kLine.size();
            for (std::uint64_t v = line; v != 0; v /= 10) ++n;
        }
        return n;
    }
    // Appends the frame's text.
    void append_to(std::string& out) const {
        out.append(kHead);
        out.append(event);
        out.append(kPayload);
        out.append(payload);
        if (line != 0) {
            out.append(kLine);
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, line).ptr;
            out.append(digits, static_cast<std::size_t>(end - digits));
        }
        out.push_back('}');
    }
    std::string text() const {
        std::string out;
        out.reserve(size());
        append_to(out);
        return out;
    }
};

// Frames handed to the listeners together, in the order emitted.
struct FrameBatch {
    std::span<const Frame> frames;
    // The frames as every page's event socket sends them, made by the first page that needs them
    // and shared by the others.
    mutable std::shared_ptr<const std::string> wire;
};

}  // namespace varnel::shell
