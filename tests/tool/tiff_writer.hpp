// TIFF test inputs written with libtiff itself, in the layouts the reader
// must read (and a DNG for the raw reader): samples given per pixel, 8 or
// 16 bits, any compression, strips or tiles, chunky or planar.
#ifndef KELTO_TESTS_TOOL_TIFF_WRITER_HPP
#define KELTO_TESTS_TOOL_TIFF_WRITER_HPP

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

#include "tests/tool/file_bytes.hpp"

namespace kelto::test {

// Turns a description of a TIFF into the bytes of a file. writeTiff makes the libtiff calls inside
// a callback, and tiffBytes runs that callback on a temporary file, closes it and returns what was
// written. The tags go first, since libtiff needs the layout before it takes pixels; the pixels
// follow strip by strip or tile by tile, asked one at a time from the sample function. That
// function has no default and must be set, while tags may stay empty. tiffBytes can also be used
// alone, for files that need other tags or raw data.
struct TiffLayout {
  uint32_t width = 8, height = 6;
  uint16_t bits = 8;
  uint16_t samples = 3; // colour samples and extra ones
  uint16_t photometric = PHOTOMETRIC_RGB;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t extra = 0; // EXTRASAMPLE_* of the one extra sample, if samples say there is one
  bool tiled = false, planar = false;
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  uint32_t rowsPerStrip = 2;
  // Sample s of pixel (x, y), below 2^bits.
  std::function<uint32_t(uint32_t x, uint32_t y, uint16_t s)> sample;
  // More tags set on the first directory, before the pixels.
  std::function<void(TIFF*)> tags;
  uint32_t pages = 1; // further pages are 1 x 1 gray
};

// A file written by libtiff under a temporary name, as bytes.
inline std::string tiffBytes(const std::function<void(TIFF*)>& write) {
  std::string name = (std::filesystem::temp_directory_path() / "kelto-tiff-XXXXXX").string();
  // mkstemp replaces the X's in name in place and creates the file, so that tests running at once
  // get different names. The descriptor is not needed, as libtiff opens the file by name.
  const int fd = ::mkstemp(name.data());
  // Without a temporary file the result is an empty string, which the test then meets as its
  // input.
  if (fd < 0) {
    return {};
  }
  ::close(fd);
  TIFF* tiff = TIFFOpen(name.c_str(), "w");
  if (tiff != nullptr) {
    write(tiff);
    // Closing writes the directory and what is still buffered, so the file is complete only after
    // this and is read afterwards.
    TIFFClose(tiff);
  }
  std::string bytes = slurp(name);
  std::filesystem::remove(name);
  return bytes;
}

inline std::string writeTiff(const TiffLayout& l) {
  return tiffBytes([&](TIFF* t) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, l.sampleFormat);
    TIFFSetField(t, TIFFTAG_ORIENTATION, l.orientation);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (l.compression == COMPRESSION_JPEG) {
      TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
      if (l.photometric == PHOTOMETRIC_YCBCR) {
        // Lets the callers give RGB samples for a YCbCr file: the codec converts them.
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      }
    }
    if (l.extra != 0) {
      // The tag takes a count and an array; the address of the single value serves as an array of
      // one.
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &l.extra);
    }
    if (l.tags) {
      l.tags(t);
    }
    // Tiles are 16 x 16, as TIFF asks for multiples of 16. A strip is as wide as the image.
    const uint32_t chunkWidth = l.tiled ? 16 : l.width;
    const uint32_t chunkHeight = l.tiled ? 16 : l.rowsPerStrip;
    if (l.tiled) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, chunkWidth);
      TIFFSetField(t, TIFFTAG_TILELENGTH, chunkHeight);
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, chunkHeight);
    }
    // In a planar file each plane holds one sample of each pixel, so RGB makes three passes with
    // one sample; otherwise it is one pass with three.
    const uint16_t planes = l.planar ? l.samples : 1, perPixel = l.planar ? 1 : l.samples;
    // Depths below 8 give 0 in the division and count as 1 here; they take the packing branch
    // below.
    const size_t bytes = l.bits / 8 == 0 ? 1 : l.bits / 8;
    // Rounded up, so that a partly filled tile counts: a width of 37 gives (37 + 15) / 16 = 3.
    const uint32_t across = (l.width + chunkWidth - 1) / chunkWidth;
    const uint32_t down = (l.height + chunkHeight - 1) / chunkHeight;
    for (uint16_t plane = 0; plane < planes; ++plane) {
      for (uint32_t cy = 0; cy < down; ++cy) {
        for (uint32_t cx = 0; cx < across; ++cx) {
          // Samples below 8 bits are packed, each row to a whole byte.
          const size_t rowBytes = (size_t{chunkWidth} * perPixel * l.bits + 7) / 8;
          // The last strip holds just the rows that are left, 1 for 21 rows at 5 to a strip. A
          // tile has its full height even at the edge.
          const uint32_t rows =
              l.tiled ? chunkHeight : std::min(chunkHeight, l.height - cy * chunkHeight);
          std::vector<uint8_t> chunk(rowBytes * rows);
          for (uint32_t y = 0; y < rows; ++y) {
            for (uint32_t x = 0; x < chunkWidth; ++x) {
              for (uint16_t s = 0; s < perPixel; ++s) {
                const uint32_t px = cx * chunkWidth + x, py = cy * chunkHeight + y;
                // Edge tiles reach past the image. There the chunk is filled with 0 and sample is
                // not asked, so it sees coordinates inside the image alone.
                const uint32_t v = px < l.width && py < l.height
                                       ? l.sample(px, py, static_cast<uint16_t>(plane + s))
                                       : 0;
                const size_t index = size_t{x} * perPixel + s;
                uint8_t* at = chunk.data() + y * rowBytes;
                if (l.bits < 8) {
                  const size_t bit = index * l.bits;
                  // The first sample takes the highest bits. With 4 bits, sample 0 is shifted by 4
                  // and sample 1 by 0. A value of 2^bits or more would spill into its neighbour.
                  at[bit / 8] = static_cast<uint8_t>(at[bit / 8] | v << (8 - l.bits - bit % 8));
                } else if (bytes == 2) {
                  const auto v16 = static_cast<uint16_t>(v);
                  std::memcpy(at + index * 2, &v16, 2); // libtiff takes native order
                } else if (bytes == 4) {
                  std::memcpy(at + index * 4, &v, 4);
                } else {
                  at[index] = static_cast<uint8_t>(v);
                }
              }
            }
          }
          // libtiff numbers the chunks row by row through one plane, then the next. With 3 across
          // and 2 down, the last tile of plane 1 is (1 * 2 + 1) * 3 + 2 = 11.
          const uint32_t index = (uint32_t{plane} * down + cy) * across + cx;
          if (l.tiled) {
            TIFFWriteEncodedTile(t, index, chunk.data(), static_cast<tmsize_t>(chunk.size()));
          } else {
            TIFFWriteEncodedStrip(t, index, chunk.data(), static_cast<tmsize_t>(chunk.size()));
          }
        }
      }
    }
    for (uint32_t page = 1; page < l.pages; ++page) {
      // Ends the directory in progress and starts an empty one, so the tags have to be set anew.
      TIFFWriteDirectory(t);
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      const uint8_t pixel = 7;
      TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(&pixel), 1);
    }
  });
}

} // namespace kelto::test

#endif
