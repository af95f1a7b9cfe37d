/* libKeltoFiles: `kelto apply` on files handed over one at a time, for
 * engines whose long-lived workers each keep one open session (the Python
 * package's distributed batches use it through ctypes). A session loads the
 * module once; each call writes exactly the bytes `kelto apply` with the
 * same options writes, and an output is whole or absent.
 *
 * Calls return 0 on success and 1 on failure; keltoFilesLastError() then
 * gives the reason as one sentence, for the calling thread, until its next
 * call. */
#ifndef KELTO_TOOL_FILES_API_H
#define KELTO_TOOL_FILES_API_H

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

/* The last failure's message on this thread ("" when none). */
KELTO_FILES_API const char* keltoFilesLastError(void);

#ifdef __cplusplus
}
#endif

#endif
