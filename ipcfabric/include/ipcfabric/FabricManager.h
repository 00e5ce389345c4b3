// A named datagram endpoint of the daemon link: binds once, sends a message to
// another endpoint by name with a bounded retry, and receives without blocking into
// a FIFO queue that remembers each sender's name.
//
// The daemon client owns one manager and uses it from the config loader thread.
// No operation throws: failures are logged at ERROR and reported by the result. A send
// that fails with the same error as the last one logged is not logged again until a
// send succeeds, so that polling an unreachable endpoint does not flood the log.
//
// Design choices: received datagrams are untrusted. The header's payload size is
// checked against the real datagram length, so a lying size never drives an
// allocation, and any datagram that cannot be queued (empty, a sender address of the
// wrong form or length, failed allocation) is consumed and dropped so it cannot wedge
// the head of the socket queue; one recv() drops a bounded number of them, and the
// record of a refused sender address is rate-limited. Queued messages carry their
// sender's name whatever it is: picking the senders to believe is the caller's part.
// The queue mutex guards only the queue; socket calls take no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "ipcfabric/EndPoint.h"
#include "ipcfabric/Message.h"

namespace vigild::ipcfabric {

// Sleeps for `duration`, or less when a stop is requested on `stop`; false when a stop was
// requested (before or during the sleep).
bool sleepUnlessStopped(std::chrono::microseconds duration, const std::stop_token& stop);

class FabricManager {
 public:
  // An endpoint bound to `name`, or null (logged) when the socket cannot be made or
  // bound or the name does not fit. In the directory form a stale file of that
  // name is replaced and the new one is made readable and writable by everyone.
  static std::unique_ptr<FabricManager> factory(std::string name);

  // Sends `msg` to endpoint `dest`. While the receiver is absent or its queue is
  // full, retries up to `numRetries` times, sleeping `sleepTimeUs` microseconds
  // before the first retry and doubling the sleep each time. A stop request on `stop`
  // ends the sleep and the send at once. True when sent.
  bool sync_send(const Message& msg, const std::string& dest, int numRetries, int sleepTimeUs,
                 std::stop_token stop = {});

  // Takes one waiting datagram off the socket, without waiting, and queues it.
  // Datagrams that cannot be queued are dropped on the way. True when one was
  // queued; false when nothing usable is waiting, when many unusable ones were
  // dropped in a row (call again for more), or when the socket failed.
  bool recv();

  // The oldest queued message, or null when the queue is empty.
  std::unique_ptr<Message> pop_message();

 private:
  FabricManager() = default;

  enum class Received { kQueued, kDropped, kNothing };
  Received receiveOne();
  bool dropHead();

  // Destroyed in reverse order: the socket is closed before the queue is freed.
  std::deque<std::unique_ptr<Message>> queue_;  // guarded by mutex_
  EndPoint<0> endpoint_;
  std::mutex mutex_;
  // errno of the last send error logged; 0 once a send succeeded.
  std::atomic<int> loggedSendErrno_{0};
};

}  // namespace vigild::ipcfabric
