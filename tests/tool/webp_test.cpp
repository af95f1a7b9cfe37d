// WebP: a lossless file reads as the same pixels as PNG, a lossy one as
// libwebp itself decodes it; the container's ICC profile, EXIF and XMP are
// read and written; an animation, a damaged file and a size past the limit
// are refused; the writer's lossless files hold the very pixels written,
// alpha and what lies under transparent pixels included.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "png_writer.hpp"
#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

namespace kelto {
namespace {

// Channels wrap modulo 256 through the casts, so a given size always yields the same bytes. With
// alpha, a pixel is transparent where x * 3 + y * 5 is a multiple of 256: pixel (0, 0), whose
// colour is black, and in larger images coloured ones too, such as (2, 50), where 6 + 250 = 256.
RgbaImage pattern(uint32_t width, uint32_t height, bool alpha) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.hasAlpha = alpha;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Opaque images still carry a fourth byte, 255, so the layout is four bytes a pixel in both
      // cases.
      image.rgba.insert(image.rgba.end(),
                        {static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(y * 11),
                         static_cast<uint8_t>((x ^ y) * 5),
                         alpha ? static_cast<uint8_t>(x * 3 + y * 5) : uint8_t{255}});
    }
  }
  return image;
}

// Takes ownership of a buffer libwebp allocated: the bytes are copied first, then the buffer is
// released, so the caller must not touch `data` afterwards.
std::string fromLibwebp(uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return bytes;
}

// Writes RGBA whatever `hasAlpha` says, so an opaque image becomes a PNG whose alpha samples are
// all 255. A comparison with it should therefore look at the pixels, not at the alpha flag.
std::string asPng(const RgbaImage& image) {
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t y = 0; y < image.height; ++y) {
    // Widened to size_t before multiplying, so the offset is not computed in 32 bits.
    const uint8_t* row = image.rgba.data() + size_t{y} * image.width * 4;
    rows.emplace_back(row, row + size_t{image.width} * 4);
  }
  return test::writePng(
      test::layout(image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, std::move(rows)));
}

// `bitstream` with chunks added through libwebpmux.
std::string withChunks(const std::string& bitstream,
                       const std::vector<std::pair<const char*, std::string>>& chunks) {
  WebPMux* mux = WebPMuxNew();
  const WebPData image{reinterpret_cast<const uint8_t*>(bitstream.data()), bitstream.size()};
  // The last argument, 1, makes the mux keep its own copy of the data, here and for each chunk
  // below, so it holds no pointers into the strings.
  WebPMuxSetImage(mux, &image, 1);
  for (const auto& [fourcc, bytes] : chunks) {
    const WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    // A chunk id is exactly four characters, which is why XMP is passed as "XMP " with a trailing
    // space.
    WebPMuxSetChunk(mux, fourcc, &data, 1);
  }
  WebPData out{};
  WebPMuxAssemble(mux, &out);
  // The assembled file is a separate allocation, so it outlives the mux and needs its own
  // WebPDataClear once copied.
  WebPMuxDelete(mux);
  std::string bytes(reinterpret_cast<const char*>(out.bytes), out.size);
  WebPDataClear(&out);
  return bytes;
}

