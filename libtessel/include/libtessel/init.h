// The library's entry points, exported under plain (unmangled) names so that the framework's
// libraries and injection tools find them by name.
//
// libtessel_init installs the profiler proxy in libtessel::api(); the framework calls it at
// start-up, possibly from several threads at once (exactly one proxy is installed). The others
// are safe from any thread.
#pragma once

#ifndef LIBTESSEL_API
#define LIBTESSEL_API __attribute__((visibility("default")))
#endif

extern "C" {

// Applies TESSEL_LOG_LEVEL (every call); on the first call installs the proxy (registering the
// daemon config loader when TESSEL_USE_DAEMON is set, and the GPU tool unless cpuOnly) and
// initialises the framework client. With TESSEL_USE_DAEMON set it also initialises the proxy,
// which starts the loader thread. The second argument is ignored.
LIBTESSEL_API void libtessel_init(bool cpuOnly, bool logOnError);

// The entry for tools that inject the library: initialises it with GPU tracing. Returns 1.
LIBTESSEL_API int InitializeInjection();

// Whether a test harness variable (GTEST_OUTPUT, QV_TEST, LANTHE_TEST, RUNWARDEN) is set.
LIBTESSEL_API bool hasTestEnvVar();

// Raises the minimum log severity to ERROR unless a test harness variable or a non-empty
// TESSEL_LOG_LEVEL is set.
LIBTESSEL_API void suppressLibtesselLogMessages();

}  // extern "C"
