// HEIF and AVIF: files written here with libheif itself read as libheif
// decodes them (the lossy reference), 10-bit ones to the nearest 8 bits;
// the image's own rotation is applied once and its EXIF then says 1; the
// ICC profile, EXIF and XMP items are read and written; damage and sizes
// past the limit are refused.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <string>
#include <vector>

#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

namespace kelto {
namespace {

// EXIF saying orientation 6, little-endian.
const std::string kTurnedExif("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0",
                              26);

extern "C" heif_error heifAppendBytes(heif_context*, const void* data, size_t size, void* user) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

struct Written {
  std::string bytes;
  // libheif's own decode of it, as 8-bit RGBA, or the 16-bit samples.
  std::vector<uint8_t> rgba;
  std::vector<uint16_t> deep;
};

// A width x height picture in `compression` at `bits`, with alpha where
// asked, to be shown at `orientation` (libheif writes it as irot and imir),
// with EXIF and XMP where given.
Written writeHeif(heif_compression_format compression, int width, int height, int bits, bool alpha,
                  heif_orientation orientation = heif_orientation_normal,
                  const std::string& exif = {}, const std::string& xmp = {}) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, compression, &encoder);
  heif_encoder_set_lossy_quality(encoder, 80);
  // 4:2:0, as cameras write it (and the one the AV1 encoder takes at 10 bits).
  heif_encoder_set_parameter(encoder, "chroma", "420");
  heif_image* image = nullptr;
  const heif_chroma chroma =
      bits > 8 ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
               : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image_create(width, height, heif_colorspace_RGB, chroma, &image);
  heif_image_add_plane(image, heif_channel_interleaved, width, height, bits);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  const int channels = alpha ? 4 : 3;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const int v = c == 3 ? 255 - x * 4 : (x * 5 + y * 3 + c * 60) % 256;
        if (bits > 8) {
          const int v10 = v * 4 + (x % 4);
          uint8_t* at = plane + y * stride + (x * channels + c) * 2;
          at[0] = static_cast<uint8_t>(v10 & 0xFF);
          at[1] = static_cast<uint8_t>(v10 >> 8);
        } else {
          plane[y * stride + x * channels + c] = static_cast<uint8_t>(v);
        }
      }
    }
  }
  heif_image_handle* handle = nullptr;
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = orientation;
  heif_context_encode_image(context, image, encoder, options, &handle);
  heif_encoding_options_free(options);
  if (!exif.empty()) {
    heif_context_add_exif_metadata(context, handle, exif.data(), static_cast<int>(exif.size()));
  }
  if (!xmp.empty()) {
    heif_context_add_XMP_metadata(context, handle, xmp.data(), static_cast<int>(xmp.size()));
  }
  Written written;
  heif_writer writer{1, heifAppendBytes};
  heif_context_write(context, &writer, &written.bytes);
  heif_image_handle_release(handle);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);

  // libheif's own decode.
  heif_context* reading = heif_context_alloc();
  heif_context_read_from_memory_without_copy(reading, written.bytes.data(), written.bytes.size(),
                                             nullptr);
  heif_image_handle* primary = nullptr;
  heif_context_get_primary_image_handle(reading, &primary);
  heif_image* decoded = nullptr;
  heif_decode_image(primary, &decoded, heif_colorspace_RGB,
                    bits > 8 ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA,
                    nullptr);
  const uint8_t* out = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
  const int shownWidth = heif_image_get_width(decoded, heif_channel_interleaved);
  const int shownHeight = heif_image_get_height(decoded, heif_channel_interleaved);
  for (int y = 0; y < shownHeight; ++y) {
    for (int i = 0; i < shownWidth * 4; ++i) {
      if (bits > 8) {
        written.deep.push_back(
            static_cast<uint16_t>(out[y * stride + 2 * i] | out[y * stride + 2 * i + 1] << 8));
      } else {
        written.rgba.push_back(out[y * stride + i]);
      }
    }
  }
  heif_image_release(decoded);
  heif_image_handle_release(primary);
  heif_context_free(reading);
  return written;
}

