// The framework's client object, as the profiler calls it.
//
// The framework implements this interface and hands it to LibtesselApi::registerClient. The
// library reads no result; it relies only on where and in which order the calls are made:
// init at registration (or from initClientIfRegistered on the registering thread); prepare at
// the end of every request's set-up; start when an on-demand request enters collection; stop
// when collection ends or an active request is cancelled; startMemoryProfile,
// exportMemoryProfile, stopMemoryProfile for a memory-profile request. The library never owns
// or deletes the client.
#pragma once

#include <string>

namespace libtessel {

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  virtual void init() = 0;
  virtual void prepare(bool reportInputShapes, bool profileMemory, bool withStack, bool withFlops,
                       bool withModules) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void startMemoryProfile() = 0;
  virtual void stopMemoryProfile() = 0;
  virtual void exportMemoryProfile(const std::string& path) = 0;
};

}  // namespace libtessel
