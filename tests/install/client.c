/* A program from outside the project: it knows kvxdisc only through the installed header and
 * library. It reads the disc of the simulated drive at ASPI 0:0 into the image named by argv[1]
 * and prints the counts. */
#include <kvxdisc/kvxdisc.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s IMAGE.iso\n", argv[0]);
    return 2;
  }
  uint32_t total = 0, done = 0, abortFlag = 0;
  const uint32_t result = ReadCDImage(0, 0, 0, ' ', argv[1], "wnaspi32.dll", KVX_FORMAT_ISO, 100, &total, &done,
                                      0, &abortFlag, 1);
  printf("result %u, %u of %u sectors\n", result, done, total);
  return result == 1 && total != 0 && done == total ? 0 : 1;
}
