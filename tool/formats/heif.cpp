// HEIF (HEIC) and AVIF through libheif, with the HEVC and AV1 coders it is
// built with. Read: the primary image, 8 bits or 10 and 12 taken to the
// nearest 8 (as PNG's 16 bits are), with alpha; its own transforms (irot,
// imir, clap) applied by libheif, once, so the EXIF written out then says
// orientation 1 and nothing turns the pixels again. Its ICC profile (colr
// prof or rICC) and its EXIF and XMP items are carried. Written: AVIF (AV1)
// and HEIC (HEVC, where this libheif has the encoder) at --quality, with
// alpha, the ICC profile, EXIF and XMP. libheif decodes on the calling
// thread (its tile threads are off); the coders' own threads are theirs.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <libheif/heif.h>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

namespace kelto {
namespace {

// Fits libheif's C interface to the tool's reader and writer classes, one of each for both
// containers, and ends in the two table rows that offer them. A reader parses the file, checks its
// size and takes its metadata when it is made, then decodes all pixels in one read. A writer
// gathers rows in a libheif image and does the encoding, the metadata and the output in finish().
// The libheif objects are held by unique_ptr through the deleters here, and its error values
// become exceptions in each class's check().
struct ContextCloser {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleCloser {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageCloser {
  void operator()(heif_image* image) const { heif_image_release(image); }
};
struct EncoderCloser {
  void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
using Context = std::unique_ptr<heif_context, ContextCloser>;
using Handle = std::unique_ptr<heif_image_handle, HandleCloser>;
using Image = std::unique_ptr<heif_image, ImageCloser>;
using Encoder = std::unique_ptr<heif_encoder, EncoderCloser>;

// Reads the start of an ISO media file: bytes 0 to 3 are the box's size, 4 to 7 its type, 8 to 11
// the major brand. Only the major brand is compared; the compatible brands after it are not looked
// at.
bool brandIs(std::string_view first, std::initializer_list<std::string_view> brands) {
  // The length is tested first: substr(4, 4) throws on a view shorter than 4 bytes, and the brand
  // is complete only from 12 on.
  if (first.size() < 12 || first.substr(4, 4) != "ftyp") {
    return false;
  }
  return std::find(brands.begin(), brands.end(), first.substr(8, 4)) != brands.end();
}

// mif1 and msf1 name no codec, so a file with one of them as its major brand is opened as HEIF
// whatever its image is coded with.
bool isHeif(std::string_view first) {
  return brandIs(first, {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"});
}

// Shares no brand with isHeif, so at most one of the two rows claims a file and their order does
// not affect detection.
bool isAvif(std::string_view first) { return brandIs(first, {"avif", "avis"}); }

// The metadata item's bytes, or empty.
std::string metadataBlock(const heif_image_handle* handle, heif_item_id id) {
  const size_t size = heif_image_handle_get_metadata_size(handle, id);
  std::string bytes(size, '\0');
  // An item that is empty or cannot be read gives an empty string, not an exception: lost metadata
  // does not fail the read.
  if (size == 0 || heif_image_handle_get_metadata(handle, id, bytes.data()).code != heif_error_Ok) {
    return {};
  }
  return bytes;
}

// An Exif item: a 4-byte offset to the TIFF header, then the block.
std::string exifFromItem(const std::string& item) {
  if (item.size() < 4) {
    return {};
  }
  // Big-endian, and counted from the byte after these four.
  const uint32_t offset = uint32_t{static_cast<uint8_t>(item[0])} << 24 |
                          uint32_t{static_cast<uint8_t>(item[1])} << 16 |
                          uint32_t{static_cast<uint8_t>(item[2])} << 8 |
                          static_cast<uint8_t>(item[3]);
  // The size is at least 4 here, so the subtraction cannot wrap. A 20-byte item allows offsets up
  // to 16, and 16 itself gives an empty block.
  if (offset > item.size() - 4) {
    return {};
  }
  std::string exif = item.substr(4 + offset);
  // Some items count the "Exif\0\0" prefix in the offset and some do not. With offset 6 the
  // substring already starts at the TIFF header; with offset 0 it starts at the prefix, which is
  // cut here. Both end in the same block.
  if (exif.compare(0, 6, std::string_view("Exif\0\0", 6)) == 0) {
    exif.erase(0, 6);
  }
  return exif;
}

// The constructor does everything except the pixels, which read() decodes. The file's bytes are
// not copied, so they must outlive the reader.
class HeifReader final : public ImageReader {
public:
  // `avif` only chooses the word used in messages; the decoding is the same for both.
  HeifReader(std::string_view bytes, const std::string& name, uint64_t maxPixels, bool avif)
      : name_(name), container_(avif ? "AVIF" : "HEIF") {
    context_.reset(heif_context_alloc());
    if (!context_) {
      throw std::bad_alloc();
    }
    // Set before the file is parsed, so that the limit already holds while libheif reads it.
    heif_context_set_maximum_image_size_limit(context_.get(), static_cast<int>(kMaxDimension));
    heif_context_set_max_decoding_threads(context_.get(), 0);
    // The context keeps pointing into `bytes`; read() later decodes from the same memory.
    check(heif_context_read_from_memory_without_copy(context_.get(), bytes.data(), bytes.size(),
                                                     nullptr));
    heif_image_handle* handle = nullptr;
    check(heif_context_get_primary_image_handle(context_.get(), &handle));
    handle_.reset(handle);
    const int width = heif_image_handle_get_width(handle);
    const int height = heif_image_handle_get_height(handle);
    // A negative size would become a huge number in the cast, so it is passed on as 0. The check
    // comes before the sizes are narrowed to 32 bits and before any pixel is decoded.
    checkImageSize(name_, static_cast<uint64_t>(std::max(width, 0)),
                   static_cast<uint64_t>(std::max(height, 0)), maxPixels);
    info_.width = info_.fullWidth = static_cast<uint32_t>(width);
    info_.height = info_.fullHeight = static_cast<uint32_t>(height);
    info_.hasAlpha = heif_image_handle_has_alpha_channel(handle) != 0;
    // libheif answers -1 where the depth is not known; that, and anything below 8, is treated as 8
    // bits.
    bits_ = std::max(heif_image_handle_get_luma_bits_per_pixel(handle), 8);
    info_.bits = bits_;
    streams_ = false;
    collectMetadata();
  }

  // Writes four bytes a pixel, RGBA, with rows `stride` bytes apart. The whole image is decoded
  // inside this call, so `count` must be the full height.
  void read(uint8_t* first, size_t stride, uint32_t count) override {
    if (count != info_.height) {
      throw ToolError(quote(name_) + ": a " + container_ + " image is read whole.");
    }
    heif_decoding_options* options = heif_decoding_options_alloc();
    if (options == nullptr) {
      throw std::bad_alloc();
    }
    // Above 8 bits each sample takes two bytes, low byte first, so a pixel is 8 bytes instead of
    // 4. Both layouts have an alpha place even where the image has no alpha.
    const bool deep = bits_ > 8;
    heif_image* decoded = nullptr;
    const heif_error error = heif_decode_image(
        handle_.get(), &decoded, heif_colorspace_RGB,
        deep ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA, options);
    // The options are freed and the image is given its owner before check(), which may throw; a
    // null image is fine, as unique_ptr skips its deleter.
    heif_decoding_options_free(options);
    const Image image(decoded);
    check(error);
    int planeStride = 0;
    const uint8_t* plane =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &planeStride);
    // The loops below run over the declared size, so a smaller decoded image would be read past
    // its end.
    if (plane == nullptr ||
        heif_image_get_width(image.get(), heif_channel_interleaved) !=
            static_cast<int>(info_.width) ||
        heif_image_get_height(image.get(), heif_channel_interleaved) !=
            static_cast<int>(info_.height)) {
      throw ToolError(quote(name_) + " is a corrupt " + container_ +
                      " image (its decoded size is not the size it declares).");
    }
    const uint32_t most = (1u << bits_) - 1;
    for (uint32_t y = 0; y < info_.height; ++y) {
      // libheif may pad its rows, so its own stride is used and not width times the pixel size.
      const uint8_t* in = plane + size_t{y} * static_cast<size_t>(planeStride);
      uint8_t* out = first + size_t{y} * stride;
      if (!deep) {
        std::memcpy(out, in, size_t{info_.width} * 4);
      } else {
        for (size_t i = 0; i < size_t{info_.width} * 4; ++i) {
          // Clamped because two bytes can hold more than the depth allows: at 10 bits, 1100 would
          // scale to 274 and wrap to 18 in the cast. Within range, 512 gives (512 * 255 + 511) /
          // 1023 = 128, and 1023 gives 255.
          const uint32_t v = std::min<uint32_t>(in[2 * i] | uint32_t{in[2 * i + 1]} << 8, most);
          // To the nearest 8-bit value.
          out[i] = static_cast<uint8_t>((v * 255 + most / 2) / most);
        }
      }
      // Makes the pixels opaque, whatever the decoder left in the fourth byte.
      if (!info_.hasAlpha) {
        for (uint32_t x = 0; x < info_.width; ++x) {
          out[4 * x + 3] = 255;
        }
      }
    }
  }

  // read() has already decoded and checked the whole image, so nothing is left to do.
  void finish() override {}

private:
  // Returns only on success. The order of the cases matters: a security limit arrives under the
  // same code as a failed allocation, so its subcode is tested first. The messages need name_ and
  // container_, which are set before the constructor's first call.
  void check(const heif_error& error) {
    if (error.code == heif_error_Ok) {
      return;
    }
    if (error.code == heif_error_Memory_allocation_error &&
        error.subcode == heif_suberror_Security_limit_exceeded) {
      // libheif's own limits on what a file may ask for: a file too large
      // or crafted, not a machine short of memory.
      std::string said = error.message != nullptr ? error.message : "";
      // Trailing white space would otherwise stand before the closing bracket of the message.
      while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back())) != 0) {
        said.pop_back();
      }
      throw ToolError(quote(name_) + (container_[0] == 'A' ? " is an " : " is a ") + container_ +
                      " file larger than this tool reads (" + said +
                      "); convert it to PNG or TIFF first.");
    }
    if (error.code == heif_error_Memory_allocation_error) {
      throw std::bad_alloc();
    }
    if (error.code == heif_error_Unsupported_feature ||
        error.code == heif_error_Unsupported_filetype) {
      throw ToolError(quote(name_) + " is a " + container_ + " file this tool cannot decode (" +
                      error.message + "); convert it to PNG or TIFF first.");
    }
    throw ToolError(quote(name_) + " is a corrupt " + container_ + " image (" + error.message +
                    ").");
  }

