/*
 * Gathers the rows of the format files into one list and answers lookups from it by extension,
 * word, leading bytes or output path. Lookups walk the list from the front and stop at the first
 * match, so the order of formats.inc settles ties. Words and paths are both reduced to an
 * extension first, and formatToWrite turns a failed path lookup into a UsageError that lists the
 * choices through listFormats.
 */
#include <algorithm>
#include <vector>

#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

namespace kelto {

// Each format file's rows, in the order of the kelto_format() lines
// (formats.inc is written by tool/CMakeLists.txt).
#define KELTO_FORMAT(id) std::span<const ImageFormat* const> keltoFormatRows_##id();
#include "formats.inc"
#undef KELTO_FORMAT

namespace {

// Only pointers are copied, so the rows must outlive the list.
std::vector<const ImageFormat*> collectRows() {
  std::vector<const ImageFormat*> rows;
#define KELTO_FORMAT(id)                                                                           \
  for (const ImageFormat* row : keltoFormatRows_##id()) {                                          \
    rows.push_back(row);                                                                           \
  }
#include "formats.inc"
#undef KELTO_FORMAT
  return rows;
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return result;
}

} // namespace

// The list is built on the first call and never changed afterwards, which keeps the returned spans
// valid.
std::span<const ImageFormat* const> imageFormats() {
  static const std::vector<const ImageFormat*> rows = collectRows();
  return rows;
}

const ImageFormat* formatForExtension(std::string_view extension) {
  // Only the wanted text is lowered, so a row must spell its extensions in lower case, dot
  // included, to be found.
  const std::string wanted = lower(extension);
  for (const ImageFormat* format : imageFormats()) {
    if (std::find(format->extensions.begin(), format->extensions.end(), wanted) !=
        format->extensions.end()) {
      return format;
    }
  }
  return nullptr;
}

const ImageFormat& formatNamed(std::string_view word) {
  // The dot is optional: "tiff" and ".tiff" both look up ".tiff".
  std::string extension = word.starts_with('.') ? "" : ".";
  extension.append(word);
  const ImageFormat* format = formatForExtension(extension);
  if (format == nullptr) {
    throw std::logic_error("no image format is named " + std::string(word));
  }
  return *format;
}

const ImageFormat* detectFormat(std::string_view first) {
  for (const ImageFormat* format : imageFormats()) {
    if (format->detect(first)) {
      return format;
    }
  }
  return nullptr;
}

// The length is dropped here, so a row's name must end in a null byte, as a string literal does.
const char* formatName(const ImageFormat& format) { return format.name.data(); }

const char* formatExtension(const ImageFormat& format) { return format.extension().data(); }

const ImageFormat* formatForPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  // Cutting the directories off first keeps a dot in "shots.tif/out" from counting as an
  // extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".tiff" alone has no extension, while "a.b.tiff" gives
  // ".tiff".
  if (dot == std::string_view::npos || dot == 0) {
    return nullptr;
  }
  const ImageFormat* format = formatForExtension(name.substr(dot));
  return format != nullptr && format->writable() ? format : nullptr;
}

const ImageFormat& formatToWrite(const std::string& path, const std::string* batchInput) {
  if (const ImageFormat* format = formatForPath(path)) {
    return *format;
  }
  // A batch input changes only the message; both cases throw.
  if (batchInput != nullptr) {
    throw UsageError("cannot tell the format to write for " + quote(*batchInput) +
                     ": its name ends in none of " + listFormats(Listing::Extensions, " and ") +
                     "; leave it out if it is not a picture, or give --format to write the "
                     "whole batch in one.");
  }
  throw UsageError("cannot tell the format to write from the name " + quote(path) + "; end it in " +
                   listFormats(Listing::Extensions, " or ") + ".");
}

std::string listFormats(Listing listing, std::string_view last, bool (*keep)(const ImageFormat&)) {
  std::vector<std::string> items;
  for (const ImageFormat* format : imageFormats()) {
    // The two reading lists keep formats that cannot be written; the others drop them.
    if ((keep != nullptr && !keep(*format)) ||
        (listing != Listing::Reads && listing != Listing::ReadsHelp && !format->writable())) {
      continue;
    }
    switch (listing) {
    case Listing::Names:
      items.emplace_back(format->name);
      break;
    case Listing::Words:
      items.emplace_back(format->word());
      break;
    case Listing::Extensions:
      items.insert(items.end(), format->extensions.begin(), format->extensions.end());
      break;
    case Listing::Extension:
      items.emplace_back(format->extension());
      break;
    case Listing::Reads:
      items.emplace_back(format->reads);
      break;
    case Listing::ReadsHelp:
      items.emplace_back(format->readsHelp);
      break;
    }
  }
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    // With `last` as " or ", three items give "a, b or c", two give "a or b", and none gives empty
    // text.
    text += i == 0 ? "" : i + 1 == items.size() ? last : ", ";
    text += items[i];
  }
  return text;
}

} // namespace kelto
