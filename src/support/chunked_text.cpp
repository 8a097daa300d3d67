#include "support/chunked_text.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace varnel::support {

namespace {

// One block, aligned on its size so that it can be backed by large pages; `large`: it is. A short
// text, in its first block only, takes no more memory than its own pages.
char* map_block(bool large) {
    constexpr std::size_t n = ChunkedText::kBlock;
    void* p = ::mmap(nullptr, 2 * n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + n - 1) & ~static_cast<std::uintptr_t>(n - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    if (const std::uintptr_t tail = start + 2 * n - (aligned + n); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + n), tail);
#ifdef MADV_HUGEPAGE
    if (large) ::madvise(reinterpret_cast<void*>(aligned), n, MADV_HUGEPAGE);
#else
    (void)large;
#endif
    return reinterpret_cast<char*>(aligned);
}

}  // namespace

ChunkedText::~ChunkedText() {
    for (char* b : blocks_) ::munmap(b, kBlock);
}

void ChunkedText::append(std::string_view s) {
    while (!s.empty()) {
        std::size_t used = size_ % kBlock;
        if (used == 0 && size_ / kBlock == blocks_.size()) {
            blocks_.reserve(blocks_.size() + 1);
            blocks_.push_back(map_block(!blocks_.empty()));
        }
        const std::size_t n = std::min(s.size(), kBlock - used);
        std::memcpy(blocks_.back() + used, s.data(), n);
        s.remove_prefix(n);
        size_ += n;
    }
}

std::string ChunkedText::str() const {
    std::string out;
    out.reserve(size_);
    std::size_t left = size_;
    for (const char* b : blocks_) {
        const std::size_t n = std::min(left, kBlock);
        out.append(b, n);
        left -= n;
    }
    return out;
}

}  // namespace varnel::support
