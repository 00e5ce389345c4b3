// The profiler's side of the conversation with the monitoring daemon: one datagram
// endpoint under a random name of its own ("vigilconfigclient" + a version-4 UUID),
// through which it asks the daemon ("vigild") for on-demand trace configurations on
// behalf of this process and its ancestors, or registers the process for a GPU.
//
// Created lazily by DaemonConfigLoader and used from the config loader thread only;
// no operation takes a lock of its own. An exchange sends one datagram and takes as its
// reply the first message from the daemon's endpoint that does not name the other request's
// type ("req" for a poll, "ctxt" for a registration); nothing else pairs a reply with its
// request. A reply to a poll may carry a trace request the daemon
// counts as handed over, so none is thrown away: a poll that finds one waiting (it came
// after its own poll stopped waiting, at the window's end or a stop) takes it without
// sending, which pairs the exchange after it again, and a registration keeps those it
// meets for the next polls. What answers no request (a message from another sender, a late
// answer to a registration, which may be for another GPU, a poll reply beyond those kept) is
// dropped, counted and named in a WARNING; those of other senders, which any local process
// can send, for the first ten exchanges only. An on-demand reply larger than a
// configuration can be is refused. While the daemon stays unreachable, its failed on-demand
// requests are logged when they start, then as a count at most once a minute, and once
// more when a request is sent again. No operation throws; construction may (allocation,
// random device).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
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
  // The daemon's configuration text: the reply to an earlier poll when one waits, else to a
  // request for `configType` sent now; "" when there is none or it is larger than 64 KiB
  // (logged). A stop request on `stop` ends the exchange at once, with "" and no record.
  virtual std::string getLibtesselOndemandConfig(int configType, std::stop_token stop = {});

  // When off, the client sends nothing.
  void setIpcFabricEnabled(bool enabled) { ipcFabricEnabled_ = enabled; }
  bool ipcFabricEnabled() const { return ipcFabricEnabled_; }

 private:
  // What one exchange dropped, for its WARNING records.
  struct Dropped;

  // Sends `request` to the daemon with the send retries of timing_; false when it was not sent.
  bool sendToDaemon(const vigild::ipcfabric::Message& request, const std::stop_token& stop = {});
  // The daemon's reply to a request of `type` among the messages that wait now, without
  // waiting; null when none waits. What it meets on the way is kept or dropped.
  std::unique_ptr<vigild::ipcfabric::Message> takeWaiting(std::string_view type, Dropped& dropped);
  // As takeWaiting, over replyTries attempts; null when none came or a stop was requested.
  std::unique_ptr<vigild::ipcfabric::Message> awaitReply(std::string_view type, Dropped& dropped,
                                                         const std::stop_token& stop = {});
  // `msg` when it is the daemon's reply to a request of `type`; otherwise keeps it for the
  // next poll, when it is a reply to a poll and there is room, or drops it, and gives null.
  std::unique_ptr<vigild::ipcfabric::Message> sort(std::unique_ptr<vigild::ipcfabric::Message> msg,
                                                   std::string_view type, Dropped& dropped);
  void reportDropped(const Dropped& dropped);
  void reportFailedRequest(int configType);
  void reportSentRequest();

  int64_t jobId_;
  std::vector<int32_t> pids_;  // this process first, then its ancestors
  bool ipcFabricEnabled_ = true;
  std::unique_ptr<vigild::ipcfabric::FabricManager> fabricManager_;
  Timing timing_;
  // Replies to polls that a registration met, oldest first; the next polls take them.
  std::deque<std::unique_ptr<vigild::ipcfabric::Message>> keptReplies_;
  uint64_t foreignDatagrams_ = 0;  // dropped: from senders other than the daemon
  uint64_t droppedReplies_ = 0;    // dropped: from the daemon, answering no request
  // On-demand requests that could not be sent since the last one sent, and how many of
  // them were not yet counted in a record.
  uint64_t failedRequests_ = 0;
  uint64_t unreportedFailedRequests_ = 0;
  std::chrono::steady_clock::time_point lastFailureReport_;
};

}  // namespace libtessel
