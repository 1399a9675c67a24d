#include "transfer/piece_writer.hpp"

#include "platform/files.hpp"
#include "platform/thread.hpp"

namespace transfer {

PieceWriter::PieceWriter(std::size_t piece_size) : buffers_(BUFFERS, std::vector<std::uint8_t>(piece_size)) {}

Result<std::unique_ptr<PieceWriter>> PieceWriter::start(std::size_t piece_size) {
    auto writer = std::make_unique<PieceWriter>(piece_size);
    writer->thread_ = TRY(platform::start_thread(&PieceWriter::run, writer.get()));
    return writer;
}

PieceWriter::~PieceWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PieceWriter::begin_file(const platform::UniqueFd& fd) {
    std::lock_guard lock(mutex_);
    fd_ = &fd;
    error_.reset();
}

std::span<std::uint8_t> PieceWriter::next_buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return submitted_ - done_ < BUFFERS; });
    return buffers_[submitted_ % BUFFERS];
}

void PieceWriter::submit(std::size_t size) {
    {
        std::lock_guard lock(mutex_);
        sizes_[submitted_ % BUFFERS] = size;
        ++submitted_;
    }
    changed_.notify_all();
}

Status PieceWriter::failure() {
    std::lock_guard lock(mutex_);
    if (error_) return fail(*error_);
    return {};
}

Result<platform::Sha256Digest> PieceWriter::finish_file() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ == submitted_; });
    auto digest = digest_.finish();
    if (error_) return fail(*error_);
    return digest;
}

void PieceWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || done_ < submitted_; });
        if (done_ == submitted_) return;  // stopped with nothing pending
        std::span piece(buffers_[done_ % BUFFERS].data(), sizes_[done_ % BUFFERS]);
        bool failed = error_.has_value();
        const platform::UniqueFd* fd = fd_;
        lock.unlock();
        // Only this thread touches the digest between begin_file and finish_file.
        Status written;
        if (!failed) {
            written = platform::write_all(*fd, std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
            if (written) digest_.update(piece);
        }
        lock.lock();
        if (!written && !error_) error_ = written.error();
        ++done_;
        changed_.notify_all();
    }
}

}  // namespace transfer