  void collectMetadata() {
    const heif_image_handle* handle = handle_.get();
    const heif_color_profile_type profile = heif_image_handle_get_color_profile_type(handle);
    // The other kind, nclx, gives the colours as code numbers and holds no ICC data, so icc then
    // stays empty.
    if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
      std::string icc(heif_image_handle_get_raw_color_profile_size(handle), '\0');
      if (!icc.empty() &&
          heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok) {
        metadata_.icc = std::move(icc);
      }
    }
    const int blocks = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
    std::vector<heif_item_id> ids(static_cast<size_t>(std::max(blocks, 0)));
    heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), blocks);
    for (const heif_item_id id : ids) {
      const std::string type = heif_image_handle_get_metadata_type(handle, id);
      const std::string content = heif_image_handle_get_metadata_content_type(handle, id);
      // The first block that yields bytes is kept. The test is on the result, so an item that
      // turned out empty or malformed leaves room for a later one.
      if (type == "Exif" && metadata_.exif.empty()) {
        metadata_.exif = exifFromItem(metadataBlock(handle, id));
      } else if (type == "mime" && content == "application/rdf+xml" && metadata_.xmp.empty()) {
        metadata_.xmp = metadataBlock(handle, id);
      }
    }
    // The image's own transforms are applied as it is decoded; an EXIF
    // orientation beside them describes the same turn, not another one.
    markShownUpright(metadata_);
  }

