// PNG image data deflated in pieces on many threads: the pieces joined are
// one zlib stream that zlib inflates to the bytes given, Adler-32 checked;
// the bytes do not depend on the number of threads; little of the ratio is
// lost against one stream; the filters are libpng's default choice; and the
// files libpng reads back hold the pixels written.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "kx/support.hpp"
#include "tool/codec.hpp"
#include "tool/formats/format.hpp"
#include "tool/png_deflate.hpp"

namespace kelto {
namespace {

// Bytes with runs, repeats from far back and noise, as filtered rows are.
std::vector<uint8_t> mixedBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size;) {
    const uint32_t kind = random() % 4;
    const size_t n = std::min<size_t>(size - i, 1 + random() % 300);
    for (size_t k = 0; k < n; ++k, ++i) {
      if (kind == 0) {
        bytes[i] = static_cast<uint8_t>(random());
      } else if (kind == 1) {
        bytes[i] = static_cast<uint8_t>(k & 3);
      } else if (kind == 2 && i >= 40000) {
        bytes[i] = bytes[i - 40000 + random() % 2]; // beyond the window: no match
      } else {
        bytes[i] = i >= 1000 ? bytes[i - 1000] : static_cast<uint8_t>(i);
      }
    }
  }
  return bytes;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& piece : pieces) {
    all += piece;
  }
  return all;
}

