// The JSON text of a command's answer, whole or in pieces. A large answer (a long session's
// history) is handed over in the buffers its parts were written to, in order, and the bridge sends
// it from there with gathered writes instead of first copying it into one string. A very large one
// is made while it is sent (AnswerStream): its length is known first, its text follows in chunks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::shell {

// The text of an answer of known length, written in chunks by the command's thread while the
// network thread sends what is ready. The writer waits while `limit` bytes are not yet taken, so
// the answer never lies in memory whole; the network thread never waits.
class AnswerStream {
public:
    // `produce` writes the whole text with put(); it runs once, on the thread that calls produce()
    // (or collect()).
    using Producer = std::function<void(AnswerStream&)>;
    AnswerStream(std::size_t size, Producer produce, std::size_t limit = std::size_t{16} << 20);

    std::size_t size() const { return size_; }

    // The writer's side. Runs the producer (the later calls do nothing). A producer that throws,
    // or writes more or less than `size`, fails the text.
    void produce();
    // The whole text in one string, made on this thread without waiting for a reader. Throws
    // varnel::Error with the failure's reason.
    std::string collect();
    // Hands on the next chunk; false when the reader is gone or the text failed (stop writing).
    bool put(std::string chunk);
    // A buffer the reader is done with, to write a next chunk into (empty when there is none).
    std::string spare();
    // The text cannot be completed: the reader drops what it has.
    void fail(std::string why);

    // The reader's side (never waits). More: `out` has chunks; Wait: none is ready yet, `wake`
    // runs (on the writer's thread) once one is or the text ends; End: all was taken; Failed.
    enum class Take { More, Wait, End, Failed };
    Take take(std::vector<std::string>& out, std::function<void()> wake);
    // Chunks that were sent, for the writer to use again.
    void give_back(std::vector<std::string>& spent);
    // The reader is gone: the writer stops at its next chunk.
    void abandon();
    // Why the text failed (empty while it has not).
    std::string failure();

private:
    void wake_reader(std::unique_lock<std::mutex>& lock);

    const std::size_t size_;
    const std::size_t limit_;
    Producer producer_;
    std::mutex mu_;
    std::condition_variable room_;
    std::deque<std::string> ready_;
    std::vector<std::string> spares_;
    std::function<void()> wake_;
    std::string* collecting_ = nullptr;
    std::size_t queued_ = 0, written_ = 0;
    bool started_ = false, ended_ = false, abandoned_ = false, failed_ = false;
    std::string why_;
};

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
    // A text made while it is sent. When the last copy of this answer is gone, the stream's reader
    // is taken to be gone.
    explicit AnswerText(std::shared_ptr<AnswerStream> stream)
        : stream_(stream), reader_(stream.get(), [stream](AnswerStream* s) { s->abandon(); }), size_(stream->size()) {}
    void add(std::string_view piece) {
        if (piece.empty()) return;
        size_ += piece.size();
        if (!pieces_.empty() && pieces_.back().data() + pieces_.back().size() == piece.data())
            pieces_.back() = std::string_view(pieces_.back().data(), pieces_.back().size() + piece.size());
        else
            pieces_.push_back(piece);
    }

    const std::vector<std::string_view>& pieces() const { return pieces_; }
    // The stream of an answer made while it is sent (nullptr for text in pieces).
    const std::shared_ptr<AnswerStream>& stream() const { return stream_; }
    std::size_t size() const { return size_; }

    // The text in one string (taken over without a copy when it was made from one).
    std::string join() && {
        if (stream_) return stream_->collect();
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
    std::shared_ptr<AnswerStream> stream_;
    std::shared_ptr<AnswerStream> reader_;
    std::size_t size_ = 0;
};

}  // namespace varnel::shell
