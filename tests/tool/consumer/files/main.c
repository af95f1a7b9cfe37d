/* An application of the installed files library (kelto/files.h), built with
 * find_package(kelto) and with pkg-config kelto-files: reads a photograph,
 * writes it as PNG with its metadata, applies the default look to it as
 * `kelto apply` does, and prints the picture's size, channels and ICC size. */
#include <kelto/files.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: files IN.jpg WORK_DIR\n");
    return 2;
  }
  char copy[4096], applied[4096];
  snprintf(copy, sizeof copy, "%s/copy.png", argv[2]);
  snprintf(applied, sizeof applied, "%s/applied.jpg", argv[2]);
  kelto_picture* picture = NULL;
  if (keltoFilesRead(argv[1], &picture) != 0) {
    fprintf(stderr, "%s\n", keltoFilesLastError());
    return 1;
  }
  kelto_files_metadata metadata = {0};
  metadata.icc = keltoPictureIcc(picture, &metadata.iccSize);
  metadata.exif = keltoPictureExif(picture, &metadata.exifSize);
  metadata.xmp = keltoPictureXmp(picture, &metadata.xmpSize);
  const int written =
      keltoFilesWrite(copy, keltoPicturePixels(picture), keltoPictureWidth(picture),
                      keltoPictureHeight(picture), 0, keltoPictureChannels(picture), &metadata, 0);
  printf("%u %u %u %zu\n", keltoPictureWidth(picture), keltoPictureHeight(picture),
         keltoPictureChannels(picture), metadata.iccSize);
  keltoPictureFree(picture);
  const char* words[] = {copy, applied};
  if (written != 0 || keltoFilesApplyFile(2, words) != 0) {
    fprintf(stderr, "%s\n", keltoFilesLastError());
    return 1;
  }
  return 0;
}
