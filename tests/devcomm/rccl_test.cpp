// The collective-library simulator: one-rank communicators on the current device, the
// properties record's checks, the version code and injected failures.
#include <gtest/gtest.h>
#include <hip/hip_runtime.h>
#include <rccl/rccl.h>
#include <sim/hip_control.h>
#include <sim/rccl_control.h>

#include <cstring>
#include <string>

namespace {

// Both simulators are reset and two devices exist. No device is made current here, so tests that
// care call hipSetDevice themselves.
class RcclSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hipsim::reset();
    rcclsim::reset();
    ASSERT_TRUE(hipsim::setDeviceCount(2));
  }

  // Makes a one-rank communicator. This fixture keeps no list, so each test destroys what it needs
  // to.
  ncclComm_t create() {
    ncclUniqueId id;
    EXPECT_EQ(ncclSuccess, ncclGetUniqueId(&id));
    ncclComm_t comm = nullptr;
    EXPECT_EQ(ncclSuccess, ncclCommInitRank(&comm, 1, id, 0));
    return comm;
  }
};

// Zeroed first so every field besides size and magic starts at 0. The property byte checked later
// is therefore 0 unless the query writes it.
ncclCommProperties_t wellFormedRecord() {
  ncclCommProperties_t props;
  std::memset(&props, 0, sizeof(props));
  props.size = 152;
  props.magic = 0x5aa7cafebeefULL;
  return props;
}

TEST_F(RcclSimTest, CommunicatorLivesOnCurrentDeviceUntilDestroyed) {
  ASSERT_EQ(hipSuccess, hipSetDevice(1));
  // Counts are compared with the count taken before, not with zero.
  int before = rcclsim::liveCommunicators();
  ncclComm_t first = create();
  ncclComm_t second = create();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(1, rcclsim::communicatorDevice(first));
  EXPECT_EQ(before + 2, rcclsim::liveCommunicators());

  EXPECT_EQ(ncclSuccess, ncclCommDestroy(first));
  EXPECT_EQ(ncclSuccess, ncclCommDestroy(second));
  EXPECT_EQ(before, rcclsim::liveCommunicators());
  // After destroy the simulator no longer knows the handle and reports device -1.
  EXPECT_EQ(-1, rcclsim::communicatorDevice(first));
  EXPECT_EQ(ncclInvalidArgument, ncclCommDestroy(first)) << "a second destroy is refused";
  EXPECT_EQ(ncclInvalidArgument, ncclCommDestroy(nullptr));
}