  std::string name_;
  std::string container_;
  // Declared before handle_, so the handle is released first and the context after it.
  Context context_;
  Handle handle_;
  int bits_ = 8;
};

// Called from libheif's C interface, which an exception must not pass through. A failed append is
// returned as an allocation error instead, which makes heif_context_write fail and check() throw
// bad_alloc.
extern "C" heif_error heifAppend(heif_context*, const void* data, size_t size, void* user) {
  try {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  } catch (const std::exception&) {
    return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
  }
  return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// Holds the whole picture until finish(). Rows come from top to bottom over any number of write()
// calls, and finish() follows the last one.
class HeifWriter final : public ImageWriter {
public:
  HeifWriter(uint32_t width, uint32_t height, const EncodeOptions& options, ByteSink sink,
             heif_compression_format compression)
      : sink_(std::move(sink)), width_(width), quality_(options.quality), alpha_(options.withAlpha),
        compression_(compression) {
    // Copied, since finish() uses it long after the options were passed in.
    if (options.metadata != nullptr) {
      metadata_ = *options.metadata;
    }
    const char* container = compression == heif_compression_AV1 ? "AVIF" : "HEIC";
    // Asked before the image is allocated and any row is taken, so a missing encoder is reported
    // at once and not after all the work.
    if (heif_have_encoder_for_format(compression) == 0) {
      throw ToolError(std::string("cannot write ") + container + ": this system's libheif has no " +
                      (compression == heif_compression_AV1 ? "AV1" : "HEVC") +
                      " encoder; write AVIF, JPEG or PNG instead.");
    }
    heif_image* image = nullptr;
    check(heif_image_create(static_cast<int>(width), static_cast<int>(height), heif_colorspace_RGB,
                            alpha_ ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                            &image));
    // Owned before the plane is added, so a failure there still releases the image.
    image_.reset(image);
    check(heif_image_add_plane(image, heif_channel_interleaved, static_cast<int>(width),
                               static_cast<int>(height), 8));
    int stride = 0;
    plane_ = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    stride_ = static_cast<size_t>(stride);
  }

  // The input has four bytes a pixel; without alpha only the first three are copied. row_ carries
  // on from the previous call, and the rows of all calls together must not exceed the image's
  // height.
  void write(const uint8_t* first, size_t stride, uint32_t count) override {
    const size_t channels = alpha_ ? 4 : 3;
    for (uint32_t y = 0; y < count; ++y, ++row_) {
      const uint8_t* in = first + size_t{y} * stride;
      uint8_t* out = plane_ + size_t{row_} * stride_;
      for (uint32_t x = 0; x < width_; ++x, in += 4, out += channels) {
        std::memcpy(out, in, channels);
      }
    }
  }

  // The steps depend on each other: the profile is set on the image before encoding, while EXIF
  // and XMP attach to the handle that encoding returns.
  void finish() override {
    const Context context(heif_context_alloc());
    if (!context) {
      throw std::bad_alloc();
    }
    heif_encoder* encoder = nullptr;
    check(heif_context_get_encoder_for_format(context.get(), compression_, &encoder));
    // Declared after the context, so the encoder is released before it.
    const Encoder held(encoder);
    check(heif_encoder_set_lossy_quality(encoder, quality_));
    // The alpha lossless where the encoder can: a clear pixel stays clear.
    // An encoder without the parameter keeps its own.
    heif_encoder_set_parameter(encoder, "lossless-alpha", "true");
    if (!metadata_.icc.empty()) {
      check(heif_image_set_raw_color_profile(image_.get(), "prof", metadata_.icc.data(),
                                             metadata_.icc.size()));
    }
    heif_encoding_options* options = heif_encoding_options_alloc();
    heif_image_handle* handle = nullptr;
    const heif_error encoded =
        heif_context_encode_image(context.get(), image_.get(), encoder, options, &handle);
    // As in reading, the options are freed and the handle is owned before check() can throw.
    heif_encoding_options_free(options);
    const Handle written(handle);
    check(encoded);
    if (!metadata_.exif.empty()) {
      check(heif_context_add_exif_metadata(context.get(), handle, metadata_.exif.data(),
                                           static_cast<int>(metadata_.exif.size())));
    }
    if (!metadata_.xmp.empty()) {
      check(heif_context_add_XMP_metadata(context.get(), handle, metadata_.xmp.data(),
                                          static_cast<int>(metadata_.xmp.size())));
    }
    std::string bytes;
    // The 1 is the version of the writer structure; `bytes` reaches heifAppend as its user
    // pointer.
    heif_writer writer{1, heifAppend};
    check(heif_context_write(context.get(), &writer, &bytes));
    // The sink is called once, with the complete file, so an encoding that fails has passed it
    // nothing.
    sink_(bytes.data(), bytes.size());
  }

private:
  // The caller's picture is at fault in none of these messages, so they name the container and not
  // a file; compression_ must be set before the first call.
  void check(const heif_error& error) const {
    if (error.code == heif_error_Ok) {
      return;
    }
    if (error.code == heif_error_Memory_allocation_error) {
      throw std::bad_alloc();
    }
    throw ToolError(std::string("cannot encode the ") +
                    (compression_ == heif_compression_AV1 ? "AVIF" : "HEIC") +
                    " image: " + error.message + ".");
  }

  ByteSink sink_;
  uint32_t width_; // the image is made with its height at once
  int quality_;
  bool alpha_;
  heif_compression_format compression_;
  Metadata metadata_;
  Image image_;
  // Points into image_, which owns the memory; stride_ is the plane's row length, padding
  // included.
  uint8_t* plane_ = nullptr;
  size_t stride_ = 0;
  uint32_t row_ = 0;
};

// The reduced size is ignored, as the row's reducedReads = false announces: the reader gives the
// full size.
std::unique_ptr<ImageReader> openHeif(std::string_view bytes, const std::string& name,
                                      uint64_t maxPixels, uint32_t /*reduce*/) {
  return std::make_unique<HeifReader>(bytes, name, maxPixels, false);
}

std::unique_ptr<ImageReader> openAvif(std::string_view bytes, const std::string& name,
                                      uint64_t maxPixels, uint32_t /*reduce*/) {
  return std::make_unique<HeifReader>(bytes, name, maxPixels, true);
}

std::unique_ptr<ImageWriter> createHeicWriter(uint32_t width, uint32_t height,
                                              const EncodeOptions& options, ByteSink sink) {
  return std::make_unique<HeifWriter>(width, height, options, std::move(sink),
                                      heif_compression_HEVC);
}

std::unique_ptr<ImageWriter> createAvifWriter(uint32_t width, uint32_t height,
                                              const EncodeOptions& options, ByteSink sink) {
  return std::make_unique<HeifWriter>(width, height, options, std::move(sink),
                                      heif_compression_AV1);
}

// The first is the one written, so extension() gives ".heic" and word() "heic", though messages
// name the format HEIF.
constexpr std::string_view kHeifExtensions[] = {".heic", ".heif"};
constexpr std::string_view kAvifExtensions[] = {".avif"};

// The colr box (the ICC profile) and the Exif and XMP items.
constexpr MetadataCarrier kHeifCarrier{
    .resolution = noResolution,
    .mostIcc = SIZE_MAX,
    .iccHolder = "a HEIF file",
    .mostExif = SIZE_MAX,
    .exifHolder = "a HEIF file",
    .fitColour = fitHeifColour,
    .fitBlocks = fitHeifBlocks,
    .placeExif = nullptr,
};

// SIZE_MAX sets no limit on the profile or the EXIF block. placeExif is null here; the writer adds
// EXIF through libheif in finish().
constexpr MetadataCarrier kAvifCarrier{
    .resolution = noResolution,
    .mostIcc = SIZE_MAX,
    .iccHolder = "an AVIF file",
    .mostExif = SIZE_MAX,
    .exifHolder = "an AVIF file",
    .fitColour = fitAvifColour,
    .fitBlocks = fitAvifBlocks,
    .placeExif = nullptr,
};

} // namespace

