// The profiler's side of the conversation with the monitoring daemon: one datagram
// endpoint under a random name of its own ("vigilconfigclient" + a version-4 UUID),
// through which it asks the daemon ("vigild") for on-demand trace configurations on
// behalf of this process and its ancestors, or registers the process for a GPU.
//
// Created lazily by DaemonConfigLoader and used from the config loader thread only;
// no operation takes a lock of its own. Every exchange sends one datagram and takes
// as its reply the first message from the daemon's endpoint. What an earlier exchange
// left on the endpoint (a reply that came after it stopped waiting) is discarded before
// each send; the protocol carries nothing that pairs a reply with its request, so only a
// reply later still, arriving after the next request went out, answers that one instead.
// Any local process can send to the client's endpoint, so messages from other senders
// are dropped (counted, with a rate-limited WARNING) and an on-demand reply larger than
// a configuration can be is refused. While the daemon stays unreachable, its failed
// on-demand requests are logged when they start, then as a count at most once a minute,
// and once more when a request is sent again. No operation throws; construction may
// (allocation, random device).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "ipcfabric/FabricManager.h"
#include "ipcfabric/Message.h"

namespace libtessel {

class IpcFabricConfigClient {
 public:
  // The pacing of one exchange: send retries while the daemon is absent or busy
  // (sleeps doubling from sendSleepUs), then receive attempts replySleep apart.
  struct Timing {
    int sendRetries = 10;
    int sendSleepUs = 10000;
    int replyTries = 9;
    std::chrono::microseconds replySleep{10000};
    // Paces the reports of failed requests; tests move it on.
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
      return std::chrono::steady_clock::now();
    };
  };

  IpcFabricConfigClient();
  explicit IpcFabricConfigClient(const Timing& timing);
  virtual ~IpcFabricConfigClient();
  IpcFabricConfigClient(const IpcFabricConfigClient&) = delete;
  IpcFabricConfigClient& operator=(const IpcFabricConfigClient&) = delete;

  // Registers this process for `gpu`; the daemon's answer, or -1 (logged) when the
  // switch is off, the endpoint is missing, or the send or the reply fails.
  virtual int32_t registerInstance(int32_t gpu);
  // Always "": the daemon supplies no base configuration.
  virtual std::string getLibtesselBaseConfig();
  // The daemon's configuration text for `configType`, or "" when there is none or
  // it is larger than 64 KiB (logged). A stop request on `stop` ends the exchange at
  // once, with "" and no record.
  virtual std::string getLibtesselOndemandConfig(int configType, std::stop_token stop = {});

  // When off, the client sends nothing.
  void setIpcFabricEnabled(bool enabled) { ipcFabricEnabled_ = enabled; }
  bool ipcFabricEnabled() const { return ipcFabricEnabled_; }

 private:
  // Sends `request` to the daemon with the send retries of timing_, after discarding what
  // waits on the endpoint; false when it was not sent.
  bool sendToDaemon(const vigild::ipcfabric::Message& request, const std::stop_token& stop = {});
  // The daemon's next message, waiting replyTries attempts; null when none came or a
  // stop was requested.
  std::unique_ptr<vigild::ipcfabric::Message> awaitReply(const std::stop_token& stop = {});
  void reportFailedRequest(int configType);
  void reportSentRequest();

  int64_t jobId_;
  std::vector<int32_t> pids_;  // this process first, then its ancestors
  bool ipcFabricEnabled_ = true;
  std::unique_ptr<vigild::ipcfabric::FabricManager> fabricManager_;
  Timing timing_;
  uint64_t droppedDatagrams_ = 0;  // from senders other than the daemon
  // On-demand requests that could not be sent since the last one sent, and how many of
  // them were not yet counted in a record.
  uint64_t failedRequests_ = 0;
  uint64_t unreportedFailedRequests_ = 0;
  std::chrono::steady_clock::time_point lastFailureReport_;
};

}  // namespace libtessel
