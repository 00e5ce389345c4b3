#include "IpcFabricConfigClient.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "Logger.h"
#include "libtessel/ThreadUtil.h"

namespace libtessel {

using vigild::ipcfabric::FabricManager;
using vigild::ipcfabric::Message;

namespace {

constexpr const char* kClientEndpointPrefix = "vigilconfigclient";
constexpr const char* kDaemonEndpoint = "vigild";
constexpr const char* kRequestType = "req";
constexpr const char* kRegisterType = "ctxt";
constexpr const char* kJobIdEnvVar = "SLURM_JOB_ID";
// A configuration is a few KEY=VALUE lines; a reply far beyond that is not one.
constexpr uint64_t kMaxReplyBytes = 64 * 1024;
// Messages one receive attempt takes before it sleeps, so that a flood from other
// senders cannot keep the exchange going.
constexpr int kMaxMessagesPerTry = 64;
// Replies to polls that registrations met, kept for the next polls; more than a socket
// queue holds by default (net.unix.max_dgram_qlen, 10).
constexpr std::size_t kMaxKeptReplies = 16;
// While the daemon stays unreachable, at most one record of its failed requests a minute.
constexpr std::chrono::minutes kFailureReportInterval{1};

int64_t jobIdFromEnv() {
  const char* text = std::getenv(kJobIdEnvVar);
  return text == nullptr ? 0 : std::strtoll(text, nullptr, 10);
}

template <typename T>
void append(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace

namespace uuid {
namespace {

struct Generator {
  std::mutex mutex;
  // The device only seeds: kept, it could hold a descriptor of its source until exit.
  std::mt19937 engine{std::random_device("default")()};
  std::uniform_int_distribution<> hex{0, 15};
  std::uniform_int_distribution<> variant{8, 11};
};

std::string generate_uuid_v4() {
  // Never destroyed: a client may still be built on the loader thread while static
  // objects are torn down at exit.
  static Generator* const generator = new Generator();
  std::lock_guard<std::mutex> guard(generator->mutex);
  auto draws = [&](std::ostream& out, int count) {
    for (int i = 0; i < count; ++i) {
      out << generator->hex(generator->engine);
    }
  };
  std::stringstream out;
  out << std::hex;
  draws(out, 8);
  out << "-";
  draws(out, 4);
  out << "-4";
  draws(out, 3);
  out << "-";
  out << generator->variant(generator->engine);
  draws(out, 3);
  out << "-";
  draws(out, 12);
  return out.str();
}

}  // namespace
}  // namespace uuid

IpcFabricConfigClient::IpcFabricConfigClient() : IpcFabricConfigClient(Timing()) {}

IpcFabricConfigClient::IpcFabricConfigClient(const Timing& timing)
    : jobId_(jobIdFromEnv()), timing_(timing) {
  for (const auto& [pid, command] : pidCommandPairsOfAncestors()) {
    pids_.push_back(pid);
  }
  const std::string endpoint = kClientEndpointPrefix + uuid::generate_uuid_v4();
  fabricManager_ = FabricManager::factory(endpoint);
  LOG(INFO) << "Setting up IPC Fabric at endpoint: " << endpoint
            << " status = " << (fabricManager_ ? "initialized" : "failed (null)");
}

IpcFabricConfigClient::~IpcFabricConfigClient() = default;

struct IpcFabricConfigClient::Dropped {
  int foreign = 0;           // from other senders
  std::string firstForeign;  // the first of them, as a record shows it
  int replies = 0;           // from the daemon, answering no request of the exchange
  std::string firstReply;    // what the first of them was

  void reply(const std::string& what, const Message& msg) {
    if (replies++ == 0) {
      firstReply = what + ", with " + std::to_string(msg.metadata.size) + " payload bytes";
    }
  }
};

bool IpcFabricConfigClient::sendToDaemon(const Message& request, const std::stop_token& stop) {
  return fabricManager_->sync_send(request, kDaemonEndpoint, timing_.sendRetries,
                                   timing_.sendSleepUs, stop);
}

std::unique_ptr<Message> IpcFabricConfigClient::sort(std::unique_ptr<Message> msg,
                                                     std::string_view type, Dropped& dropped) {
  // Any process on the host can send to this endpoint; only the daemon answers.
  if (msg->src != kDaemonEndpoint) {
    if (dropped.foreign++ == 0) {
      dropped.firstForeign = msg->src.empty() ? std::string("an unnamed sender")
                                              : "\"" + escapeControlChars(msg->src) + "\"";
    }
    return nullptr;
  }
  // The daemon need not type its replies: only one that names the other request's type is
  // taken for an answer to that one.
  const std::string_view other = type == kRequestType ? kRegisterType : kRequestType;
  if (msg->typeText() != other) {
    return msg;
  }
  if (other == kRegisterType) {
    dropped.reply("a reply to a registration, which came after its wait", *msg);
  } else if (keptReplies_.size() < kMaxKeptReplies) {
    keptReplies_.push_back(std::move(msg));
  } else {
    dropped.reply("a reply to a poll, beyond the " + std::to_string(kMaxKeptReplies) +
                      " kept for the next polls",
                  *msg);
  }
  return nullptr;
}

std::unique_ptr<Message> IpcFabricConfigClient::takeWaiting(std::string_view type,
                                                            Dropped& dropped) {
  for (int taken = 0; taken < kMaxMessagesPerTry && fabricManager_->recv(); ++taken) {
    auto msg = fabricManager_->pop_message();
    if (!msg) {
      break;
    }
    if (auto reply = sort(std::move(msg), type, dropped)) {
      return reply;
    }
  }
  return nullptr;
}

std::unique_ptr<Message> IpcFabricConfigClient::awaitReply(std::string_view type, Dropped& dropped,
                                                           const std::stop_token& stop) {
  for (int attempt = 0; attempt < timing_.replyTries; ++attempt) {
    if (auto reply = takeWaiting(type, dropped)) {
      return reply;
    }
    if (!vigild::ipcfabric::sleepUnlessStopped(timing_.replySleep, stop)) {
      break;
    }
  }
  return nullptr;
}

void IpcFabricConfigClient::reportDropped(const Dropped& dropped) {
  if (dropped.foreign > 0) {
    foreignDatagrams_ += dropped.foreign;
    LOG_FIRST_N(WARNING, 10) << "Dropped " << dropped.foreign << " datagram(s) not sent by "
                             << kDaemonEndpoint << ", the first from " << dropped.firstForeign
                             << " (" << foreignDatagrams_ << " in all)";
  }
  if (dropped.replies > 0) {
    droppedReplies_ += dropped.replies;
    LOG(WARNING) << "Dropped " << dropped.replies << " message(s) from " << kDaemonEndpoint
                 << " that answer no request, the first " << dropped.firstReply << " ("
                 << droppedReplies_ << " in all)";
  }
}

std::string IpcFabricConfigClient::getLibtesselBaseConfig() {
  if (ipcFabricEnabled_) {
    LOG(WARNING) << "Missing IPC Fabric implementation for getLibtesselBaseConfig";
  }
  return "";
}

void IpcFabricConfigClient::reportFailedRequest(int configType) {
  const auto now = timing_.clock();
  if (failedRequests_++ == 0) {
    LOG(ERROR) << "Failed to send config type=" << configType << " to vigil: IPC sync_send fail";
    lastFailureReport_ = now;
    return;
  }
  ++unreportedFailedRequests_;
  if (now - lastFailureReport_ >= kFailureReportInterval) {
    LOG(ERROR) << "Failed to send config to vigil on " << unreportedFailedRequests_
               << " more polls since the last report: IPC sync_send fail";
    unreportedFailedRequests_ = 0;
    lastFailureReport_ = now;
  }
}

void IpcFabricConfigClient::reportSentRequest() {
  if (failedRequests_ > 0) {
    LOG(INFO) << "Sent config request to vigil again after " << failedRequests_ << " failed polls";
    failedRequests_ = 0;
    unreportedFailedRequests_ = 0;
  }
}

std::string IpcFabricConfigClient::getLibtesselOndemandConfig(int configType,
                                                              std::stop_token stop) {
  if (!ipcFabricEnabled_) {
    return "";
  }
  if (!fabricManager_) {
    LOG(ERROR) << "FabricManager not initialized.";
    return "";
  }
  try {
    std::string payload;
    append<int32_t>(payload, configType);
    append<int32_t>(payload, static_cast<int32_t>(pids_.size()));
    append<int64_t>(payload, jobId_);
    for (int32_t pid : pids_) {
      append<int32_t>(payload, pid);
    }
    Dropped dropped;
    // A reply that came after an earlier poll stopped waiting answers this one, so that the
    // request it may carry is not lost and the next exchange is paired again.
    std::unique_ptr<Message> reply;
    if (!keptReplies_.empty()) {
      reply = std::move(keptReplies_.front());
      keptReplies_.pop_front();
    } else {
      reply = takeWaiting(kRequestType, dropped);
    }
    if (!reply) {
      const auto request = Message::make(kRequestType, payload.data(), payload.size());
      if (!sendToDaemon(*request, stop)) {
        reportDropped(dropped);
        // Cut short by a stop, the request says nothing of the daemon.
        if (!stop.stop_requested()) {
          reportFailedRequest(configType);
        }
        return "";
      }
      reportSentRequest();
      reply = awaitReply(kRequestType, dropped, stop);
    }
    reportDropped(dropped);
    if (!reply) {
      return "";
    }
    if (reply->metadata.size > kMaxReplyBytes) {
      LOG(WARNING) << "Ignoring a reply of " << reply->metadata.size << " bytes from "
                   << kDaemonEndpoint << ": a configuration holds at most " << kMaxReplyBytes;
      return "";
    }
    return std::string(reinterpret_cast<const char*>(reply->buf.get()), reply->metadata.size);
  } catch (const std::runtime_error& e) {
    LOG(ERROR) << "Failed to recv ondemand config over ipc fabric: " << e.what();
    return "";
  }
}

int32_t IpcFabricConfigClient::registerInstance(int32_t gpu) {
  if (!ipcFabricEnabled_) {
    return -1;
  }
  if (!fabricManager_) {
    LOG(ERROR) << "FabricManager not initialized.";
    return -1;
  }
  const int32_t pid = getpid();
  try {
    std::string payload;
    append<int32_t>(payload, gpu);
    append<int32_t>(payload, pid);
    append<int64_t>(payload, jobId_);
    Dropped dropped;
    // The answers to earlier registrations that came after their wait: each may be for
    // another GPU.
    for (int stale = 0; stale < kMaxMessagesPerTry; ++stale) {
      const auto late = takeWaiting(kRegisterType, dropped);
      if (!late) {
        break;
      }
      dropped.reply("a reply to an earlier registration, which came after its wait", *late);
    }
    const auto request = Message::make(kRegisterType, payload.data(), payload.size());
    if (!sendToDaemon(*request)) {
      reportDropped(dropped);
      LOG(ERROR) << "Failed to register pid " << pid << " with vigil: IPC sync_send fail";
      return -1;
    }
    const auto reply = awaitReply(kRegisterType, dropped);
    reportDropped(dropped);
    // A reply too short to hold the answer counts as none.
    if (!reply || reply->metadata.size < sizeof(int32_t)) {
      LOG(ERROR) << "Failed to register pid " << pid << " with vigil: IPC recv fail";
      return -1;
    }
    int32_t answer;
    std::memcpy(&answer, reply->buf.get(), sizeof(answer));
    LOG(INFO) << "Registered instance with daemon";
    return answer;
  } catch (const std::runtime_error& e) {
    LOG(ERROR) << "Failed to send/recv registering pic over fabric: " << e.what();
    return -1;
  }
}

}  // namespace libtessel
