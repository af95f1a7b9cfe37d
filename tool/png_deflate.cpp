#include "tool/png_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>

#include "kx/support.hpp"

namespace kelto {

void runTasks(kx::ThreadPool* pool, size_t count, const std::function<void(uint64_t)>& task) {
  if (pool != nullptr) {
    // The pool's tasks may not throw: the first exception is kept and
    // rethrown once every task has run.
    std::mutex mutex;
    std::exception_ptr failure;
    pool->forEach(count, [&](uint64_t i) {
      try {
        task(i);
      } catch (...) {
        const std::lock_guard lock(mutex);
        if (!failure) {
          failure = std::current_exception();
        }
      }
    });
    if (failure) {
      std::rethrow_exception(failure);
    }
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    task(i);
  }
}

namespace {

constexpr size_t kWindowBytes = size_t{32} << 10; // deflate's window

struct Deflater {
  z_stream z{};
  explicit Deflater(int level) {
    // Raw deflate (no header or checksum of its own); the memory level and
    // strategy libpng takes for filtered image data.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Deflater() { deflateEnd(&z); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

// `size` bytes from `data` deflated after `dictionary`, appended to `out`:
// ended with a sync flush, or the final block where `last`.
void deflatePiece(int level, const uint8_t* dictionary, size_t dictionarySize, const uint8_t* data,
                  size_t size, bool last, std::string& out) {
  Deflater d(level);
  if (dictionarySize > 0 &&
      deflateSetDictionary(&d.z, dictionary, static_cast<uInt>(dictionarySize)) != Z_OK) {
    throw std::logic_error("deflate refused a dictionary");
  }
  const size_t start = out.size();
  // The bound, plus the flush's empty stored block and a little.
  out.resize(start + deflateBound(&d.z, static_cast<uLong>(size)) + 16);
  d.z.next_in = const_cast<Bytef*>(data);
  d.z.avail_in = static_cast<uInt>(size);
  size_t used = start;
  for (;;) {
    d.z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    d.z.avail_out = static_cast<uInt>(out.size() - used);
    const int result = deflate(&d.z, last ? Z_FINISH : Z_SYNC_FLUSH);
    used = out.size() - d.z.avail_out;
    if (result == Z_STREAM_END ||
        (!last && result == Z_OK && d.z.avail_in == 0 && d.z.avail_out > 0)) {
      break;
    }
    if (result != Z_OK && result != Z_BUF_ERROR) {
      throw std::logic_error("deflate failed");
    }
    out.resize(out.size() + out.size() / 2 + 64); // not reached within the bound
  }
  out.resize(used);
}

void putBigEndian(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

} // namespace

std::vector<std::string>
ParallelDeflate::add(const uint8_t* data, size_t size, bool last,
                     const std::function<void(size_t, std::string&)>& done) {
  if (ended_ || size == 0) {
    throw std::logic_error("ParallelDeflate::add after the end, or with no bytes");
  }
  const size_t count = (size + kPieceBytes - 1) / kPieceBytes;
  std::vector<std::string> pieces(count);
  std::vector<uint32_t> adlers(count);
  const bool first = !started_;
  runTasks(pool_, count, [&](uint64_t task) {
    const auto i = static_cast<size_t>(task);
    const size_t at = i * kPieceBytes;
    const size_t n = std::min(kPieceBytes, size - at);
    std::string& out = pieces[i];
    if (first && i == 0) {
      // CMF: deflate with a 32 KiB window; FLG: the level class, no
      // dictionary, and the check bits that make the pair a multiple of 31.
      const unsigned levelClass = level_ < 2 ? 0 : level_ < 6 ? 1 : level_ == 6 ? 2 : 3;
      unsigned header = 0x7800u | levelClass << 6;
      header += 31 - header % 31;
      out.push_back(static_cast<char>(header >> 8));
      out.push_back(static_cast<char>(header & 0xFF));
    }
    // The 32 KiB before the piece: within the data but for the first piece.
    const uint8_t* dictionary = i == 0 ? window_.data() : data + at - std::min(at, kWindowBytes);
    const size_t dictionarySize = i == 0 ? window_.size() : std::min(at, kWindowBytes);
    const bool ends = last && i + 1 == count;
    deflatePiece(level_, dictionary, dictionarySize, data + at, n, ends, out);
    adlers[i] = static_cast<uint32_t>(adler32(1, data + at, static_cast<uInt>(n)));
    if (!ends && done) {
      done(i, out);
    }
  });
  started_ = true;
  for (size_t i = 0; i < count; ++i) {
    const size_t n = std::min(kPieceBytes, size - i * kPieceBytes);
    adler_ = static_cast<uint32_t>(adler32_combine(adler_, adlers[i], static_cast<z_off_t>(n)));
  }
  if (last) {
    ended_ = true;
    putBigEndian(pieces.back(), adler_);
    if (done) {
      done(count - 1, pieces.back());
    }
    return pieces;
  }
  // The next piece's dictionary: the last 32 KiB of all the data so far.
  if (size >= kWindowBytes) {
    window_.assign(data + size - kWindowBytes, data + size);
  } else {
    window_.insert(window_.end(), data, data + size);
    if (window_.size() > kWindowBytes) {
      window_.erase(window_.begin(), window_.end() - static_cast<ptrdiff_t>(kWindowBytes));
    }
  }
  return pieces;
}

namespace {

// The magnitude of a filtered byte read as signed, libpng's measure.
inline unsigned magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

inline uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

template <int kType> inline int predict(int left, int up, int upLeft) {
  if constexpr (kType == 1) {
    return left;
  } else if constexpr (kType == 2) {
    return up;
  } else if constexpr (kType == 3) {
    return (left + up) >> 1;
  } else if constexpr (kType == 4) {
    return paeth(left, up, upLeft);
  } else {
    return 0;
  }
}

// One filter of a row into out (1 + size bytes); the sum of its bytes'
// magnitudes. The first pixel has no left neighbours (they count as 0).
template <int kType>
uint64_t applyFilter(const uint8_t* prior, const uint8_t* row, size_t size, unsigned bpp,
                     uint8_t* out) {
  out[0] = static_cast<uint8_t>(kType);
  uint8_t* to = out + 1;
  uint64_t sum = 0;
  const size_t head = std::min<size_t>(bpp, size);
  for (size_t i = 0; i < head; ++i) {
    const auto v = static_cast<uint8_t>(row[i] - predict<kType>(0, prior[i], 0));
    to[i] = v;
    sum += magnitude(v);
  }
  for (size_t i = head; i < size; ++i) {
    const auto v =
        static_cast<uint8_t>(row[i] - predict<kType>(row[i - bpp], prior[i], prior[i - bpp]));
    to[i] = v;
    sum += magnitude(v);
  }
  return sum;
}

} // namespace

void filterRow(const uint8_t* prior, const uint8_t* row, size_t size, unsigned pixelBytes,
               uint8_t* out, uint8_t* scratch) {
  uint64_t best = applyFilter<0>(prior, row, size, pixelBytes, out);
  const auto consider = [&](uint64_t sum) {
    if (sum < best) {
      best = sum;
      std::memcpy(out, scratch, size + 1);
    }
  };
  consider(applyFilter<1>(prior, row, size, pixelBytes, scratch));
  consider(applyFilter<2>(prior, row, size, pixelBytes, scratch));
  consider(applyFilter<3>(prior, row, size, pixelBytes, scratch));
  consider(applyFilter<4>(prior, row, size, pixelBytes, scratch));
}

PngImageData::PngImageData(size_t rowBytes, unsigned pixelBytes, int level, kx::ThreadPool* pool,
                           Sink sink)
    : rowBytes_(rowBytes), pixelBytes_(pixelBytes), pool_(pool), sink_(std::move(sink)),
      deflate_(level, pool),
      batchRows_(static_cast<uint32_t>(std::max<size_t>(1, kBatchBytes / (rowBytes + 1)))),
      samples_((size_t{batchRows_} + 1) * rowBytes),
      filtered_(size_t{batchRows_} * (rowBytes + 1)) {}

uint8_t* PngImageData::nextRow() {
  if (rows_ == batchRows_) {
    writeBatch(false);
  }
  return samples_.data() + (size_t{rows_++} + 1) * rowBytes_;
}

void PngImageData::finish() {
  writeBatch(true);
  static const uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  sink_(iend, sizeof iend);
}

void PngImageData::writeBatch(bool last) {
  // Rows of about 64 KiB a task.
  const uint32_t perTask =
      static_cast<uint32_t>(std::max<size_t>(1, (size_t{64} << 10) / rowBytes_));
  runTasks(pool_, (rows_ + perTask - 1) / perTask, [&](uint64_t task) {
    std::vector<uint8_t> scratch(rowBytes_ + 1);
    const auto first = static_cast<uint32_t>(task) * perTask;
    for (uint32_t y = first; y < std::min(rows_, first + perTask); ++y) {
      filterRow(samples_.data() + size_t{y} * rowBytes_,
                samples_.data() + size_t{y + 1} * rowBytes_, rowBytes_, pixelBytes_,
                filtered_.data() + size_t{y} * (rowBytes_ + 1), scratch.data());
    }
  });
  const std::vector<std::string> chunks = deflate_.add(
      filtered_.data(), size_t{rows_} * (rowBytes_ + 1), last, [](size_t, std::string& bytes) {
        // Framed as an IDAT chunk: length, type, data, CRC of type and data.
        const auto length = static_cast<uint32_t>(bytes.size());
        uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4));
        crc =
            static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), length));
        std::string framed;
        framed.reserve(bytes.size() + 12);
        putBigEndian(framed, length);
        framed.append("IDAT", 4);
        framed.append(bytes);
        putBigEndian(framed, crc);
        bytes = std::move(framed);
      });
  for (const std::string& chunk : chunks) {
    sink_(chunk.data(), chunk.size());
  }
  // The batch's last row is the next one's prior.
  std::memcpy(samples_.data(), samples_.data() + size_t{rows_} * rowBytes_, rowBytes_);
  rows_ = 0;
}

} // namespace kelto
