/*
 * Wraps a format's own writer so that the EXIF thumbnail is made anew from the very rows being
 * written. write() hands each batch to the Shrinker and to the inner writer, whose output is held
 * in memory; finish() encodes the small picture, puts it into the EXIF and sends the held file to
 * the sink with that EXIF inserted. remakesThumbnail() must have said yes before
 * createThumbnailWriter() is called, since the writer uses the carrier and the metadata without
 * testing them.
 */
#include "tool/thumbnail.hpp"

#include <string>
#include <utility>
#include <vector>

#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

namespace kelto {
namespace {

// The qualities tried in turn while a JPEG's EXIF segment cannot hold the
// thumbnail.
constexpr int kQualities[] = {90, 75, 50};

// Each thumbnail pixel the rounded mean of the pixels it covers, summed as
// the rows pass: integers only, the same on every target. Column x and row y
// fall in thumbnail column x * toWidth / width and row y * toHeight / height.
class Shrinker {
public:
  // Goes from right to left so that the leftmost column of each cell is the last one stored. For
  // 10 columns to 4, begin_ becomes 0, 3, 5, 8, 10, the final entry closing the last cell. The
  // thumbnail must not exceed the picture either way, or some cell would cover no pixel and
  // image() would divide by 0.
  Shrinker(uint32_t width, uint32_t height, uint32_t toWidth, uint32_t toHeight)
      : height_(height), toWidth_(toWidth), toHeight_(toHeight), begin_(toWidth + 1, width),
        sums_(size_t{toWidth} * toHeight * 4) {
    for (uint32_t x = width; x-- > 0;) {
      begin_[static_cast<size_t>(uint64_t{x} * toWidth / width)] = x;
    }
  }

  void add(const uint8_t* first, size_t stride, uint32_t count) {
    // row_ carries on from the previous call, so rows must come in order from the top; any past
    // the height are ignored.
    for (uint32_t i = 0; i < count && row_ < height_; ++i, ++row_) {
      uint64_t* sums = &sums_[cellRow(row_) * toWidth_ * 4];
      const uint8_t* row = first + size_t{i} * stride;
      for (uint32_t cell = 0; cell < toWidth_; ++cell) {
        // All four bytes of each pixel, which compilers add as one vector.
        uint32_t sum[4] = {};
        for (uint32_t x = begin_[cell]; x < begin_[cell + 1]; ++x) {
          for (size_t c = 0; c < 4; ++c) {
            sum[c] += row[size_t{x} * 4 + c];
          }
        }
        for (size_t c = 0; c < 3; ++c) {
          sums[size_t{cell} * 4 + c] += sum[c];
        }
      }
    }
  }

  RgbaImage image() const {
    // Counts rows over the full height, not those received, so call this only once every row has
    // been added.
    std::vector<uint64_t> rows(toHeight_);
    for (uint32_t y = 0; y < height_; ++y) {
      ++rows[cellRow(y)];
    }
    RgbaImage image{toWidth_, toHeight_,
                    std::vector<uint8_t>(size_t{toWidth_} * toHeight_ * 4, 255)};
    for (uint32_t y = 0; y < toHeight_; ++y) {
      for (uint32_t x = 0; x < toWidth_; ++x) {
        const size_t cell = (size_t{y} * toWidth_ + x) * 4;
        const uint64_t covered = uint64_t{begin_[x + 1] - begin_[x]} * rows[y];
        for (size_t c = 0; c < 3; ++c) {
          // Adding half the divisor rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4 = 3.
          // Alpha stays at the 255 the image was filled with.
          image.rgba[cell + c] = static_cast<uint8_t>((sums_[cell + c] + covered / 2) / covered);
        }
      }
    }
    return image;
  }

private:
  // Used both for summing and for counting rows, so the divisor matches what was summed.
  size_t cellRow(uint32_t y) const {
    return static_cast<size_t>(uint64_t{y} * toHeight_ / height_);
  }

