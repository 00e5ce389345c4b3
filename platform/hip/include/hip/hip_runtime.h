// The HIP runtime calls this project makes, answered by a simulator of a GPU machine.
//
// The profiler library, the framework's HIP helpers and the device-communicator registry
// include this header by the runtime's own path and link `tessel::hip`. The simulated
// machine has SIM_GPU_COUNT GPUs (none when unset); a value that is not a whole number from 0
// to 64 ends the process with status 2 at the first call. Tests reshape the machine through
// <sim/hip_control.h>. Every call is thread-safe; the current device and the pending error
// belong to the calling thread. No call throws: each answers with a status, hipSuccess (0)
// on success, and a failing call also becomes the calling thread's pending error. A forked
// child may make calls whatever the parent's threads were doing at the fork: it starts with
// none of the parent's allocations (their addresses are unknown to it), and keeps its streams
// and registered kernels.
//
// Application calls (allocations, copies, memsets, kernel launches, streams) run on the
// simulated GPUs: device memory is a range of fake addresses that nothing dereferences,
// copies move no bytes, and the GPU work they produce is reported to a loaded
// rocprofiler-sdk, which traces them as it would on a real machine.
#pragma once

#include <cstddef>
#include <cstdint>

struct dim3 {
  uint32_t x;
  uint32_t y;
  uint32_t z;
  constexpr dim3(uint32_t vx = 1, uint32_t vy = 1, uint32_t vz = 1) : x(vx), y(vy), z(vz) {}
};

extern "C" {

typedef enum hipError_t {
  hipSuccess = 0,
  hipErrorInvalidValue = 1,
  hipErrorOutOfMemory = 2,
  hipErrorNotInitialized = 3,
  hipErrorInvalidDevicePointer = 17,
  hipErrorInvalidMemcpyDirection = 21,
  hipErrorInvalidDeviceFunction = 98,
  hipErrorNoDevice = 100,
  hipErrorInvalidDevice = 101,
  hipErrorInvalidResourceHandle = 400,
  hipErrorUnknown = 999,
} hipError_t;

typedef enum hipMemcpyKind {
  hipMemcpyHostToHost = 0,
  hipMemcpyHostToDevice = 1,
  hipMemcpyDeviceToHost = 2,
  hipMemcpyDeviceToDevice = 3,
  // The direction follows from where the two pointers live.
  hipMemcpyDefault = 4,
} hipMemcpyKind;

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
hipError_t hipStreamCreate(hipStream_t* stream);
// hipErrorInvalidResourceHandle for a handle not made here or already destroyed; every
// later use of a destroyed stream fails the same way.
hipError_t hipStreamDestroy(hipStream_t stream);
hipError_t hipDeviceSynchronize(void);

// Device memory on the calling thread's current device: a distinct fake address, aligned to
// 256 bytes, that only the runtime's own calls accept. A size of 0 gives a null pointer.
hipError_t hipMalloc(void** ptr, size_t size);
// Null is accepted; an address hipMalloc did not return (or freed already) is refused with
// hipErrorInvalidDevicePointer.
hipError_t hipFree(void* ptr);

// Copies and memsets: validated and reported as GPU work; no bytes move. A null pointer
// with a non-zero size is refused with hipErrorInvalidValue. A null stream is the current
// device's default stream.
hipError_t hipMemcpy(void* dst, const void* src, size_t sizeBytes, hipMemcpyKind kind);
hipError_t hipMemcpyAsync(void* dst, const void* src, size_t sizeBytes, hipMemcpyKind kind,
                          hipStream_t stream);
hipError_t hipMemset(void* dst, int value, size_t sizeBytes);
hipError_t hipMemsetAsync(void* dst, int value, size_t sizeBytes, hipStream_t stream);

// Launches a kernel registered with the simulator (hipsim::registerKernel) by its host
// function address; an unknown address fails with hipErrorInvalidDeviceFunction. The kernel
// runs on the stream's device (the current device for the null stream).
hipError_t hipLaunchKernel(const void* function_address, dim3 numBlocks, dim3 dimBlocks,
                           void** args, size_t sharedMemBytes, hipStream_t stream);
// On failure the value pointed to is left as it was.
hipError_t hipRuntimeGetVersion(int* runtimeVersion);
hipError_t hipDriverGetVersion(int* driverVersion);
// Returns the calling thread's pending error and clears it.
hipError_t hipGetLastError(void);
const char* hipGetErrorString(hipError_t error);

}  // extern "C"
