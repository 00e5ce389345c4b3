/*
 * Builds outgoing messages by copying the type and payload, and reads the type text back from a
 * header without relying on a NUL.
 */
#include "ipcfabric/Message.h"

#include <algorithm>
#include <cstring>

namespace vigild::ipcfabric {

std::unique_ptr<Message> Message::make(std::string_view type, const void* payload,
                                       std::size_t size) {
  auto msg = std::make_unique<Message>();
  msg->metadata.size = size;
  // The type field starts zeroed, so copying at most 31 bytes leaves a NUL; a 40-character type
  // keeps its first 31.
  std::memcpy(msg->metadata.type, type.data(), std::min(type.size(), Metadata::kTypeSize - 1));
  msg->buf = std::make_unique<unsigned char[]>(size);
  if (size > 0) {
    std::memcpy(msg->buf.get(), payload, size);
  }
  return msg;
}

std::string Message::typeText() const {
  return std::string(metadata.type, strnlen(metadata.type, Metadata::kTypeSize));
}

}  // namespace vigild::ipcfabric
