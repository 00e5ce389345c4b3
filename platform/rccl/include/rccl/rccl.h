/* Stand-in for the collective library's NCCL interface: only the calls the
 * device-communicator registry and its test program make. Communicators have one
 * rank and live on the HIP device that is current when they are created.
 * Every call is thread-safe and returns a status; nothing throws. Tests steer the
 * stand-in through <sim/rccl_control.h> (target tessel::rccl_control). */
#ifndef TESSEL_PLATFORM_RCCL_RCCL_H_
#define TESSEL_PLATFORM_RCCL_RCCL_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  ncclSuccess = 0,
  ncclUnhandledCudaError = 1,
  ncclSystemError = 2,
  ncclInternalError = 3,
  ncclInvalidArgument = 4,
  ncclInvalidUsage = 5,
} ncclResult_t;

#define NCCL_UNIQUE_ID_BYTES 128
typedef struct {
  char internal[NCCL_UNIQUE_ID_BYTES];
} ncclUniqueId;

struct ncclComm;
typedef struct ncclComm* ncclComm_t;

/* A device-side view of a communicator, handed around by value. */
typedef struct ncclDevComm {
  int rank;
  int nRanks;
  uint64_t reserved[6];
} ncclDevComm;

/* The communicator's properties record (152 bytes). The caller sets `size` to the
 * record's size and `magic` to 0x5aa7cafebeef and zeroes the rest; a record that does
 * not carry both is refused. */
typedef struct ncclCommProperties {
  uint64_t size;
  uint64_t magic;
  uint8_t reserved0[16];
  uint8_t captureSetupSupported; /* nonzero when the property holds */
  uint8_t reserved1[119];
} ncclCommProperties_t;

/* Fills `id` with a fresh id for ncclCommInitRank. */
ncclResult_t ncclGetUniqueId(ncclUniqueId* id);
/* Creates a communicator of `nranks` ranks; only nranks 1 with rank 0 is supported.
 * On failure `*comm` is left unchanged. */
ncclResult_t ncclCommInitRank(ncclComm_t* comm, int nranks, ncclUniqueId id, int rank);
/* Destroys a live communicator; a null or already destroyed one is refused. */
ncclResult_t ncclCommDestroy(ncclComm_t comm);
/* Writes the communicator's property flag into a well-formed record. */
ncclResult_t ncclCommQueryProperties(ncclComm_t comm, ncclCommProperties_t* props);
/* Writes the library's version code. */
ncclResult_t ncclGetVersion(int* version);

#ifdef __cplusplus
}
#endif

#endif /* TESSEL_PLATFORM_RCCL_RCCL_H_ */
