/*
 * Passes an answer of announced size from a producer to a reader through a bounded queue of
 * chunks, or gathers it in one string. produce() runs the producer, whose put() calls block while
 * the queue is full; take() empties the queue, or leaves a callback that fires once at the next
 * chunk, failure or end. One mutex guards the shared state, and the callback runs with it
 * released.
 */
#include "shell/answer.hpp"

#include <exception>

#include "support/json.hpp"

namespace varnel::shell {

AnswerStream::AnswerStream(std::size_t size, Producer produce, std::size_t limit)
    : size_(size), limit_(limit), producer_(std::move(produce)) {}

void AnswerStream::produce() {
    {
        std::lock_guard lock(mu_);
        if (started_) return;
        started_ = true;
    }
    try {
        producer_(*this);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("the answer could not be written");
    }
    Producer done;  // what the producer holds is handed back here, outside the lock the reader takes
    std::unique_lock lock(mu_);
    // Seven bytes of an announced ten fail here, while an earlier failure keeps its own reason.
    if (!failed_ && !abandoned_ && written_ != size_) {
        failed_ = true;
        why_ = "the answer came out shorter than announced";
    }
    ended_ = true;
    done.swap(producer_);
    wake_reader(lock);
    lock.unlock();
}

std::string AnswerStream::collect() {
    std::string out;
    out.reserve(size_);
    {
        std::lock_guard lock(mu_);
        // put() now appends here and skips the queue, which no reader would empty. This call must
        // be the one that starts the producer, as a second produce() returns at once.
        collecting_ = &out;
    }
    produce();
    std::lock_guard lock(mu_);
    collecting_ = nullptr;
    if (failed_) throw varnel::Error(why_);
    return out;
}

bool AnswerStream::put(std::string chunk) {
    std::unique_lock lock(mu_);
    if (failed_ || abandoned_) return false;
    // written_ never exceeds size_, so the subtraction cannot wrap: with 7 of 10 bytes written, 3
    // more pass and 4 fail.
    if (chunk.size() > size_ - written_) {
        failed_ = true;
        why_ = "the answer came out longer than announced";
        wake_reader(lock);
        return false;
    }
    written_ += chunk.size();
    if (collecting_) {
        collecting_->append(chunk);
        return true;
    }
    // The limit is tested before the chunk is added, so one chunk can overshoot it: limit 100 with
    // 90 queued still admits 50.
    room_.wait(lock, [&] { return queued_ < limit_ || abandoned_; });
    if (abandoned_) return false;
    queued_ += chunk.size();
    ready_.push_back(std::move(chunk));
    wake_reader(lock);
    return true;
}

std::string AnswerStream::spare() {
    std::lock_guard lock(mu_);
    if (spares_.empty()) return {};
    std::string s = std::move(spares_.back());
    spares_.pop_back();
    s.clear();
    return s;
}

void AnswerStream::fail(std::string why) {
    std::unique_lock lock(mu_);
    if (failed_) return;
    failed_ = true;
    why_ = std::move(why);
    wake_reader(lock);
}

AnswerStream::Take AnswerStream::take(std::vector<std::string>& out, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (failed_) return Take::Failed;
    if (ready_.empty()) {
        if (ended_) return Take::End;
        // Stored under the same lock that saw the queue empty, so no chunk can slip in unnoticed.
        wake_ = std::move(wake);
        return Take::Wait;
    }
    for (auto& c : ready_) out.push_back(std::move(c));
    ready_.clear();
    queued_ = 0;
    room_.notify_all();
    return Take::More;
}

void AnswerStream::give_back(std::vector<std::string>& spent) {
    std::lock_guard lock(mu_);
    for (auto& s : spent)
        if (s.capacity() > 0 && !ended_) spares_.push_back(std::move(s));
    spent.clear();
}

void AnswerStream::abandon() {
    // Declared outside the block so that both are destroyed after the lock is released; the
    // callback is dropped uncalled.
    std::function<void()> wake;
    std::deque<std::string> dropped;
    {
        std::lock_guard lock(mu_);
        abandoned_ = true;
        wake.swap(wake_);
        dropped.swap(ready_);
        queued_ = 0;
        room_.notify_all();
    }
}

std::string AnswerStream::failure() {
    std::lock_guard lock(mu_);
    return failed_ ? why_ : std::string();
}

// Callers must finish their state changes first, as the lock is open during the callback.
void AnswerStream::wake_reader(std::unique_lock<std::mutex>& lock) {
    if (!wake_) return;
    auto wake = std::move(wake_);
    wake_ = nullptr;
    lock.unlock();
    wake();
    wake = nullptr;  // what it holds may be the last hold on the reader, whose end takes the lock
    lock.lock();
}

}  // namespace varnel::shell
