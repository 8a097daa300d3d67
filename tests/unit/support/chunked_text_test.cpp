// Text kept in blocks: what comes back is exactly what was appended, across block boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/chunked_text.hpp"

namespace {

using varnel::support::ChunkedText;

TEST(ChunkedText, GivesBackExactlyWhatWasAppended) {
    constexpr std::size_t B = ChunkedText::kBlock;
    // Pieces that end just before, at and just after a block's end, one larger than a block, and
    // empty ones.
    const std::vector<std::vector<std::size_t>> cases = {
        {}, {0, 1, 0}, {B - 1, 1, 1}, {B, 7}, {B + 1}, {3, 2 * B + 5, B - 8, 0, 9},
    };
    for (const auto& sizes : cases) {
        ChunkedText text;
        std::string want;
        for (std::size_t n : sizes) {
            std::string piece(n, '\0');
            for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('a' + (want.size() + i) % 23);
            text.append(piece);
            want += piece;
        }
        EXPECT_EQ(text.size(), want.size());
        EXPECT_EQ(text.empty(), want.empty());
        EXPECT_TRUE(text.str() == want) << sizes.size() << " pieces";
    }
}

}  // namespace
