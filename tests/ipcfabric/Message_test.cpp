/*
 * Checks that Message::make copies the type into a 32-byte field padded with NULs and copies the
 * payload bytes, and that typeText reads no further than that field, stopping at its first NUL if
 * it has one.
 */
#include "ipcfabric/Message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vigild::ipcfabric {
namespace {

TEST(MessageTest, MakeCopiesTypeAndPayload) {
  // The embedded NUL shows that the payload is copied by its length, not as a C string.
  const std::string payload("a=b\0c", 5);
  const auto msg = Message::make("req", payload.data(), payload.size());
  EXPECT_EQ(msg->metadata.size, 5u);
  EXPECT_EQ(std::string(msg->metadata.type, sizeof(msg->metadata.type)),
            "req" + std::string(29, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg->buf.get()), 5), payload);
  EXPECT_EQ(msg->src, "");
  EXPECT_EQ(msg->typeText(), "req");
}

TEST(MessageTest, TypeTextNeverOverrunsTheField) {
  const auto sent = Message::make(std::string(40, 't'), nullptr, 0);
  // A 40-character type keeps 31 characters, so index 31 is left for the NUL.
  EXPECT_EQ(sent->typeText(), std::string(31, 't'));
  EXPECT_EQ(sent->metadata.type[31], '\0');

  Message received;  // a peer's header need not hold a NUL
  std::memset(received.metadata.type, 'u', sizeof(received.metadata.type));
  EXPECT_EQ(received.typeText(), std::string(32, 'u'));
}

}  // namespace
}  // namespace vigild::ipcfabric
