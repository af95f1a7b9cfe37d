/* libKeltoFiles: the kelto tool's file pipeline for programs: photographs
 * read and written whole with the metadata a program keeps (keltoFilesRead,
 * keltoFilesWrite), `kelto apply` on one file (keltoFilesApplyFile), and
 * sessions of `kelto apply` on files handed over one at a time, for engines
 * whose long-lived workers each keep one open session (the Python package's
 * distributed batches use it through ctypes). A session loads the module
 * once; each call writes exactly the bytes `kelto apply` with the same
 * options writes, and an output is whole or absent.
 *
 * Installed with the runtime in its private folder (<libdir>/kelto/lib);
 * find_package(kelto) gives kelto::KeltoFiles and pkg-config kelto-files.
 *
 * Calls return 0 on success and 1 on failure; keltoFilesLastError() then
 * gives the reason as one sentence, for the calling thread, until its next
 * call. */
#ifndef KELTO_FILES_H
#define KELTO_FILES_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KELTO_FILES_API __attribute__((visibility("default")))
#else
#define KELTO_FILES_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelto_files kelto_files;
typedef struct kelto_files_plan kelto_files_plan;

/* Reads the words of a `kelto apply` batch (options, inputs and --out-dir
 * DIR, without the command name) as the tool reads them, and gives its
 * files: each input, the output the tool would write it to, and which word
 * named it. *plan is set on success and left null on failure. */
KELTO_FILES_API int keltoFilesPlan(int argc, const char* const* argv, kelto_files_plan** plan);
KELTO_FILES_API unsigned long keltoFilesPlanCount(const kelto_files_plan* plan);
KELTO_FILES_API const char* keltoFilesPlanInput(const kelto_files_plan* plan, unsigned long i);
KELTO_FILES_API const char* keltoFilesPlanOutput(const kelto_files_plan* plan, unsigned long i);
KELTO_FILES_API unsigned long keltoFilesPlanWord(const kelto_files_plan* plan, unsigned long i);
/* What decides the plan's output bytes, resolved, as text: the tool's and
 * the map method's versions, the look's values, the encoding, the output
 * folder and the level maps and module as absolute paths with their size
 * and modification time. Every spelling of one batch (the options in any
 * order, ./out or out, a preset or its values) gives the same text, and a
 * change that can change a byte gives another, so a digest of it tells
 * whether recorded work belongs to this batch. Owned by the plan. */
KELTO_FILES_API const char* keltoFilesPlanOptions(const kelto_files_plan* plan);
KELTO_FILES_API void keltoFilesPlanFree(kelto_files_plan* plan);

/* Opens a session with the options of a `kelto apply` batch: the words of
 * keltoFilesPlan without the inputs (--out-dir DIR included). *session is set
 * on success and left null on failure. */
KELTO_FILES_API int keltoFilesOpen(int argc, const char* const* argv, kelto_files** session);

/* Applies the effect to one file. Several threads may call at once, and
 * their files are worked on at once, as a batch's are (the kernel runs on
 * the session's --threads, one file's launch at a time). */
KELTO_FILES_API int keltoFilesApply(kelto_files* session, const char* input, const char* output);

/* Ends a session; accepts null. */
KELTO_FILES_API void keltoFilesClose(kelto_files* session);

/* `kelto apply WORDS` (options, then IN and OUT; or a batch with --out-dir),
 * as the tool runs it: the same formats, metadata, orientation and bytes.
 * Its warnings, one a line, are keltoFilesLastWarnings() afterwards. */
KELTO_FILES_API int keltoFilesApplyFile(int argc, const char* const* argv);

/* The warnings of this thread's last keltoFilesApplyFile ("" when none). */
KELTO_FILES_API const char* keltoFilesLastWarnings(void);

/* A photograph read whole: any format the tool reads, turned upright by its
 * EXIF orientation, 1 (gray), 3 (RGB) or 4 (RGBA; also gray with alpha)
 * bytes a pixel as the file stores it, rows packed, and its ICC profile,
 * EXIF block (from its TIFF header on; its orientation rewritten to 1 when
 * the pixels were turned) and XMP packet. Orientation is the file's own, 1
 * to 8. A missing item has size 0. */
typedef struct kelto_picture kelto_picture;
KELTO_FILES_API int keltoFilesRead(const char* path, kelto_picture** picture);
KELTO_FILES_API uint32_t keltoPictureWidth(const kelto_picture* picture);
KELTO_FILES_API uint32_t keltoPictureHeight(const kelto_picture* picture);
KELTO_FILES_API uint32_t keltoPictureChannels(const kelto_picture* picture);
KELTO_FILES_API const uint8_t* keltoPicturePixels(const kelto_picture* picture);
KELTO_FILES_API const char* keltoPictureIcc(const kelto_picture* picture, size_t* size);
KELTO_FILES_API const char* keltoPictureExif(const kelto_picture* picture, size_t* size);
KELTO_FILES_API const char* keltoPictureXmp(const kelto_picture* picture, size_t* size);
KELTO_FILES_API int keltoPictureOrientation(const kelto_picture* picture);
KELTO_FILES_API void keltoPictureFree(kelto_picture* picture);

/* What keltoFilesWrite writes beside the pixels (each may be NULL with size
 * 0): the ICC profile, the EXIF block and the XMP packet, as the tool writes
 * a photograph's, byte for byte; what the format cannot hold (PAM and PPM
 * hold none) is told in keltoFilesLastWarnings(). */
typedef struct kelto_files_metadata {
  const char* icc;
  size_t iccSize;
  const char* exif;
  size_t exifSize;
  const char* xmp;
  size_t xmpSize;
} kelto_files_metadata;

/* Writes width x height pixels of `channels` bytes (1 gray, 3 RGB, 4 RGBA),
 * rows strideBytes apart (0: packed), into `path` in the format its
 * extension names (.png, .jpg or .jpeg, .pam, .ppm) as the tool writes it:
 * whole or not at all (a temporary file renamed), gray as gray PNG or JPEG,
 * alpha kept where the format holds it. quality: JPEG quality 1 to 100, 0
 * for the tool's 92 (4:2:0). metadata may be NULL. */
KELTO_FILES_API int keltoFilesWrite(const char* path, const uint8_t* pixels, uint32_t width,
                                    uint32_t height, size_t strideBytes, uint32_t channels,
                                    const kelto_files_metadata* metadata, int quality);

/* The last failure's message on this thread ("" when none). */
KELTO_FILES_API const char* keltoFilesLastError(void);

#ifdef __cplusplus
}
#endif

#endif
