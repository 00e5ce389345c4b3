// The configuration loader's link to the monitoring daemon, over the IPC fabric.
//
// libtessel_init installs its factory when the daemon environment variable is set;
// the loader thread then makes one DaemonConfigLoader on its first base refresh and
// calls it from that thread only, so it needs no lock. The datagram client is made
// on first use; when making it throws, the exception reaches the loader thread (which
// logs it) and the next call tries again.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "ConfigLoader.h"
#include "IpcFabricConfigClient.h"

namespace libtessel {

class DaemonConfigLoader : public IDaemonConfigLoader {
 public:
  // Installs a factory whose loaders start with the communication fabric on.
  static void registerFactory();

  // `clientTiming` paces the client's exchanges; only tests change it.
  explicit DaemonConfigLoader(IpcFabricConfigClient::Timing clientTiming = {})
      : clientTiming_(std::move(clientTiming)) {}

  std::string readBaseConfig() override;
  // Asks for configuration type 2 when `activities` is true, 0 otherwise.
  std::string readOnDemandConfig(bool activities, std::stop_token stop) override;
  void setCommunicationFabric(bool enabled) override;

  IpcFabricConfigClient* getConfigClient();

 private:
  IpcFabricConfigClient::Timing clientTiming_;
  std::unique_ptr<IpcFabricConfigClient> configClient_;
};

}  // namespace libtessel
