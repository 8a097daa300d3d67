// Text that only grows (a run's output kept for pages that come back to it), held in blocks taken
// straight from the system. Appending never moves what is kept, as a single growing string does
// each time it outgrows its room (copying all of it and touching fresh pages twice its size), and a
// block after the first comes in large pages where the system offers them, so filling it costs a
// few faults, not one per 4 KiB. The blocks go back to the system when the text is dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::support {

class ChunkedText {
public:
    static constexpr std::size_t kBlock = 2u << 20;

    ChunkedText() = default;
    ~ChunkedText();
    ChunkedText(const ChunkedText&) = delete;
    ChunkedText& operator=(const ChunkedText&) = delete;

    void append(std::string_view s);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The whole text in one string.
    std::string str() const;

private:
    std::vector<char*> blocks_;  // every block but the last is full
    std::size_t size_ = 0;
};

}  // namespace varnel::support
