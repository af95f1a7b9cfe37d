// PNG image data made on many threads at once. The rows are gathered into
// batches of a few MiB; each batch's rows are filtered in parallel (the
// filter of each row chosen as libpng chooses it by default), and its
// filtered bytes are deflated in pieces of a fixed size at once, each piece
// primed with the 32 KiB before it as its dictionary, so that little of the
// ratio is lost. Every piece but the stream's last ends on a sync flush (an
// empty stored block), which ends it on a byte boundary with the stream left
// open, so the pieces joined are one valid zlib stream; the Adler-32 of the
// whole is combined from the pieces'. Each piece is written as an IDAT
// chunk of its own.
//
// The piece and batch boundaries depend on the image's size alone, never on
// the number of threads, so a file has the same bytes on every machine.
#ifndef KELTO_TOOL_PNG_DEFLATE_HPP
#define KELTO_TOOL_PNG_DEFLATE_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kx {
class ThreadPool;
}

namespace kelto {

// Runs task(0) ... task(count - 1) on the pool, or on the calling thread in
// turn where pool is null; rethrows the first exception a task threw.
void runTasks(kx::ThreadPool* pool, size_t count, const std::function<void(uint64_t)>& task);

// One zlib stream made of pieces deflated independently (see above). The
// stream's bytes come out in the pieces given back by add().
class ParallelDeflate {
public:
  // Filtered bytes per piece. Smaller pieces share the work more evenly
  // among threads; each costs a block header and a flush (about 0.2% of a
  // photograph's compressed piece).
  static constexpr size_t kPieceBytes = size_t{128} << 10;

  ParallelDeflate(int level, kx::ThreadPool* pool) : level_(level), pool_(pool) {}

  // The stream's next bytes for `data` (size > 0), one string per piece of
  // it: the zlib header before the stream's first, the Adler-32 of all the
  // data after its last (`last`; nothing may be added after it). `done`, if
  // given, is called on each piece's thread with its index and its bytes
  // once they are made, and may change them (a chunk's framing, its CRC).
  std::vector<std::string>
  add(const uint8_t* data, size_t size, bool last,
      const std::function<void(size_t piece, std::string& bytes)>& done = nullptr);

private:
  int level_;
  kx::ThreadPool* pool_;
  bool started_ = false;
  bool ended_ = false;
  uint32_t adler_ = 1;
  std::vector<uint8_t> window_; // the last 32 KiB given: the next piece's dictionary
};

// A PNG file's IDAT chunks and its IEND, from its rows of samples (after
// the header chunks, which libpng writes).
class PngImageData {
public:
  // Rows of rowBytes bytes of samples, pixelBytes bytes a pixel (1 to 8:
  // the distance of the filters), deflated at `level`.
  using Sink = std::function<void(const void* data, size_t size)>;
  PngImageData(size_t rowBytes, unsigned pixelBytes, int level, kx::ThreadPool* pool, Sink sink);

  // Where the next row's samples go: rowBytes bytes, to be filled before
  // the next call.
  uint8_t* nextRow();
  // Writes the rows not yet written and IEND. At least one row must have
  // been given.
  void finish();

  // Filtered bytes gathered before a batch is filtered and deflated.
  static constexpr size_t kBatchBytes = size_t{4} << 20;

private:
  void writeBatch(bool last);

  size_t rowBytes_;
  unsigned pixelBytes_;
  kx::ThreadPool* pool_;
  Sink sink_;
  ParallelDeflate deflate_;
  uint32_t batchRows_;
  uint32_t rows_ = 0;            // in the batch being gathered
  std::vector<uint8_t> samples_; // the row before the batch (zeros at first), then its rows
  std::vector<uint8_t> filtered_;
};

// One row's filter type and filtered bytes (1 + size bytes at out): the
// filter with the least sum of the bytes' magnitudes as signed values, the
// first of None, Sub, Up, Average, Paeth on a tie (libpng's default
// choice). prior is the row above (zeros for the first). scratch holds
// 1 + size bytes.
void filterRow(const uint8_t* prior, const uint8_t* row, size_t size, unsigned pixelBytes,
               uint8_t* out, uint8_t* scratch);

} // namespace kelto

#endif
