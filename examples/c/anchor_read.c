#include <stdio.h>

#include <machprint/anchor.h>

/* Reads this machine's TPM anchor (or the simulator named by argv[1],
 * "tcp:HOST:PORT") and prints the status, and the anchor digest when there
 * is one. Exit 0: an anchor was read; 1: none (the status says why). */
int main(int argc, char** argv) {
  struct machprint_anchor_options options = {0}; /* /dev/tpmrm0, 15 s, read only */
  struct machprint_anchor_info info;
  enum machprint_anchor_status status;
  size_t i;
  if (argc > 1) options.tpm = argv[1];
  status = machprint_anchor_read(&options, &info);
  printf("%s", machprint_anchor_status_name(status));
  if (status == MACHPRINT_ANCHOR_OK) {
    /* info.ek_public_der, info.ek_public_sha256, info.anchor, info.ak_name, info.certificate */
    printf(" ");
    for (i = 0; i < sizeof info.anchor; ++i) printf("%02x", info.anchor[i]);
  }
  printf("\n");
  return status == MACHPRINT_ANCHOR_OK ? 0 : 1;
}