// Gives the refusal's message, or "(accepted)" when decoding succeeds, so a missing refusal shows
// up as a failed text comparison. Exceptions other than ToolError pass through and fail the test.
// The messages quote the fixed name test.webp.
std::string errorOf(std::string_view bytes, uint64_t maxPixels = kMaxPixels) {
  try {
    decodeImage(bytes, "test.webp", maxPixels);
  } catch (const ToolError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ToolWebp, LosslessReadsAsTheSamePixelsAsPng) {
  for (const bool alpha : {false, true}) {
    SCOPED_TRACE(alpha);
    // The size matters: alpha peaks at 36 * 3 + 20 * 5 = 208 and never wraps, so the only
    // transparent pixel is (0, 0), already black. WebPEncodeLosslessRGBA may change colours under
    // transparent pixels, which in a larger pattern could break the comparison with PNG.
    const RgbaImage image = pattern(37, 21, alpha);
    uint8_t* out = nullptr;
    const size_t size = WebPEncodeLosslessRGBA(image.rgba.data(), 37, 21, 37 * 4, &out);
    ASSERT_GT(size, 0u);
    const std::string webp = fromLibwebp(out, size);
    const std::unique_ptr<ImageReader> reader = openImage(webp, "test.webp");
    // Compares addresses: the reader must point at the very entry formatNamed returns.
    EXPECT_EQ(reader->info().format, &formatNamed("webp"));
    const RgbaImage fromWebp = readAll(*reader);
    const RgbaImage fromPng = decodeImage(asPng(image), "test.png");
    EXPECT_EQ(fromWebp.hasAlpha, alpha);
    EXPECT_TRUE(fromWebp.rgba == fromPng.rgba);
  }
}

// Lossy pixels differ from the source, so the expected values come from libwebp's own decoder run
// on the same bytes, not from `image`.
TEST(ToolWebp, LossyReadsAsLibwebpDecodesIt) {
  const RgbaImage image = pattern(40, 30, true);
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeRGBA(image.rgba.data(), 40, 30, 40 * 4, 75, &out);
  ASSERT_GT(size, 0u);
  const std::string webp = fromLibwebp(out, size);
  int width = 0, height = 0;
  uint8_t* reference =
      WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(webp.data()), webp.size(), &width, &height);
  ASSERT_NE(reference, nullptr);
  const std::vector<uint8_t> expected(reference, reference + size_t{40} * 30 * 4);
  WebPFree(reference);
  EXPECT_TRUE(decodeImage(webp, "lossy.webp").rgba == expected);
}

// EXIF saying orientation 6 (turn 90 degrees clockwise), little-endian.
const std::string kTurnedExif("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0",
                              26);

TEST(ToolWebp, ContainerMetadataIsReadAndTurnsThePixels) {
  const RgbaImage image = pattern(3, 2, false);
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(image.rgba.data(), 3, 2, 3 * 4, &out);
  const std::string icc = "not checked here, carried as it is";
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  // JPEG's signature before the TIFF header, as some writers keep it.
  const std::string webp = withChunks(
      fromLibwebp(out, size),
      {{"ICCP", icc}, {"EXIF", std::string("Exif\0\0", 6) + kTurnedExif}, {"XMP ", xmp}});
  Metadata metadata;
  const RgbaImage upright = decodeImage(webp, "turned.webp", kMaxPixels, &metadata);
  EXPECT_EQ(metadata.icc, icc);
  EXPECT_EQ(metadata.xmp, xmp);
  EXPECT_EQ(exifOrientation(metadata.exif), 1); // turned, so it says 1 now
  // Orientation 6 swaps the sides, 3 by 2 becoming 2 by 3. These are assertions because the pixel
  // offsets below rely on that width.
  ASSERT_EQ(upright.width, 2u);
  ASSERT_EQ(upright.height, 3u);
  // The top row upright is the first column stored, bottom first.
  EXPECT_EQ(upright.rgba[0], image.rgba[3 * 4]);
  // Stored reds are x * 7 + y, so the top row must read 1, then 0. Left unturned it would read 0,
  // then 7.
  EXPECT_EQ(upright.rgba[4], image.rgba[0]);
}

