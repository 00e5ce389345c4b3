/*
 * Implements the daemon link. The installed factory builds loaders with the communication fabric
 * already on, and every call goes through one IPC client that is created on first use.
 */
#include "DaemonConfigLoader.h"

#include "Logger.h"

namespace libtessel {

namespace {

// Sent when `activities` is true, that is, when every handler can take an on-demand request now;
// otherwise the kNoActivitiesConfigType value is sent.
constexpr int kActivitiesConfigType = 2;
constexpr int kNoActivitiesConfigType = 0;

}  // namespace

void DaemonConfigLoader::registerFactory() {
  ConfigLoader::setDaemonConfigLoaderFactory([]() -> std::unique_ptr<IDaemonConfigLoader> {
    auto loader = std::make_unique<DaemonConfigLoader>();
    loader->setCommunicationFabric(true);
    return loader;
  });
}

IpcFabricConfigClient* DaemonConfigLoader::getConfigClient() {
  // If the constructor throws, configClient_ stays null, so the next call tries again.
  if (!configClient_) {
    configClient_ = std::make_unique<IpcFabricConfigClient>(clientTiming_);
  }
  return configClient_.get();
}

std::string DaemonConfigLoader::readBaseConfig() {
  LOG(INFO) << "Reading base config";
  return getConfigClient()->getLibtesselBaseConfig();
}

std::string DaemonConfigLoader::readOnDemandConfig(bool activities, std::stop_token stop) {
  return getConfigClient()->getLibtesselOndemandConfig(
      activities ? kActivitiesConfigType : kNoActivitiesConfigType, std::move(stop));
}

void DaemonConfigLoader::setCommunicationFabric(bool enabled) {
  LOG(INFO) << "Setting communication fabric enabled = " << (enabled ? 1 : 0);
  getConfigClient()->setIpcFabricEnabled(enabled);
}

}  // namespace libtessel
