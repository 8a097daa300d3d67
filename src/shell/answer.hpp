// The JSON text of a command's answer, whole or in pieces. A large answer (a long session's
// history) is handed over in the buffers its parts were written to, in order, and the bridge sends
// it from there with gathered writes instead of first copying it into one string.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::shell {

class AnswerText {
public:
    AnswerText() = default;
    // One piece: the whole text.
    explicit AnswerText(std::string text) {
        whole_ = std::make_shared<std::string>(std::move(text));
        size_ = whole_->size();
        if (size_) pieces_.emplace_back(*whole_);
    }
    // Pieces that lie in memory `owner` keeps alive; a piece that starts where the one before it
    // ends is merged into it.
    explicit AnswerText(std::shared_ptr<const void> owner) : owner_(std::move(owner)) {}
    void add(std::string_view piece) {
        if (piece.empty()) return;
        size_ += piece.size();
        if (!pieces_.empty() && pieces_.back().data() + pieces_.back().size() == piece.data())
            pieces_.back() = std::string_view(pieces_.back().data(), pieces_.back().size() + piece.size());
        else
            pieces_.push_back(piece);
    }

    const std::vector<std::string_view>& pieces() const { return pieces_; }
    std::size_t size() const { return size_; }

    // The text in one string (taken over without a copy when it was made from one).
    std::string join() && {
        if (whole_ && whole_.use_count() == 1) {
            pieces_.clear();
            size_ = 0;
            return std::move(*whole_);
        }
        std::string out;
        out.reserve(size_);
        for (auto p : pieces_) out.append(p);
        return out;
    }

private:
    std::vector<std::string_view> pieces_;
    std::shared_ptr<const void> owner_;
    std::shared_ptr<std::string> whole_;
    std::size_t size_ = 0;
};

}  // namespace varnel::shell
