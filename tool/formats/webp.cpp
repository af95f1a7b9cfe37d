// WebP through libwebp. Read: lossy, lossless, either with alpha; an
// animation is refused with advice. Written: lossy at --quality or
// lossless, with alpha where the rows keep it. The ICC profile, EXIF and
// XMP are the container's ICCP, EXIF and "XMP " chunks (libwebpmux); the
// EXIF orientation turns the pixels, as for PNG. The encoder runs on one
// thread: the tool's threads are the runtime's.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

namespace kelto {
namespace {

// Lets the mux handles below free libwebp's object on each way out of a scope, including when an
// exception leaves the constructor or finish() halfway.
struct MuxCloser {
  void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};
using MuxHandle = std::unique_ptr<WebPMux, MuxCloser>;

// Copies the chunk out, because WebPMuxGetChunk hands back a pointer into the mux's own data, not
// a buffer to keep. An absent chunk and a failed lookup both give an empty string, which callers
// take as "no such metadata".
std::string chunk(WebPMux* mux, const char* fourcc) {
  WebPData data{};
  if (WebPMuxGetChunk(mux, fourcc, &data) != WEBP_MUX_OK || data.bytes == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(data.bytes), data.size);
}

// The constructor settles everything but the pixels: header checks, metadata, size and
// orientation. Decoding waits for read(). The file's bytes are held only as a view, so they must
// stay alive until read() has returned; the name is copied.
class WebpReader final : public ImageReader {
public:
  WebpReader(std::string_view bytes, const std::string& name, uint64_t maxPixels)
      : bytes_(bytes), name_(name) {
    WebPBitstreamFeatures features{};
    const VP8StatusCode status =
        WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &features);
    // A short header is told apart from a broken one, so the user learns whether the file was cut
    // off or damaged.
    if (status == VP8_STATUS_NOT_ENOUGH_DATA) {
      throw ToolError(quote(name_) + " is truncated: its WebP data ends before the header is "
                                     "complete.");
    }
    if (status != VP8_STATUS_OK) {
      throw ToolError(quote(name_) + " is a corrupt WebP image (its header cannot be read).");
    }
    if (features.has_animation != 0) {
      throw ToolError(quote(name_) +
                      " is an animated WebP, which this tool does not read; save the frame you "
                      "want as PNG or a still WebP first.");
    }
    // Checked from the header alone, before any pixel is decoded, so an oversized picture is
    // refused cheaply.
    checkImageSize(name_, static_cast<uint64_t>(features.width),
                   static_cast<uint64_t>(features.height), maxPixels);
    const WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    // A bare bitstream (no extended header) holds no metadata.
    const MuxHandle mux(WebPMuxCreate(&data, 0));
    if (mux) {
      metadata_.icc = chunk(mux.get(), "ICCP");
      metadata_.exif = chunk(mux.get(), "EXIF");
      metadata_.xmp = chunk(mux.get(), "XMP ");
      // Some writers keep JPEG's signature before the TIFF header.
      if (metadata_.exif.compare(0, 6, std::string_view("Exif\0\0", 6)) == 0) {
        metadata_.exif.erase(0, 6);
      }
    }
    info_.width = info_.fullWidth = static_cast<uint32_t>(features.width);
    info_.height = info_.fullHeight = static_cast<uint32_t>(features.height);
    info_.hasAlpha = features.has_alpha != 0;
    // Must follow the removal of the signature above, so that the orientation is looked up in data
    // starting at the TIFF header.
    info_.orientation = exifOrientation(metadata_.exif);
    streams_ = false;
  }

  // Decodes all rows in a single call, so the count has to equal the full height. The output is
  // four bytes a pixel even for a picture without alpha.
  void read(uint8_t* first, size_t stride, uint32_t count) override {
    if (count != info_.height) {
      throw ToolError(quote(name_) + ": a WebP is read whole.");
    }
    // The last row needs no padding after it. With width 10, stride 64 and 3 rows this is 64 * 2 +
    // 40 = 168 bytes, not 192. The check above also keeps count - 1 from wrapping, as a decoded
    // height is at least 1.
    const size_t size = stride * (count - 1) + size_t{info_.width} * 4;
    if (WebPDecodeRGBAInto(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size(), first,
                           size, static_cast<int>(stride)) == nullptr) {
      throw ToolError(quote(name_) + " is a corrupt or truncated WebP image (its pixels cannot "
                                     "be decoded).");
    }
  }