// zlib's inflate of a whole stream, which checks the header and the
// Adler-32; fails the test where the stream is not one valid stream ending
// where its bytes end.
std::vector<uint8_t> inflateAll(const std::string& stream, size_t expected) {
  std::vector<uint8_t> out(expected + 1);
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << (z.msg != nullptr ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the stream's end";
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// Streams made of the given run of add() sizes, with and without a pool.
TEST(PngDeflate, PiecesJoinedAreOneZlibStream) {
  constexpr size_t kPiece = ParallelDeflate::kPieceBytes;
  const std::vector<std::vector<size_t>> cases = {
      {1},
      {kPiece},
      {kPiece + 1},
      {3 * kPiece + 17},
      {100, 5},                       // the second piece primed by fewer than 32 KiB
      {40000, 1, 20000, kPiece, 300}, // windows carried across small adds
      {2 * kPiece, 2 * kPiece, 7},
  };
  kx::ThreadPool pool(4);
  for (size_t c = 0; c < cases.size(); ++c) {
    const uint32_t seed = 1000 + static_cast<uint32_t>(c);
    size_t total = 0;
    for (size_t n : cases[c]) {
      total += n;
    }
    const std::vector<uint8_t> data = mixedBytes(total, seed);
    std::string streams[2];
    for (int withPool = 0; withPool < 2; ++withPool) {
      ParallelDeflate deflate(3, withPool != 0 ? &pool : nullptr);
      size_t at = 0;
      for (size_t i = 0; i < cases[c].size(); ++i) {
        const size_t n = cases[c][i];
        streams[withPool] += joined(deflate.add(data.data() + at, n, i + 1 == cases[c].size()));
        at += n;
      }
    }
    SCOPED_TRACE("case " + std::to_string(c) + ", seed " + std::to_string(seed));
    EXPECT_EQ(streams[0], streams[1]) << "the bytes depend on the threads";
    EXPECT_EQ(inflateAll(streams[1], total), data);
  }
}

// Every level's header is one zlib accepts (the check bits), and the
// stream's level class is the one zlib would write.
TEST(PngDeflate, HeaderOfEveryLevel) {
  const std::vector<uint8_t> data = mixedBytes(5000, 7);
  for (int level = 0; level <= 9; ++level) {
    ParallelDeflate deflate(level, nullptr);
    const std::string stream = joined(deflate.add(data.data(), data.size(), true));
    std::vector<uint8_t> reference(compressBound(static_cast<uLong>(data.size())));
    uLongf size = static_cast<uLongf>(reference.size());
    ASSERT_EQ(
        compress2(reference.data(), &size, data.data(), static_cast<uLong>(data.size()), level),
        Z_OK);
    SCOPED_TRACE("level " + std::to_string(level));
    EXPECT_EQ(static_cast<uint8_t>(stream[0]), reference[0]);
    EXPECT_EQ(static_cast<uint8_t>(stream[1]), reference[1]);
    EXPECT_EQ(inflateAll(stream, data.size()), data);
  }
}

// A task that fails on the pool (whose own tasks may not throw) comes back
// as its exception, once every task has run.
TEST(PngDeflate, ATaskFailureComesBackFromThePool) {
  kx::ThreadPool pool(4);
  for (kx::ThreadPool* on : {&pool, static_cast<kx::ThreadPool*>(nullptr)}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(runTasks(on, 40,
                          [&](uint64_t i) {
                            ran.fetch_add(1);
                            if (i % 13 == 5) {
                              throw std::bad_alloc();
                            }
                          }),
                 std::bad_alloc);
    EXPECT_EQ(ran.load(), on != nullptr ? 40 : 6); // alone, the first failure ends the run
  }
}

TEST(PngDeflate, NothingAfterTheEnd) {
  const uint8_t byte = 1;
  ParallelDeflate deflate(3, nullptr);
  deflate.add(&byte, 1, true);
  EXPECT_THROW(deflate.add(&byte, 1, false), std::logic_error);
}

// Rows of a smooth picture with noise, filtered as the writer filters them:
// deflated in pieces primed with their dictionaries, within 1% of one
// stream at the same level and strategy.
TEST(PngDeflate, PiecesCostLittleAgainstOneStream) {
  const size_t width = 3000, rowBytes = width * 3, height = 240;
  std::mt19937 random(42);
  std::vector<uint8_t> rows(rowBytes * (height + 1)); // a row of zeros first
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < rowBytes; ++x) {
      const double v = 128 + 60 * std::sin(double(x) / 200 + double(y) / 37) + double(random() % 9);
      rows[(y + 1) * rowBytes + x] = static_cast<uint8_t>(v);
    }
  }
  std::vector<uint8_t> filtered(height * (rowBytes + 1));
  std::vector<uint8_t> scratch(rowBytes + 1);
  for (size_t y = 0; y < height; ++y) {
    filterRow(&rows[y * rowBytes], &rows[(y + 1) * rowBytes], rowBytes, 3,
              &filtered[y * (rowBytes + 1)], scratch.data());
  }
  ParallelDeflate inPieces(3, nullptr);
  const std::string pieces = joined(inPieces.add(filtered.data(), filtered.size(), true));
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 3, Z_DEFLATED, 15, 8, Z_FILTERED), Z_OK);
  std::vector<uint8_t> one(deflateBound(&z, static_cast<uLong>(filtered.size())));
  z.next_in = filtered.data();
  z.avail_in = static_cast<uInt>(filtered.size());
  z.next_out = one.data();
  z.avail_out = static_cast<uInt>(one.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  const size_t oneSize = one.size() - z.avail_out;
  deflateEnd(&z);
  ASSERT_GT(filtered.size(), 8 * ParallelDeflate::kPieceBytes);
  EXPECT_LE(double(pieces.size()), 1.01 * double(oneSize))
      << pieces.size() << " bytes in pieces, " << oneSize << " in one stream";
  EXPECT_EQ(inflateAll(pieces, filtered.size()), filtered);
}

// A PNG filter's prediction from the left, upper and upper-left bytes.
int predict(int type, int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  const int predictions[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
  return predictions[type];
}

// The row filtered by `type`, with its type byte first.
std::vector<uint8_t> filteredBy(int type, const std::vector<uint8_t>& prior,
                                const std::vector<uint8_t>& row, unsigned bpp) {
  std::vector<uint8_t> out{static_cast<uint8_t>(type)};
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int c = i >= bpp ? prior[i - bpp] : 0;
    out.push_back(static_cast<uint8_t>(row[i] - predict(type, a, prior[i], c)));
  }
  return out;
}

// Undoes a row's filter, as a reader does.
std::vector<uint8_t> unfilter(const std::vector<uint8_t>& prior,
                              const std::vector<uint8_t>& filtered, unsigned bpp) {
  std::vector<uint8_t> row(prior.size());
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int c = i >= bpp ? prior[i - bpp] : 0;
    row[i] = static_cast<uint8_t>(filtered[1 + i] + predict(filtered[0], a, prior[i], c));
  }
  return row;
}

