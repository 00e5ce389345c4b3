// One datagram of the daemon link: a fixed 40-byte header (payload size, then a
// NUL-padded type text of 32 bytes) followed by the payload. Both ends of the link
// share this layout, so the header is kept exactly as it travels.
//
// Built by the daemon client for each request and by FabricManager::recv for each
// datagram received. A Message is a plain value owned by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vigild::ipcfabric {

struct Metadata {
  static constexpr std::size_t kTypeSize = 32;

  uint64_t size = 0;
  char type[kTypeSize] = {};
};
static_assert(sizeof(Metadata) == 40, "the header layout is part of the wire contract");

struct Message {
  // A message to send. A type text longer than 31 characters is cut to 31 so that
  // the field always keeps its terminating NUL.
  static std::unique_ptr<Message> make(std::string_view type, const void* payload,
                                       std::size_t size);

  // The type text; a received header need not hold a NUL, so at most 32 characters.
  std::string typeText() const;

  Metadata metadata;
  std::unique_ptr<unsigned char[]> buf;  // metadata.size bytes
  std::string src;                       // sender's endpoint name; empty when sending
};

}  // namespace vigild::ipcfabric
