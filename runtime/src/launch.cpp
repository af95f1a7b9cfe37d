// Launching a kernel: every check first, with nothing written on refusal,
// then the image cut into row spans and run on the thread pool.
#include <algorithm>
#include <cstring>
#include <limits>

#include "allocation.h"
#include "errors.h"
#include "module_impl.h"
#include "pixel_formats.h"
#include "thread_pool.h"
#include "tone/pipeline.h"

namespace kx {

namespace {

// The one signature this runtime launches: reads input, writes output,
// receives x and y, kernel form.
constexpr uint32_t kLaunchable =
    kReadsInput | kWritesOutput | kReceivesX | kReceivesY | kKernelForm;

// A span aims at no fewer pixels than this per chunk, so the counter and
// the calls stay cheap next to the pixels.
constexpr uint64_t kMinChunkPixels = 4096;
// Chunks per thread, so threads that finish early pick up more: with 16 the
// threads of a launch end within about a sixteenth of their share of each
// other (a 1280x720 preview on 15 threads: chunks of 3 rows, some 6 us).
constexpr uint64_t kChunksPerThread = 16;

// The first of n columns (or rows) whose map coordinate lies outside a map
// dimension of size limit, or n if none does. It computes the module's own
// product; trunc(p) < limit exactly when p < limit for p >= 0, a negative or
// NaN product samples index 0, and products of 2^32 or more are outside.
// The compare is in double, where both sides are exact. Products never fall
// as i rises for a multiplier of 0 or more (and any other multiplier gives
// products of 0 or less, or NaN: all inside), so the coordinates inside form
// a prefix and a binary search finds its end.
uint32_t firstOutside(uint32_t n, float mult, uint32_t limit) {
  const double bound = limit;
  uint32_t low = 0;
  uint32_t high = n; // the answer lies in [low, high]
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (static_cast<double>(tone::mapProduct(middle, mult)) >= bound) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

// Pixels of a span converted at a time: a piece's RGBA stays in the cache
// (4 KiB on the thread's stack).
constexpr uint32_t kPiecePixels = 1024;

struct LaunchJob {
  ExpandEntry entry;
  const uint8_t* in;
  size_t inStride;
  PixelFormat inFormat;
  uint8_t* out;
  size_t outStride;
  PixelFormat outFormat;
  uint32_t width;
  uint32_t firstRow;
  uint32_t spanWidth;
  uint64_t spansPerRow;
  uint64_t spans;
  uint64_t chunkSpans;
};

// A span of pixels of other formats: each piece widened to RGBA, run by the
// kernel in place there, and narrowed into the output. The kernel sees the
// bytes of the widened image, so it computes what it computes there.
void runConverted(const LaunchJob& job, ExpandParams& params, uint32_t y, uint32_t xStart,
                  uint32_t xEnd) noexcept {
  alignas(16) uint8_t piece[size_t{kPiecePixels} * 4];
  const size_t inBytes = static_cast<uint32_t>(job.inFormat);
  const size_t outBytes = static_cast<uint32_t>(job.outFormat);
  for (uint32_t x = xStart; x < xEnd; x += kPiecePixels) {
    const uint32_t count = std::min(kPiecePixels, xEnd - x);
    const uint8_t* in = job.in + y * job.inStride + inBytes * x;
    uint8_t* out = job.out + y * job.outStride + outBytes * x;
    if (job.inFormat == PixelFormat::RGBA) {
      params.in = in;
    } else {
      detail::widenToRGBA(in, job.inFormat, piece, count);
      params.in = piece;
    }
    params.out = job.outFormat == PixelFormat::RGBA ? out : piece;
    job.entry(&params, x, x + count);
    if (job.outFormat != PixelFormat::RGBA) {
      detail::narrowFromRGBA(piece, job.outFormat, out, count);
    }
  }
}

void runChunk(void* context, uint64_t chunk) noexcept {
  const LaunchJob& job = *static_cast<const LaunchJob*>(context);
  const uint64_t first = chunk * job.chunkSpans;
  const uint64_t last = std::min(first + job.chunkSpans, job.spans);
  const bool rgba = job.inFormat == PixelFormat::RGBA && job.outFormat == PixelFormat::RGBA;
  for (uint64_t span = first; span < last; ++span) {
    const auto y = static_cast<uint32_t>(span / job.spansPerRow);
    const auto xStart = static_cast<uint32_t>(span % job.spansPerRow * job.spanWidth);
    const uint32_t xEnd = xStart + std::min(job.spanWidth, job.width - xStart);
    ExpandParams params{};
    params.y = job.firstRow + y;
    if (!rgba) {
      runConverted(job, params, y, xStart, xEnd);
      continue;
    }
    params.in = job.in + y * job.inStride + size_t{4} * xStart;
    params.out = job.out + y * job.outStride + size_t{4} * xStart;
    job.entry(&params, xStart, xEnd);
  }
}

// The bytes an allocation's pixels or elements span, from the first of row
// 0 to the last of the last row.
struct ByteRange {
  uintptr_t begin, end;
  bool overlaps(const ByteRange& other) const { return begin < other.end && other.begin < end; }
};

ByteRange bytesOf(const detail::Allocation& alloc) {
  const auto begin = reinterpret_cast<uintptr_t>(alloc.record.base);
  return {begin,
          begin + alloc.record.stride * (alloc.height - 1) + alloc.elementSize * alloc.width};
}

// What a launch runs over: the input and output pixels (Image's RGBA or the
// caller's in any format), checked as each kind needs.
struct Buffers {
  const uint8_t* in;
  size_t inStride;
  PixelFormat inFormat;
  uint8_t* out;
  size_t outStride;
  PixelFormat outFormat;
  uint32_t width, height;
  ByteRange input, output;
};

// Clears the launch flag however the launch ends, and tells a destructor
// waiting for it. Nothing of the module is touched after the mutex is left.
struct LaunchFlag {
  Module::Impl& module;
  ~LaunchFlag() {
    std::lock_guard lock(module.mutex);
    module.launching.store(false, std::memory_order_release);
    module.idle.notify_all();
  }
};

// The launch of either kind: the module's checks, then describe(what)
// checks and gives the buffers, then the checks of the buffers against the
// maps and the multipliers, then the run.
template <class Describe>
void launchOn(Module::Impl* impl, std::string_view kernelName, const Describe& describe,
              const LaunchOptions& options) {
  if (impl == nullptr) {
    throw Error(ErrorCode::Destroyed, "this module was moved from; use the module it moved to");
  }
  Module::Impl& m = *impl;
  std::unique_lock lock(m.mutex);
  const std::string what = "cannot launch " + std::string(kernelName);
  if (m.library == nullptr) {
    throw Error(ErrorCode::Destroyed,
                what + ": module " + m.path + " has been destroyed; load it again to use it");
  }

  const long slot = m.kernelSlot(kernelName);
  if (slot < 0) {
    std::string names;
    for (const KernelInfo& kernel : m.info.kernels) {
      if (kernel.hasEntry) {
        names += (names.empty() ? "" : ", ") + kernel.name;
      }
    }
    throw Error(ErrorCode::InvalidArgument, what + ": module " + m.path + " has no kernel named " +
                                                detail::quoted(kernelName) + "; its kernels are " +
                                                (names.empty() ? "none" : names));
  }
  const KernelInfo& kernel = m.info.kernels[static_cast<size_t>(slot)];
  const ExpandEntry entry = m.kernels[static_cast<size_t>(slot)];
  if (!kernel.hasEntry || entry == nullptr) {
    throw Error(ErrorCode::Unsupported,
                what + ": it is a placeholder without an entry (signature 0); launch a kernel "
                       "of signature 59 (reads input, writes output, receives x and y, kernel "
                       "form)");
  }
  if (kernel.signature != kLaunchable) {
    throw Error(ErrorCode::Unsupported,
                what + ": its signature is " + std::to_string(kernel.signature) +
                    ", and this runtime launches only kernels of signature 59 (reads input, "
                    "writes output, receives x and y, kernel form)");
  }

  std::vector<const detail::Allocation*> maps;
  for (const uint32_t objectSlot : m.info.objectSlots) {
    const kx_allocation handle = *static_cast<const kx_allocation*>(m.globals[objectSlot]);
    if (handle == nullptr) {
      throw Error(ErrorCode::NotBound, what + ": global " + m.info.globals[objectSlot].name +
                                           " is not bound; bind a map to it first");
    }
    maps.push_back(detail::fromHandle(handle));
  }

  const Buffers buffers = describe(what);
  const uint32_t width = buffers.width;
  const uint32_t height = buffers.height;
  const ByteRange& output = buffers.output;
  for (size_t i = 0; i < maps.size(); ++i) {
    if (output.overlaps(bytesOf(*maps[i]))) {
      throw Error(ErrorCode::InvalidArgument,
                  what + ": the output image overlaps map " +
                      m.info.globals[m.info.objectSlots[i]].name +
                      "; the kernel would read levels it has overwritten");
    }
  }
  if (options.firstRow > std::numeric_limits<uint32_t>::max() - height) {
    throw Error(ErrorCode::InvalidArgument,
                what + ": a band of " + std::to_string(height) + " rows from row " +
                    std::to_string(options.firstRow) +
                    " ends past row 4294967295, the last a kernel can number");
  }
  // The rows' numbers in the picture end before this one.
  const uint32_t lastRow = options.firstRow + height;
  if (width > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    throw Error(ErrorCode::InvalidArgument,
                what + ": the image is " + std::to_string(width) +
                    " pixels wide, and kernel columns are compared as signed 32-bit numbers; "
                    "split it into narrower images");
  }

  // The coordinate rule belongs to the module family whose kernels sample
  // every object-slot map at (x * xMult, y * yMult), truncated: it applies to
  // modules with float globals named xMult and yMult and object slots.
  // Other modules get no coordinate check.
  const long xSlot = m.globalSlot("xMult");
  const long ySlot = m.globalSlot("yMult");
  if (xSlot >= 0 && ySlot >= 0 && !m.info.globals[static_cast<size_t>(xSlot)].isObject &&
      !m.info.globals[static_cast<size_t>(ySlot)].isObject && !maps.empty()) {
    float xMult = 0.0f;
    float yMult = 0.0f;
    std::memcpy(&xMult, m.globals[static_cast<size_t>(xSlot)], sizeof xMult);
    std::memcpy(&yMult, m.globals[static_cast<size_t>(ySlot)], sizeof yMult);
    for (size_t i = 0; i < maps.size(); ++i) {
      const detail::Allocation& map = *maps[i];
      const std::string& mapName = m.info.globals[m.info.objectSlots[i]].name;
      const auto refuse = [&](const char* axis, uint32_t at, float mult, const char* multName,
                              const char* extent) {
        throw Error(
            ErrorCode::OutOfBounds,
            what + ": " + axis + " " + std::to_string(at) + " of the " +
                detail::sizeText(width, height) +
                (options.firstRow == 0 ? std::string(" image")
                                       : " band from row " + std::to_string(options.firstRow)) +
                " scales to map " + axis + " " + detail::floatText(tone::mapProduct(at, mult)) +
                " (" + std::to_string(at) + " * " + multName + " " + detail::floatText(mult) +
                "), outside map " + mapName + " of " + detail::sizeText(map.width, map.height) +
                "; lower " + multName + " or bind a map with more " + extent);
      };
      const uint32_t column = firstOutside(width, xMult, map.width);
      if (column != width) {
        refuse("column", column, xMult, "xMult", "columns");
      }
      const uint32_t row = firstOutside(lastRow, yMult, map.height);
      if (row != lastRow) {
        refuse("row", row, yMult, "yMult", "rows");
      }
    }
  }

  if (m.launching.load(std::memory_order_acquire)) {
    throw Error(ErrorCode::Busy,
                what + ": a launch is running on module " + m.path + "; wait until it returns");
  }
  m.launching.store(true, std::memory_order_release);
  const LaunchFlag flag{m};
  lock.unlock();

  ThreadPool& pool = options.pool != nullptr ? *options.pool : ThreadPool::shared();
  const uint32_t spanWidth =
      options.maxSpanWidth == 0 ? width : std::min(options.maxSpanWidth, width);
  LaunchJob job{};
  job.entry = entry;
  job.in = buffers.in;
  job.inStride = buffers.inStride;
  job.inFormat = buffers.inFormat;
  job.out = buffers.out;
  job.outStride = buffers.outStride;
  job.outFormat = buffers.outFormat;
  job.width = width;
  job.firstRow = options.firstRow;
  job.spanWidth = spanWidth;
  job.spansPerRow = (uint64_t{width} + spanWidth - 1) / spanWidth;
  job.spans = job.spansPerRow * height;
  const uint64_t threads = pool.size();
  const uint64_t forBalance =
      threads <= 1 ? job.spans
                   : (job.spans + threads * kChunksPerThread - 1) / (threads * kChunksPerThread);
  const uint64_t forOverhead = (kMinChunkPixels + spanWidth - 1) / spanWidth;
  job.chunkSpans = std::min(job.spans, std::max(forBalance, forOverhead));
  const uint64_t chunks = (job.spans + job.chunkSpans - 1) / job.chunkSpans;
  detail::PoolAccess::of(pool).run(chunks, &runChunk, &job);
}

} // namespace

void Module::launch(std::string_view kernelName, const Image& in, Image& out,
                    const LaunchOptions& options) {
  launchOn(
      impl_.get(), kernelName,
      [&](const std::string& what) {
        if (!in || !out) {
          throw Error(ErrorCode::InvalidArgument,
                      what + ": the " + (!in ? "input" : "output") +
                          " image is empty; create it with Image::create before launching");
        }
        const uint32_t width = in.width();
        const uint32_t height = in.height();
        if (out.width() != width || out.height() != height) {
          throw Error(ErrorCode::SizeMismatch, what + ": the input image is " +
                                                   detail::sizeText(width, height) +
                                                   " but the output image is " +
                                                   detail::sizeText(out.width(), out.height()) +
                                                   "; they must be the same size");
        }
        // Wrapped memory may be shared: the output may be the input itself (the
        // kernels run in place), but no other overlap, since threads would read
        // pixels that others have written, and it must not cover a map.
        const ByteRange input = bytesOf(*in.alloc_);
        const ByteRange output = bytesOf(*out.alloc_);
        if (output.overlaps(input) && (in.bytes() != out.bytes() || in.stride() != out.stride())) {
          throw Error(ErrorCode::InvalidArgument,
                      what + ": the output image overlaps the input image without being the same "
                             "pixels; use the same memory and stride for both (in place) or memory "
                             "that does not overlap");
        }
        return Buffers{in.row(0),         in.stride(), PixelFormat::RGBA, out.row(0), out.stride(),
                       PixelFormat::RGBA, in.width(),  in.height(),       input,      output};
      },
      options);
}

void Module::launch(std::string_view kernelName, const Pixels& in, const Pixels& out,
                    const LaunchOptions& options) {
  launchOn(
      impl_.get(), kernelName,
      [&](const std::string& what) {
        const size_t inStride = detail::checkedPixelStride(in, what + ": the input");
        const size_t outStride = detail::checkedPixelStride(out, what + ": the output");
        if (out.width != in.width || out.height != in.height) {
          throw Error(ErrorCode::SizeMismatch,
                      what + ": the input pixels are " + detail::sizeText(in.width, in.height) +
                          " but the output pixels are " + detail::sizeText(out.width, out.height) +
                          "; they must be the same size");
        }
        const auto rangeOf = [](const Pixels& p, size_t stride) {
          const auto begin = reinterpret_cast<uintptr_t>(p.data);
          return ByteRange{begin, begin + stride * (p.height - 1) +
                                      size_t{p.width} * static_cast<uint32_t>(p.format)};
        };
        const ByteRange input = rangeOf(in, inStride);
        const ByteRange output = rangeOf(out, outStride);
        if (output.overlaps(input) &&
            (in.data != out.data || inStride != outStride || in.format != out.format)) {
          throw Error(ErrorCode::InvalidArgument,
                      what + ": the output pixels overlap the input pixels without being the same "
                             "pixels; use the same memory, stride and format for both (in place) "
                             "or memory that does not overlap");
        }
        return Buffers{in.data,    inStride, in.format, out.data, outStride,
                       out.format, in.width, in.height, input,    output};
      },
      options);
}

} // namespace kx