  uint32_t height_, toWidth_, toHeight_;
  uint32_t row_ = 0;
  std::vector<uint32_t> begin_; // the first column of each thumbnail column, and the width
  std::vector<uint64_t> sums_;  // per thumbnail pixel, red, green, blue (and a spare)
};

class ThumbnailWriter final : public ImageWriter {
public:
  // The members are set up in the order they are declared, and that order matters: the EXIF is
  // taken out of the copied metadata, then sizes the thumbnail, which sizes the shrinker. The
  // caller's metadata is unchanged. The inner writer is given pointers into this object, which
  // must therefore stay at one address.
  ThumbnailWriter(const ImageFormat& format, uint32_t width, uint32_t height,
                  const EncodeOptions& options, ByteSink sink)
      : carrier_(*format.carrier), metadata_(*options.metadata),
        exif_(std::exchange(metadata_.exif, {})),
        size_(thumbnailSize(exifThumbnail(exif_), width, height)),
        shrinker_(width, height, size_.first, size_.second), sink_(std::move(sink)),
        warnings_(options.warnings), name_(options.name) {
    EncodeOptions inner = options;
    inner.metadata = &metadata_; // all but the EXIF, written by the codec
    ByteSink held = [this](const void* data, size_t size) {
      encoded_.append(static_cast<const char*>(data), size);
    };
    inner_ = format.createWriter(width, height, inner, std::move(held));
  }

  void write(const uint8_t* first, size_t stride, uint32_t count) override {
    shrinker_.add(first, stride, count);
    inner_->write(first, stride, count);
  }

  void finish() override {
    inner_->finish();
    const RgbaImage picture = shrinker_.image();
    std::string exif;
    // Stops at the first quality that fits. If none does, `exif` holds the last attempt, which is
    // how the test after the loop knows.
    for (const int quality : kQualities) {
      EncodeOptions options;
      options.quality = quality;
      options.bare = true;
      exif =
          replaceExifThumbnail(exif_, encodeJpeg(picture, options), picture.width, picture.height);
      if (exif.size() <= carrier_.mostExif) {
        break;
      }
    }
    if (exif.size() > carrier_.mostExif) {
      if (warnings_ != nullptr) {
        warnings_->push_back((name_.empty() ? "" : quote(name_) + ": ") +
                             "its EXIF thumbnail is not written: with one made from the result "
                             "its EXIF block would pass the " +
                             std::to_string(carrier_.mostExif) + " bytes " +
                             std::string(carrier_.exifHolder) + " holds.");
      }
      exif = replaceExifThumbnail(exif_, {}, 0, 0);
    }
    // The EXIF is inserted at `at` and no held byte is dropped: with 1000 bytes held and `at` 20,
    // the sink gets bytes 0 to 19, the carrier, then 20 to 999.
    const auto [at, carrier] = carrier_.placeExif(encoded_, exif);
    sink_(encoded_.data(), at);
    sink_(carrier.data(), carrier.size());
    sink_(encoded_.data() + at, encoded_.size() - at);
  }

private:
  const MetadataCarrier& carrier_;
  Metadata metadata_;
  std::string exif_;
  std::pair<uint32_t, uint32_t> size_;
  Shrinker shrinker_;
  ByteSink sink_;
  // May be null, and the warning is then dropped; otherwise the list must live until finish()
  // returns.
  std::vector<std::string>* warnings_;
  std::string name_;
  std::string encoded_; // the file without its EXIF
  std::unique_ptr<ImageWriter> inner_;
};

} // namespace

// The null tests come first because the later ones read through those pointers.
bool remakesThumbnail(const ImageFormat& format, const EncodeOptions& options) {
  return format.carrier != nullptr && format.carrier->placeExif != nullptr &&
         options.metadata != nullptr &&
         exifThumbnail(options.metadata->exif).kind == ExifThumbnail::Jpeg;
}

std::unique_ptr<ImageWriter> createThumbnailWriter(const ImageFormat& format, uint32_t width,
                                                   uint32_t height, const EncodeOptions& options,
                                                   ByteSink sink) {
  return std::make_unique<ThumbnailWriter>(format, width, height, options, std::move(sink));
}

} // namespace kelto
