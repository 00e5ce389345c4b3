/*
 * Tests the static address helpers of EndPoint<0>. setAddress_ builds a sockaddr_un from an
 * endpoint name and the socket-directory environment variable and returns the address length.
 * nameOf_ turns a received address and its length back into an endpoint name or throws
 * std::invalid_argument. Each test runs a table of cases, and ScopedEnv sets or clears the
 * variable one case at a time, so both the abstract form (no directory) and the directory form are
 * covered.
 */
#include "ipcfabric/EndPoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "SocketTestUtil.h"

namespace vigild::ipcfabric {
namespace {

using test::ScopedEnv;

constexpr const char* kTooLong = "Abstract UNIX Socket path cannot be larger than kMaxNameLen - 2";

// A case that throws has no path to compare.
struct AddressCase {
  const char* label;
  std::optional<std::string> dir;
  std::string name;
  bool throws;
  std::string path;  // the bytes of sun_path that the address length covers
};

TEST(EndPointTest, SetAddressFollowsNamingRules) {
  const std::string name106(106, 'n');
  const std::string dir100 = "/" + std::string(99, 'd');  // dir100 + "/" + 6 chars = 107
  // An abstract name takes NUL, name, NUL, so 106 characters fill the 108-byte sun_path exactly.
  // 107 characters are refused in either form. A directory path of 107 characters plus its NUL
  // fits, while one of 108 does not.
  const AddressCase cases[] = {
      {"abstract", std::nullopt, "vigild", false, std::string("\0vigild\0", 8)},
      {"abstract of 106 characters", std::nullopt, name106, false, '\0' + name106 + '\0'},
      {"107 characters", std::nullopt, name106 + "x", true, ""},
      {"107 characters in directory form", "/tmp", name106 + "x", true, ""},
      {"empty name picks a system name", std::nullopt, "", false, ""},
      {"empty directory means abstract", "", "vigild", false, std::string("\0vigild\0", 8)},
      {"directory form", "/tmp/x", "vigild", false, std::string("/tmp/x/vigild\0", 14)},
      {"directory path of 107 characters", dir100, "vigild", false, dir100 + "/vigild" + '\0'},
      {"directory path of 108 characters", dir100 + "e", "vigild", true, ""},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv env(kSocketDirEnvVar, c.dir);
    sockaddr_un address;
    if (c.throws) {
      EXPECT_THROW(EndPoint<0>::setAddress_(c.name, address), std::invalid_argument);
      continue;
    }
    // For an empty name the length covers only the family field, leaving the system to pick a
    // name.
    const socklen_t length = EndPoint<0>::setAddress_(c.name, address);
    EXPECT_EQ(address.sun_family, AF_UNIX);
    ASSERT_EQ(length, sizeof(sa_family_t) + c.path.size());
    EXPECT_EQ(std::string(address.sun_path, c.path.size()), c.path);
  }
}

// The full message must match exactly; the fabric tests expect the same text in their logged
// errors.
TEST(EndPointTest, OverlongNameMessage) {
  sockaddr_un address;
  try {
    EndPoint<0>::setAddress_(std::string(107, 'n'), address);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kTooLong);
  }
}

struct SenderCase {
  const char* label;
  std::optional<std::string> dir;
  std::string path;                 // sun_path bytes as received
  std::optional<std::string> name;  // nullopt: refused
  std::string error = "";
  socklen_t length = 0;  // the length the kernel reported, when not that of `path`
};

TEST(EndPointTest, NameOfSenderAddress) {
  const std::string full(108, 'f');  // fills the field, no NUL
  // Unbound senders, and abstract addresses that are not exactly NUL, name, NUL, give an empty
  // name instead of an error. Only the directory rules and the address length throw.
  const SenderCase cases[] = {
      {"abstract", std::nullopt, std::string("\0abc\0", 5), "abc"},
      {"unbound sender", std::nullopt, "", ""},
      // Only NUL, name, NUL is an endpoint; nothing else may pass for one.
      {"abstract without trailing NUL", std::nullopt, std::string("\0vigild", 7), ""},
      {"abstract with bytes after the NUL", std::nullopt, std::string("\0vigild\0x", 9), ""},
      {"abstract with a NUL inside", std::nullopt, std::string("\0vigild\0x\0", 10), ""},
      {"abstract filling the field", std::nullopt, '\0' + full.substr(1), ""},
      {"path without directory", std::nullopt, std::string("/tmp/x/a\0", 9), std::nullopt,
       "Expected abstract socket, got /tmp/x/a"},
      {"under the directory", "/tmp/x", std::string("/tmp/x/abc\0", 11), "abc"},
      {"other directory", "/tmp/x", std::string("/tmp/xy/abc\0", 12), std::nullopt,
       "Unexpected socket name: /tmp/xy/abc. Expected to start with /tmp/x"},
      {"abstract with directory", "/tmp/x", std::string("\0abc\0", 5), std::nullopt,
       "Unexpected socket name: @abc. Expected to start with /tmp/x"},
      {"control characters are escaped", "/tmp/x", std::string("/tmp/\x1b[2J\n\0", 12),
       std::nullopt, "Unexpected socket name: /tmp/\\x1b[2J\\n. Expected to start with /tmp/x"},
      // A path of 108 bytes: the kernel reports one byte more than sun_path holds.
      {"path of 108 bytes", "/tmp/x", "/tmp/x/" + full.substr(7), std::nullopt,
       "Invalid socket address length: 111", sizeof(sockaddr_un) + 1},
  };
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv env(kSocketDirEnvVar, c.dir);
    sockaddr_un address;
    // With every byte set to 0x7f, any read past the given length would meet non-NUL bytes and
    // change the result.
    std::memset(&address, 0x7f, sizeof(address));  // bytes beyond the length are garbage
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, c.path.data(), c.path.size());
    // The length is the family field plus the path bytes, e.g. 2 + 5 for the first case, unless
    // the case gives the kernel's own figure.
    const socklen_t length = c.length != 0 ? c.length : sizeof(sa_family_t) + c.path.size();
    if (c.name) {
      EXPECT_EQ(EndPoint<0>::nameOf_(address, length), *c.name);
      continue;
    }
    try {
      EndPoint<0>::nameOf_(address, length);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace vigild::ipcfabric
