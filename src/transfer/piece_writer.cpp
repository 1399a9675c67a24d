/*
 * Three counters under one mutex drive a ring of BUFFERS buffers. submitted_ counts pieces handed
 * over, and done_ counts the pieces each stage finished; a slot is reused only once both stages
 * have passed it. The reading thread calls begin_file, then next_buffer and submit for each piece,
 * then finish_file. process runs either on the two stage threads or, for a small file, inside
 * submit. Only a file's first error is kept; later pieces are still hashed but no longer written.
 */
#include "transfer/piece_writer.hpp"

#include "platform/files.hpp"
#include "platform/thread.hpp"
#include "platform/transfer_files.hpp"

namespace transfer {

PieceWriter::PieceWriter(std::size_t piece_size) : buffers_(BUFFERS, std::vector<std::uint8_t>(piece_size)) {}

Result<std::unique_ptr<PieceWriter>> PieceWriter::start(std::size_t piece_size) {
    auto writer = std::make_unique<PieceWriter>(piece_size);
    // When the second thread cannot start, the destructor stops the first.
    for (Stage stage : {WRITE, HASH})
        writer->threads_[stage] = TRY(platform::start_thread(&PieceWriter::run, writer.get(), stage));
    // The writer lives on the heap, so the pointer that the threads were given stays valid when
    // the unique_ptr is moved.
    return writer;
}

PieceWriter::~PieceWriter() {
    {
        std::lock_guard lock(mutex_);
        // stop_ is set under the mutex, so a thread between its predicate check and its wait
        // cannot miss the notify.
        stop_ = true;
    }
    submitted_cv_.notify_all();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

void PieceWriter::begin_file(const platform::UniqueFd& fd, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    fd_ = &fd;
    written_ = 0;
    error_.reset();
    // Inline when the file fits in PIECES_DONE_INLINE pieces: with 65,536-byte pieces, up to
    // 262,144 bytes.
    inline_ = size <= PIECES_DONE_INLINE * buffers_.front().size();
}

std::span<std::uint8_t> PieceWriter::next_buffer() {
    std::unique_lock lock(mutex_);
    // Waits until fewer than BUFFERS pieces are still unfinished by some stage; slot submitted_ %
    // BUFFERS is then one that both stages have passed.
    done_cv_.wait(lock, [&] { return submitted_ - free_from() < BUFFERS; });
    return buffers_[submitted_ % BUFFERS];
}

void PieceWriter::submit(std::size_t size) {
    std::unique_lock lock(mutex_);
    sizes_[submitted_ % BUFFERS] = size;
    ++submitted_;
    if (inline_) {
        // Both stages run here in order; process drops the lock during the work itself.
        process(WRITE, lock);
        process(HASH, lock);
        return;
    }
    lock.unlock();
    submitted_cv_.notify_all();
}

Status PieceWriter::failure() {
    std::lock_guard lock(mutex_);
    if (error_) return fail(*error_);
    return {};
}

Result<platform::Sha256Digest> PieceWriter::finish_file() {
    std::unique_lock lock(mutex_);
    // Waits until both stages have finished every submitted piece. The digest is finished and
    // reset even when an error is returned.
    done_cv_.wait(lock, [&] { return free_from() == submitted_; });
    auto digest = digest_.finish();
    if (error_) return fail(*error_);
    return digest;
}

void PieceWriter::process(Stage stage, std::unique_lock<std::mutex>& lock) {
    std::uint64_t index = done_[stage] % BUFFERS;
    std::span<const std::uint8_t> piece(buffers_[index].data(), sizes_[index]);
    // Taken under the lock: after the first error, writes are skipped, but done_ still advances so
    // that next_buffer and finish_file do not wait forever.
    bool failed = error_.has_value();
    const platform::UniqueFd* fd = fd_;
    std::uint64_t offset = written_;
    // The writing stage takes pieces in order, so each piece's offset is the running total of the
    // bytes before it.
    if (stage == WRITE) written_ += piece.size();
    lock.unlock();
    Status done;
    if (stage == HASH)
        digest_.update(piece);
    else if (!failed)
        done = write_piece(*fd, offset, piece);
    lock.lock();
    // Only the first error is kept.
    if (!done && !error_) error_ = done.error();
    ++done_[stage];
}

Status PieceWriter::write_piece(const platform::UniqueFd& fd, std::uint64_t offset,
                               std::span<const std::uint8_t> piece) {
    TRY(platform::write_all(fd, std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size())));
    // With an 8 MiB step, a 65,536-byte piece at offset 8,323,072 ends at 8,388,608, so step_end
    // is 8,388,608 and the range 0 to 8 MiB is written back. The next piece, at offset 8,388,608,
    // gets step_end 8,388,608 <= offset, so nothing is written back.
    std::uint64_t step_end = (offset + piece.size()) / WRITEBACK_STEP * WRITEBACK_STEP;
    if (step_end <= offset) return {};  // no step ends in this piece
    return platform::write_back(fd, step_end - WRITEBACK_STEP, WRITEBACK_STEP);
}

void PieceWriter::run(Stage stage) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A piece done inline is pending only while submit does it.
        submitted_cv_.wait(lock, [&] { return stop_ || (!inline_ && pending(stage)); });
        // After the stop, pending pieces are still processed before the thread returns.
        if (!pending(stage)) return;  // stopped with nothing pending
        process(stage, lock);
        done_cv_.notify_one();  // only the reading thread waits for done pieces
    }
}

}  // namespace transfer