std::string errorOf(std::string_view bytes, uint64_t maxPixels = kMaxPixels) {
  try {
    decodeImage(bytes, "test.heic", maxPixels);
  } catch (const ToolError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ToolHeif, ReadsAsLibheifDecodes) {
  for (const auto compression : {heif_compression_HEVC, heif_compression_AV1}) {
    if (heif_have_encoder_for_format(compression) == 0) {
      continue;
    }
    for (const bool alpha : {false, true}) {
      SCOPED_TRACE(std::to_string(compression) + (alpha ? " alpha" : ""));
      const Written w = writeHeif(compression, 40, 24, 8, alpha);
      const std::unique_ptr<ImageReader> reader = openImage(w.bytes, "test.heic");
      EXPECT_EQ(reader->info().format,
                &formatNamed(compression == heif_compression_AV1 ? "avif" : "heic"));
      EXPECT_EQ(reader->info().hasAlpha, alpha);
      const RgbaImage image = readAll(*reader);
      ASSERT_EQ(image.rgba.size(), w.rgba.size());
      std::vector<uint8_t> expected = w.rgba;
      if (!alpha) {
        for (size_t i = 3; i < expected.size(); i += 4) {
          expected[i] = 255;
        }
      }
      EXPECT_TRUE(image.rgba == expected);
    }
  }
}

TEST(ToolHeif, TenBitsGoToTheNearestEight) {
  // HEVC: the AV1 encoder this libheif drives fails at 10 bits.
  const Written w = writeHeif(heif_compression_HEVC, 16, 8, 10, false);
  const std::unique_ptr<ImageReader> reader = openImage(w.bytes, "deep.heic");
  EXPECT_EQ(reader->info().bits, 10);
  const RgbaImage image = readAll(*reader);
  ASSERT_EQ(image.rgba.size(), w.deep.size());
  for (size_t i = 0; i < image.rgba.size(); ++i) {
    const uint32_t expected = i % 4 == 3 ? 255 : (uint32_t{w.deep[i]} * 255 + 511) / 1023;
    ASSERT_EQ(image.rgba[i], expected) << i;
  }
}

TEST(ToolHeif, ItsOrientationIsAppliedOnceAndItsMetadataCarried) {
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  // Stored 24 x 16, shown turned 90 degrees clockwise (irot), and the EXIF
  // says the same turn, as a phone writes it.
  const Written w = writeHeif(heif_compression_AV1, 24, 16, 8, false, heif_orientation_rotate_90_cw,
                              kTurnedExif, xmp);
  Metadata metadata;
  const RgbaImage image = decodeImage(w.bytes, "photo.avif", kMaxPixels, &metadata);
  // Turned once, as libheif shows it; the EXIF then says 1.
  EXPECT_EQ(image.width, 16u);
  EXPECT_EQ(image.height, 24u);
  std::vector<uint8_t> expected = w.rgba;
  for (size_t i = 3; i < expected.size(); i += 4) {
    expected[i] = 255;
  }
  EXPECT_TRUE(image.rgba == expected);
  EXPECT_EQ(exifOrientation(metadata.exif), 1);
  EXPECT_EQ(metadata.xmp, xmp);

  // Written back with it all.
  metadata.icc.clear();
  EncodeOptions options;
  options.withAlpha = false;
  options.quality = 70;
  options.metadata = &metadata;
  const std::string avif = encodeImage(image, formatNamed("avif"), options);
  Metadata back;
  const RgbaImage again = decodeImage(avif, "again.avif", kMaxPixels, &back);
  EXPECT_EQ(again.width, 16u);
  EXPECT_EQ(back.exif, metadata.exif);
  EXPECT_EQ(back.xmp, xmp);
}

TEST(ToolHeif, DamageAndSizesAreRefused) {
  const Written w = writeHeif(heif_compression_AV1, 16, 16, 8, false);
  EXPECT_NE(errorOf(w.bytes.substr(0, w.bytes.size() / 2)).find("'test.heic' is a corrupt AVIF"),
            std::string::npos)
      << errorOf(w.bytes.substr(0, w.bytes.size() / 2));
  EXPECT_NE(errorOf(w.bytes.substr(0, 40)).find("'test.heic' is a corrupt AVIF"), std::string::npos)
      << errorOf(w.bytes.substr(0, 40));
  EXPECT_NE(errorOf(w.bytes, 100).find("'test.heic' is too large"), std::string::npos);
}

} // namespace
} // namespace kelto