uint64_t magnitudes(const std::vector<uint8_t>& filtered) {
  uint64_t sum = 0;
  for (size_t i = 1; i < filtered.size(); ++i) {
    sum += filtered[i] < 128 ? filtered[i] : 256 - filtered[i];
  }
  return sum;
}

// For every pixel size and rows of each character (flat, a ramp across,
// one like the row above, noise, and a tie between filters), the filter is
// the first with the least sum of magnitudes and the row comes back from it.
TEST(PngDeflate, FilterChosenAsLibpngChoosesAndUndone) {
  const uint32_t seed = 5;
  std::mt19937 random(seed);
  for (unsigned bpp = 1; bpp <= 8; ++bpp) {
    for (int kind = 0; kind < 5; ++kind) {
      for (size_t size : {size_t{bpp}, size_t{bpp} * 37}) {
        std::vector<uint8_t> prior(size), row(size);
        for (size_t i = 0; i < size; ++i) {
          prior[i] = kind == 4 ? 0 : static_cast<uint8_t>(random());
          row[i] = kind == 0   ? 77
                   : kind == 1 ? static_cast<uint8_t>(3 * i)
                   : kind == 2 ? static_cast<uint8_t>(prior[i] + 1)
                   : kind == 3 ? static_cast<uint8_t>(random())
                               : 0; // every filter gives zeros: None wins the tie
        }
        std::vector<uint8_t> out(size + 1), scratch(size + 1);
        filterRow(prior.data(), row.data(), size, bpp, out.data(), scratch.data());
        SCOPED_TRACE("bpp " + std::to_string(bpp) + ", kind " + std::to_string(kind) + ", size " +
                     std::to_string(size) + ", seed " + std::to_string(seed));
        int best = 0;
        for (int type = 1; type <= 4; ++type) {
          if (magnitudes(filteredBy(type, prior, row, bpp)) <
              magnitudes(filteredBy(best, prior, row, bpp))) {
            best = type;
          }
        }
        EXPECT_EQ(out, filteredBy(best, prior, row, bpp));
        EXPECT_EQ(unfilter(prior, out, bpp), row);
      }
    }
  }
}

// Whole files through the writer, read back by libpng (which checks every
// chunk's CRC and the stream's Adler-32): every layout, a picture of
// several batches, and the same bytes with and without the pool.
TEST(PngDeflate, FilesReadBackWithTheirPixels) {
  kx::ThreadPool pool(4);
  struct Case {
    uint32_t width, height;
    bool alpha, gray;
  };
  const size_t tallRows = PngImageData::kBatchBytes / (61 * 4) * 5 / 2; // two and a half batches
  for (const Case& c :
       {Case{1, 1, false, false}, Case{5, 3, true, false}, Case{7, 4, false, true},
        Case{6, 2, true, true}, Case{61, static_cast<uint32_t>(tallRows), true, false}}) {
    RgbaImage image;
    image.width = c.width;
    image.height = c.height;
    image.rgba.resize(size_t{c.width} * c.height * 4);
    std::mt19937 random(c.width * 31 + c.height);
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
      const auto v = static_cast<uint8_t>((i / 4) % 251 + random() % 3);
      image.rgba[i] = v;
      image.rgba[i + 1] = c.gray ? v : static_cast<uint8_t>(v * 3);
      image.rgba[i + 2] = c.gray ? v : static_cast<uint8_t>(random());
      image.rgba[i + 3] = c.alpha ? static_cast<uint8_t>(i / 4) : 255;
    }
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EncodeOptions options;
    options.withAlpha = c.alpha;
    options.gray = c.gray;
    const std::string alone = encodeImage(image, formatNamed("png"), options);
    options.pool = &pool;
    const std::string pooled = encodeImage(image, formatNamed("png"), options);
    EXPECT_EQ(alone, pooled);
    const RgbaImage back = decodePng(pooled, "back.png", uint64_t{1} << 32, nullptr);
    EXPECT_EQ(back.rgba, image.rgba);
    EXPECT_EQ(back.gray, c.gray);
    EXPECT_EQ(back.hasAlpha, c.alpha);
  }
}

} // namespace
} // namespace kelto
