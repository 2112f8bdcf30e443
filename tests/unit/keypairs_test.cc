// The private-key file that createKeyPair writes, with EC2's answers scripted
// so that the key material is known byte for byte.

#include "probefleet/resources/keypairs.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"
#include "fakes/fake_transport.h"
#include "fakes/test_client.h"
#include "probefleet/resources/private_file.h"
#include "testlib/exit_request.h"

#include "support/files.h"

namespace probefleet {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoKeyPairs =
    "<DescribeKeyPairsResponse><requestId>r</requestId><keySet/></DescribeKeyPairsResponse>";

std::string createdAnswer(const std::string& material) {
  return "<CreateKeyPairResponse><requestId>r</requestId><keyName>k</keyName>"
         "<keyFingerprint>aa:bb</keyFingerprint><keyMaterial>" +
         material + "</keyMaterial><keyPairId>key-0123</keyPairId></CreateKeyPairResponse>";
}

using testing_support::readFile;

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(0);  // 0600 must not come from the umask
    transport_ = fakes::ec2Transport();
    ec2_ = std::make_unique<aws::Ec2Client>(aws::Ec2Client(
        fakes::clientConfig("ec2", transport_, std::make_shared<fakes::FakeClock>())));
    args_.backup_folder = (dir_ / "keys").string();
  }
  void TearDown() override { ::umask(old_umask_); }

  fs::path keyFile() const { return dir_ / "keys" / "corvanta-test-ec2-key-pair-vpc-1.pem"; }

  testing_support::ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
  mode_t old_umask_ = 0;
  std::shared_ptr<fakes::FakeTransport> transport_;
  std::unique_ptr<aws::Ec2Client> ec2_;
  Args args_;
};

TEST_F(KeyFileTest, HoldsTheMaterialAndOneLineFeedOwnerOnly) {
  struct Case {
    std::string label;
    std::string material;
    bool existing;  // an older, longer, world-readable file is there
  };
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----";
  const std::vector<Case> cases = {
      {"new file", pem, false},
      {"material with its own line feed", pem + "\n", false},
      {"existing world-readable file", pem, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_ / "keys");
    if (c.existing) {
      fs::create_directories(dir_ / "keys");
      std::ofstream(keyFile()) << std::string(4096, 'x');
      fs::permissions(keyFile(), fs::perms(0644));
    }
    transport_->enqueue(200, kNoKeyPairs);
    transport_->enqueue(200, createdAnswer(c.material));

    EXPECT_EQ(createKeyPair(*ec2_, nullptr, "vpc-1", args_), "corvanta-test-ec2-key-pair-vpc-1");

    EXPECT_EQ(readFile(keyFile()), c.material + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(KeyFileTest, AnAnswerWithoutKeyMaterialEndsTheRun) {
  transport_->enqueue(200, kNoKeyPairs);
  transport_->enqueue(200, createdAnswer(""));
  try {
    createKeyPair(*ec2_, nullptr, "vpc-1", args_);
    ADD_FAILURE() << "createKeyPair returned";
  } catch (const testlib::ExitRequest& request) {
    EXPECT_EQ(request.status(), 1);
  }
  EXPECT_FALSE(fs::exists(dir_ / "keys"));
}

TEST_F(KeyFileTest, AFileThatCannotBeWrittenReachesTheCallerWithoutTheKey) {
  // The backup folder is taken by a plain file.
  std::ofstream(dir_ / "keys") << "not a folder";
  transport_->enqueue(200, kNoKeyPairs);
  transport_->enqueue(200, createdAnswer("-----BEGIN RSA PRIVATE KEY-----SECRET"));
  try {
    createKeyPair(*ec2_, nullptr, "vpc-1", args_);
    ADD_FAILURE() << "createKeyPair returned";
  } catch (const testlib::ExitRequest&) {
    ADD_FAILURE() << "a local file failure is not an early stop";
  } catch (const std::exception& failure) {
    EXPECT_EQ(std::string(failure.what()).find("SECRET"), std::string::npos);
  }
}

TEST_F(KeyFileTest, AFailedWriteRemovesOnlyAFileItCreated) {
  // A file-size limit makes the write fail half-way, after open and chmod.
  const fs::path path = dir_ / "key.pem";
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing file" : "new file");
    fs::remove(path);
    if (existing) std::ofstream(path) << "user's own";
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 16;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(writeOwnerOnlyFile(path.string(), std::string(64, 'k')), std::system_error);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(fs::exists(path), existing);
  }
}

}  // namespace
}  // namespace probefleet