// The depth of 8 is that of the plane the writer makes, so a 10-bit input is not written back at
// 10 bits. openFile is null because the reader needs all the file's bytes in memory.
const ImageFormat kHeifFormat{
    .name = "HEIF",
    .extensions = kHeifExtensions,
    .reads = "HEIF",
    .readsHelp = "HEIF/HEIC (the primary image; 10 and 12 bits go to the nearest 8)",
    .detect = isHeif,
    .open = openHeif,
    .openFile = nullptr,
    .createWriter = createHeicWriter,
    .alpha = true,
    .gray = false,
    .depth = 8,
    .reducedReads = false,
    .qualityOptions = false,
    .quality = true,
    .lossless = false,
    .holdWholeUpTo = 0,
    .carrier = &kHeifCarrier,
    .writesHelp = " (--quality)",
};

// Differs from the HEIF row in its names, brands, carrier and compression; the reader and writer
// classes are the same.
const ImageFormat kAvifFormat{
    .name = "AVIF",
    .extensions = kAvifExtensions,
    .reads = "AVIF",
    .readsHelp = "AVIF (the primary image; 10 and 12 bits go to the nearest 8)",
    .detect = isAvif,
    .open = openAvif,
    .openFile = nullptr,
    .createWriter = createAvifWriter,
    .alpha = true,
    .gray = false,
    .depth = 8,
    .reducedReads = false,
    .qualityOptions = false,
    .quality = true,
    .lossless = false,
    .holdWholeUpTo = 0,
    .carrier = &kAvifCarrier,
    .writesHelp = " (--quality)",
};

// HEIF comes before AVIF in the table, and so in the lists made from it.
KELTO_FORMAT_ROWS(heif, &kHeifFormat, &kAvifFormat)

} // namespace kelto