TEST(ToolWebp, WrittenLosslessHoldsThePixelsAndTheMetadata) {
  for (const bool alpha : {false, true}) {
    SCOPED_TRACE(alpha);
    RgbaImage image = pattern(300, 70, alpha);
    if (alpha) {
      image.rgba[3] = 0; // a transparent pixel keeps its colour
    }
    Metadata metadata;
    metadata.exif = kTurnedExif;
    // The 6 matches the orientation in kTurnedExif. The pixels here are already upright; were the
    // tag left at 6, reading back would turn them and the comparisons below would fail.
    markUpright(metadata, 6);
    metadata.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    EncodeOptions options;
    options.lossless = true;
    options.withAlpha = alpha;
    // Held by pointer, so `metadata` has to live until the last encodeImage call below.
    options.metadata = &metadata;
    const std::string bytes = encodeImage(image, formatNamed("webp"), options);
    Metadata back;
    const RgbaImage again = decodeImage(bytes, "back.webp", kMaxPixels, &back);
    EXPECT_EQ(again.hasAlpha, alpha);
    EXPECT_TRUE(again.rgba == image.rgba);
    EXPECT_EQ(back.exif, metadata.exif);
    EXPECT_EQ(back.xmp, metadata.xmp);
    // Encoding the same input twice must give identical bytes.
    EXPECT_EQ(encodeImage(image, formatNamed("webp"), options), bytes);
  }
}

TEST(ToolWebp, LossyQualityIsTheEncoders) {
  const RgbaImage image = pattern(64, 64, false);
  EncodeOptions low, high;
  low.quality = 20;
  high.quality = 95;
  low.withAlpha = high.withAlpha = false;
  const std::string small = encodeImage(image, formatNamed("webp"), low);
  const std::string large = encodeImage(image, formatNamed("webp"), high);
  // Shows that the quality setting reaches the encoder: the same pixels at 20 must take fewer
  // bytes than at 95.
  EXPECT_LT(small.size(), large.size());
  // Read back as libwebp reads it.
  int width = 0, height = 0;
  const RgbaImage ours = decodeImage(large, "q95.webp");
  uint8_t* reference =
      WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(large.data()), large.size(), &width, &height);
  ASSERT_NE(reference, nullptr);
  EXPECT_TRUE(std::equal(ours.rgba.begin(), ours.rgba.end(), reference));
  WebPFree(reference);
}

TEST(ToolWebp, AnimationsDamageAndSizesAreRefused) {
  const RgbaImage image = pattern(16, 16, false);
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(image.rgba.data(), 16, 16, 16 * 4, &out);
  const std::string still = fromLibwebp(out, size);
  // Two frames through libwebpmux.
  WebPMux* mux = WebPMuxNew();
  WebPMuxFrameInfo frame{};
  frame.bitstream = {reinterpret_cast<const uint8_t*>(still.data()), still.size()};
  frame.duration = 100;
  frame.id = WEBP_CHUNK_ANMF;
  // The same still serves as both frames. Two are needed because libwebpmux turns an animation of
  // one full-canvas frame back into a still image when assembling.
  WebPMuxPushFrame(mux, &frame, 1);
  WebPMuxPushFrame(mux, &frame, 1);
  WebPMuxAnimParams params{};
  params.loop_count = 0;
  WebPMuxSetAnimationParams(mux, &params);
  WebPData assembled{};
  ASSERT_EQ(WebPMuxAssemble(mux, &assembled), WEBP_MUX_OK);
  const std::string animated(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  EXPECT_EQ(errorOf(animated), "'test.webp' is an animated WebP, which this tool does not read; "
                               "save the frame you want as PNG or a still WebP first.");
  EXPECT_NE(
      errorOf(still.substr(0, still.size() / 2)).find("'test.webp' is a corrupt or truncated"),
      std::string::npos);
  // Twenty bytes are the 12-byte RIFF header and the 8-byte header of the first chunk, so the file
  // ends before any image data and gets a different message from the half file above.
  EXPECT_NE(errorOf(still.substr(0, 20)).find("'test.webp' is truncated"), std::string::npos)
      << errorOf(still.substr(0, 20));
  // The file is intact, so only the limit can refuse it: 16 * 16 = 256 pixels against 100.
  EXPECT_NE(errorOf(still, 100).find("'test.webp' is too large"), std::string::npos);
}

} // namespace
} // namespace kelto
