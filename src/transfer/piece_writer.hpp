#pragma once
// The later stages of a receive: pieces read from the connection are written to the
// temporary file on one thread and hashed on another, so that decrypting, writing and
// hashing overlap. A few 64 KiB buffers circulate between the three threads; a buffer is
// free again once it has been both written and hashed. Nothing more is held.
// The writer hands the file to the disk as it goes: every WRITEBACK_STEP bytes it starts
// writing them out and waits until the step before is on disk. So at most about two steps
// of a file wait in memory, a slow disk sets the pace of the receive (pieces wait for the
// writer, the connection holds the sender back) and the flush before the acknowledgement
// stays short however large the file.
// A file of a few pieces is written and hashed on the reading thread instead: waking the
// other threads and waiting for them would cost more than the overlap saves.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "model/result.hpp"
#include "platform/crypto.hpp"
#include "platform/fd.hpp"

namespace transfer {

class PieceWriter {
public:
    static Result<std::unique_ptr<PieceWriter>> start(std::size_t piece_size);
    ~PieceWriter();
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // The pieces that follow, `size` bytes in all, go to this file, hashed from its start.
    // No piece may be pending.
    void begin_file(const platform::UniqueFd& fd, std::uint64_t size);
    // A free buffer to read the next piece into (waits while every buffer is in use).
    std::span<std::uint8_t> next_buffer();
    // Hands the first `size` bytes of the buffer from next_buffer over.
    void submit(std::size_t size);
    // The first write failure of this file so far, without waiting.
    Status failure();
    // Waits for every piece of the file: its digest, or its first write failure.
    Result<platform::Sha256Digest> finish_file();

    explicit PieceWriter(std::size_t piece_size);

private:
    enum Stage : std::size_t { WRITE, HASH, STAGES };
    static constexpr std::size_t BUFFERS = 8;
    // Files of at most this many pieces are written and hashed on the reading thread.
    static constexpr std::uint64_t PIECES_DONE_INLINE = 4;
    static constexpr std::uint64_t WRITEBACK_STEP = 8 << 20;  // at least a piece

    // Writes one piece at `offset` of the file, and its step to disk when the piece ends one.
    static Status write_piece(const platform::UniqueFd& fd, std::uint64_t offset, std::span<const std::uint8_t> piece);

    void run(Stage stage);
    // Takes the oldest piece that `stage` has not done yet through it, without the lock meanwhile.
    void process(Stage stage, std::unique_lock<std::mutex>& lock);
    bool pending(Stage stage) const { return done_[stage] < submitted_; }
    std::uint64_t free_from() const { return std::min(done_[WRITE], done_[HASH]); }

    std::mutex mutex_;
    std::condition_variable submitted_cv_;  // a piece to do, or the stop
    std::condition_variable done_cv_;       // a stage has done a piece
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::array<std::size_t, BUFFERS> sizes_{};
    std::uint64_t submitted_ = 0;            // pieces handed over
    std::array<std::uint64_t, STAGES> done_{};  // pieces written, pieces hashed
    std::uint64_t written_ = 0;             // bytes of this file handed to the writing stage
    bool stop_ = false;
    bool inline_ = false;  // this file's pieces are done by submit itself
    const platform::UniqueFd* fd_ = nullptr;
    std::optional<std::string> error_;
    platform::Sha256 digest_;  // the hashing stage's, or the reading thread's while no piece is pending
    std::array<std::thread, STAGES> threads_;
};

}  // namespace transfer
