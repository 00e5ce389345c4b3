// The HIP runtime calls this project makes, answered by a simulator of a GPU machine.
//
// The profiler library, the framework's HIP helpers and the device-communicator registry
// include this header by the runtime's own path and link `tessel::hip`. The simulated
// machine has SIM_GPU_COUNT GPUs (none when unset or 0); tests reshape it through
// <sim/hip_control.h>. Every call is thread-safe; the current device and the pending error
// belong to the calling thread. No call throws: each answers with a status, hipSuccess (0)
// on success, and a failing call also becomes the calling thread's pending error.
#pragma once

#include <cstddef>

extern "C" {

typedef enum hipError_t {
  hipSuccess = 0,
  hipErrorInvalidValue = 1,
  hipErrorOutOfMemory = 2,
  hipErrorNotInitialized = 3,
  hipErrorNoDevice = 100,
  hipErrorInvalidDevice = 101,
  hipErrorUnknown = 999,
} hipError_t;

typedef struct ihipStream_t* hipStream_t;

// A stream that does not wait for the device's default stream.
#define hipStreamNonBlocking 0x01

typedef struct hipDeviceProp_t {
  char name[256];
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  int maxThreadsPerBlock;
  int major;
  int minor;
  int multiProcessorCount;
  int maxThreadsPerMultiProcessor;
  size_t maxSharedMemoryPerMultiProcessor;
} hipDeviceProp_t;

// Fails with hipErrorNoDevice (and stores 0) on a machine without GPUs.
hipError_t hipGetDeviceCount(int* count);
// Fills *prop for the device; hipErrorInvalidDevice for an index outside the machine.
hipError_t hipGetDevicePropertiesR0600(hipDeviceProp_t* prop, int device);
hipError_t hipGetDevice(int* device);
hipError_t hipSetDevice(int device);
// Creates a stream on the calling thread's current device.
hipError_t hipStreamCreateWithFlags(hipStream_t* stream, unsigned int flags);
hipError_t hipDeviceSynchronize(void);
// On failure the value pointed to is left as it was.
hipError_t hipRuntimeGetVersion(int* runtimeVersion);
hipError_t hipDriverGetVersion(int* driverVersion);
// Returns the calling thread's pending error and clears it.
hipError_t hipGetLastError(void);
const char* hipGetErrorString(hipError_t error);

}  // extern "C"