TEST_F(RcclSimTest, InitRankRefusesWhatItCannotBuild) {
  ncclUniqueId good;
  ASSERT_EQ(ncclSuccess, ncclGetUniqueId(&good));
  ncclUniqueId forged;
  std::memset(&forged, 0, sizeof(forged));
  struct Case {
    std::string name;
    int gpus;
    int nranks;
    int rank;
    const ncclUniqueId* id;
    ncclResult_t expected;
  };
  // Each case breaks one condition of an otherwise good call: a library-made id, one rank, rank 0
  // and at least one GPU.
  const Case cases[] = {
      {"two ranks", 2, 2, 0, &good, ncclInvalidUsage},
      {"rank outside", 2, 1, 1, &good, ncclInvalidArgument},
      {"no ranks", 2, 0, 0, &good, ncclInvalidArgument},
      {"id not made by the library", 2, 1, 0, &forged, ncclInvalidArgument},
      {"no GPU", 0, 1, 0, &good, ncclUnhandledCudaError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(hipsim::setDeviceCount(c.gpus));
    int before = rcclsim::liveCommunicators();
    // A non-null sentinel shows that a refused call leaves the output unwritten, and the live
    // count shows nothing was built.
    auto* untouched = reinterpret_cast<ncclComm_t>(0x1);
    ncclComm_t comm = untouched;
    EXPECT_EQ(c.expected, ncclCommInitRank(&comm, c.nranks, *c.id, c.rank));
    EXPECT_EQ(untouched, comm);
    EXPECT_EQ(before, rcclsim::liveCommunicators());
  }
  EXPECT_EQ(ncclInvalidArgument, ncclCommInitRank(nullptr, 1, good, 0));
  EXPECT_EQ(ncclInvalidArgument, ncclGetUniqueId(nullptr));
}

TEST_F(RcclSimTest, QueryPropertiesChecksTheRecordAndTheCommunicator) {
  ncclComm_t comm = create();
  ncclComm_t destroyed = create();
  ASSERT_EQ(ncclSuccess, ncclCommDestroy(destroyed));
  struct Case {
    std::string name;
    ncclComm_t comm;
    uint64_t size;
    uint64_t magic;
    bool flag;
    ncclResult_t expected;
  };
  // Only the first two cases pass every check. Size, magic and a live, non-null communicator are
  // each checked on their own.
  const Case cases[] = {
      {"flag set", comm, 152, 0x5aa7cafebeefULL, true, ncclSuccess},
      {"flag clear", comm, 152, 0x5aa7cafebeefULL, false, ncclSuccess},
      {"wrong size", comm, 144, 0x5aa7cafebeefULL, true, ncclInvalidArgument},
      {"wrong magic", comm, 152, 0x5aa7cafebeeeULL, true, ncclInvalidArgument},
      {"null communicator", nullptr, 152, 0x5aa7cafebeefULL, true, ncclInvalidArgument},
      {"destroyed communicator", destroyed, 152, 0x5aa7cafebeefULL, true, ncclInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rcclsim::setPropertyFlag(c.flag);
    ncclCommProperties_t props = wellFormedRecord();
    props.size = c.size;
    props.magic = c.magic;
    EXPECT_EQ(c.expected, ncclCommQueryProperties(c.comm, &props));
    const auto* bytes = reinterpret_cast<const unsigned char*>(&props);
    // The byte at offset 32 of the record must be 1 only after a successful query with the flag
    // set. A failure leaves the zeroed record as it was.
    EXPECT_EQ(c.expected == ncclSuccess && c.flag ? 1 : 0, bytes[32]);
  }
  EXPECT_EQ(ncclInvalidArgument, ncclCommQueryProperties(comm, nullptr));
  EXPECT_EQ(ncclSuccess, ncclCommDestroy(comm));
}

TEST_F(RcclSimTest, VersionCodeIsSettable) {
  int version = 0;
  ASSERT_EQ(ncclSuccess, ncclGetVersion(&version));
  // Before any setVersionCode the version is the simulator's default code.
  EXPECT_EQ(rcclsim::kDefaultVersionCode, version);
  rcclsim::setVersionCode(23006);
  ASSERT_EQ(ncclSuccess, ncclGetVersion(&version));
  EXPECT_EQ(23006, version);
  EXPECT_EQ(ncclInvalidArgument, ncclGetVersion(nullptr));
}

TEST_F(RcclSimTest, InjectedFailuresLastTheirCountThenCallsRecover) {
  ncclComm_t comm = create();
  int version = 0;
  ncclCommProperties_t props = wellFormedRecord();
  ncclUniqueId id;
  ASSERT_EQ(ncclSuccess, ncclGetUniqueId(&id));
  ncclComm_t created = nullptr;
  struct Case {
    rcclsim::Call call;
    ncclResult_t (*invoke)(ncclComm_t, int*, ncclCommProperties_t*, ncclUniqueId*, ncclComm_t*);
  };
  // Each call is made twice failing, then once succeeding.
  const Case cases[] = {
      {rcclsim::Call::kGetVersion, [](ncclComm_t, int* v, ncclCommProperties_t*, ncclUniqueId*,
                                      ncclComm_t*) { return ncclGetVersion(v); }},
      {rcclsim::Call::kCommQueryProperties,
       [](ncclComm_t c, int*, ncclCommProperties_t* p, ncclUniqueId*, ncclComm_t*) {
         return ncclCommQueryProperties(c, p);
       }},
      {rcclsim::Call::kGetUniqueId, [](ncclComm_t, int*, ncclCommProperties_t*, ncclUniqueId* i,
                                       ncclComm_t*) { return ncclGetUniqueId(i); }},
      {rcclsim::Call::kCommInitRank,
       [](ncclComm_t, int*, ncclCommProperties_t*, ncclUniqueId* i, ncclComm_t* out) {
         // Stores the new communicator in created. The destroy case after it depends on this
         // order, since its one succeeding call destroys that communicator.
         return ncclCommInitRank(out, 1, *i, 0);
       }},
      {rcclsim::Call::kCommDestroy, [](ncclComm_t, int*, ncclCommProperties_t*, ncclUniqueId*,
                                       ncclComm_t* out) { return ncclCommDestroy(*out); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    // A count of 2 fails only the next two calls of that kind, and the third call runs normally.
    rcclsim::failNext(c.call, 2, ncclSystemError);
    EXPECT_EQ(ncclSystemError, c.invoke(comm, &version, &props, &id, &created));
    EXPECT_EQ(ncclSystemError, c.invoke(comm, &version, &props, &id, &created));
    EXPECT_EQ(ncclSuccess, c.invoke(comm, &version, &props, &id, &created));
  }
  // comm survived every case, because only created was destroyed.
  EXPECT_EQ(ncclSuccess, ncclCommDestroy(comm));
}

}  // namespace