  void finish() override {}

private:
  std::string_view bytes_;
  std::string name_;
};

// libwebp calls this from C code, which an exception must not unwind through. A failed append
// therefore becomes 0, which makes WebPEncode stop and report an error. custom_ptr has to point to
// a std::string, as finish() arranges.
extern "C" int webpAppend(const uint8_t* data, size_t size, const WebPPicture* picture) {
  try {
    static_cast<std::string*>(picture->custom_ptr)
        ->append(reinterpret_cast<const char*>(data), size);
  } catch (const std::exception&) {
    return 0;
  }
  return 1;
}

// Gives the end of a sentence that finish() completes. The memory errors throw instead, so
// std::bad_alloc leaves finish() in place of the ToolError being built.
const char* encodeError(WebPEncodingError error) {
  switch (error) {
  case VP8_ENC_ERROR_OUT_OF_MEMORY:
  case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
    throw std::bad_alloc();
  case VP8_ENC_ERROR_BAD_DIMENSION:
    return "a side is longer than the 16383 pixels WebP holds";
  case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
  case VP8_ENC_ERROR_PARTITION_OVERFLOW:
    return "the picture is too large for a lossy WebP; try a lower --quality";
  default:
    return "the WebP encoder failed";
  }
}

// The whole picture is encoded at once: libwebp takes it whole.
class WebpWriter final : public ImageWriter {
public:
  WebpWriter(uint32_t width, uint32_t height, const EncodeOptions& options, ByteSink sink)
      : sink_(std::move(sink)), width_(width), height_(height), quality_(options.quality),
        lossless_(options.lossless), alpha_(options.withAlpha), name_(options.name) {
    if (options.metadata != nullptr) {
      metadata_ = *options.metadata;
    }
    // WebP's lossy header stores each side in 14 bits, hence 2^14 - 1. Testing here fails before
    // any row is collected.
    constexpr uint32_t kMostSide = 16383;
    if (width > kMostSide || height > kMostSide) {
      throw ToolError("cannot write " + (name_.empty() ? std::string("the image") : quote(name_)) +
                      " as WebP: it is " + std::to_string(width) + " x " + std::to_string(height) +
                      " pixels, and a WebP holds at most " + std::to_string(kMostSide) +
                      " on a side; write PNG, JPEG or TIFF instead.");
    }
    rgba_.reserve(bufferBytes(width, height, 4));
  }

  // Appends rows top to bottom and drops the stride's padding, leaving rgba_ tightly packed.
  // finish() reads height_ rows from it, so the counts over all calls must add up to the height.
  void write(const uint8_t* first, size_t stride, uint32_t count) override {
    for (uint32_t y = 0; y < count; ++y) {
      const uint8_t* row = first + size_t{y} * stride;
      rgba_.insert(rgba_.end(), row, row + size_t{width_} * 4);
    }
  }

  // Encodes the collected pixels into memory, wraps the result in a container if there is
  // metadata, then hands it to the sink in one piece. It uses up rgba_, so it can run only once.
  void finish() override {
    WebPConfig config;
    // Fails when the header compiled against and the library linked have incompatible ABI
    // versions.
    if (WebPConfigInit(&config) == 0) {
      throw ToolError("cannot encode the WebP image: the library's version does not match.");
    }
    config.quality = static_cast<float>(quality_);
    config.lossless = lossless_ ? 1 : 0;
    // The pixels under transparent ones are kept: a lossless file holds
    // exactly what was written.
    config.exact = lossless_ ? 1 : 0;
    config.thread_level = 0;
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Has to be set before the import, which stores ARGB for lossless or converts to YUV for lossy
    // according to this flag.
    picture.use_argb = lossless_ ? 1 : 0;
    picture.width = static_cast<int>(width_);
    picture.height = static_cast<int>(height_);
    std::string bitstream;
    picture.writer = webpAppend;
    picture.custom_ptr = &bitstream;
    const int stride = static_cast<int>(width_ * 4);
    // The RGBX import ignores the fourth byte, so the picture is opaque whatever the rows carry
    // there.
    const int imported = alpha_ ? WebPPictureImportRGBA(&picture, rgba_.data(), stride)
                                : WebPPictureImportRGBX(&picture, rgba_.data(), stride);
    // The import made its own copy, so this one is released before encoding to lower peak memory.
    // clear() would keep the capacity.
    std::vector<uint8_t>().swap(rgba_);
    if (imported == 0) {
      WebPPictureFree(&picture);
      throw std::bad_alloc();
    }
    const int ok = WebPEncode(&config, &picture);
    // Saved first so that the picture can be freed once, ahead of both the failure and the success
    // path.
    const WebPEncodingError error = picture.error_code;
    WebPPictureFree(&picture);
    if (ok == 0) {
      throw ToolError(std::string("cannot encode the WebP image: ") + encodeError(error) + ".");
    }
    // Without metadata the encoder's output is already a complete WebP file and needs no mux.
    if (metadata_.icc.empty() && metadata_.exif.empty() && metadata_.xmp.empty()) {
      sink_(bitstream.data(), bitstream.size());
      return;
    }
    const MuxHandle mux(WebPMuxNew());
    if (!mux) {
      throw std::bad_alloc();
    }
    // Only a view: the mux is given 0 for copying below, so bitstream and metadata_ must stay
    // unchanged until assembly is done.
    const auto data = [](const std::string& bytes) {
      return WebPData{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    };
    const WebPData image = data(bitstream);
    bool ok2 = WebPMuxSetImage(mux.get(), &image, 0) == WEBP_MUX_OK;
    for (const auto& [fourcc, bytes] :
         {std::pair{"ICCP", &metadata_.icc}, {"EXIF", &metadata_.exif}, {"XMP ", &metadata_.xmp}}) {
      if (!bytes->empty()) {
        const WebPData block = data(*bytes);
        // After the first failure the remaining chunks are skipped and ok2 stays false.
        ok2 = ok2 && WebPMuxSetChunk(mux.get(), fourcc, &block, 0) == WEBP_MUX_OK;
      }
    }
    // Starts zeroed so that WebPDataClear is harmless when assembly was never reached.
    WebPData assembled{};
    ok2 = ok2 && WebPMuxAssemble(mux.get(), &assembled) == WEBP_MUX_OK;
    if (!ok2) {
      WebPDataClear(&assembled);
      throw ToolError("cannot encode the WebP image: its metadata cannot be added.");
    }
    // The assembled buffer belongs to libwebp's allocator and has no owning handle, so it is freed
    // by hand even if the sink throws.
    try {
      sink_(assembled.bytes, assembled.size);
    } catch (...) {
      WebPDataClear(&assembled);
      throw;
    }
    WebPDataClear(&assembled);
  }

private:
  ByteSink sink_;
  uint32_t width_, height_;
  int quality_;
  bool lossless_, alpha_;
  std::string name_;
  Metadata metadata_;
  std::vector<uint8_t> rgba_;
};

// Bytes 4 to 7 hold the RIFF size and are not compared. The length test comes first, since
// substr(8, 4) would throw on fewer than 8 bytes.
bool isWebp(std::string_view first) {
  return first.size() >= 12 && first.substr(0, 4) == "RIFF" && first.substr(8, 4) == "WEBP";
}

// The reduction is ignored, in step with reducedReads being false in the table below: the picture
// comes at full size.
std::unique_ptr<ImageReader> openWebp(std::string_view bytes, const std::string& name,
                                      uint64_t maxPixels, uint32_t /*reduce*/) {
  return std::make_unique<WebpReader>(bytes, name, maxPixels);
}

std::unique_ptr<ImageWriter> createWebpWriter(uint32_t width, uint32_t height,
                                              const EncodeOptions& options, ByteSink sink) {
  return std::make_unique<WebpWriter>(width, height, options, std::move(sink));
}

constexpr std::string_view kWebpExtensions[] = {".webp"};

// The ICCP, EXIF and "XMP " chunks; nothing else.
constexpr MetadataCarrier kWebpCarrier{
    .resolution = noResolution,
    .mostIcc = SIZE_MAX,
    .iccHolder = "a WebP file",
    .mostExif = SIZE_MAX,
    .exifHolder = "a WebP file",
    .fitColour = fitWebpColour,
    .fitBlocks = fitWebpBlocks,
    .placeExif = nullptr,
};

} // namespace

// The flags have to agree with the classes above: quality and lossless are the options finish()
// applies, alpha matches its RGBA import, and depth 8 is the one byte per channel both directions
// use.
const ImageFormat kWebpFormat{
    .name = "WebP",
    .extensions = kWebpExtensions,
    .reads = "WebP",
    .readsHelp = "WebP (lossy or lossless; an animation is refused)",
    .detect = isWebp,
    .open = openWebp,
    .openFile = nullptr,
    .createWriter = createWebpWriter,
    .alpha = true,
    .gray = false,
    .depth = 8,
    .reducedReads = false,
    .qualityOptions = false,
    .quality = true,
    .lossless = true,
    .holdWholeUpTo = 0,
    .carrier = &kWebpCarrier,
    .writesHelp = " (--quality, or --lossless)",
};

KELTO_FORMAT_ROWS(webp, &kWebpFormat)

} // namespace kelto
