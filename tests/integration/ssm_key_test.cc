// Fetching a run's own private key from SSM against the sandbox, with
// signature checking on. The parameters are put with boto3, so the expected
// file content comes from an implementation independent of ours.

#include "probefleet/resources/ssm_key.h"
#include "support/build_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "aws/client/error.h"
#include "integration/ops_sandbox.h"
#include "support/files.h"

namespace probefleet {
namespace {

namespace fs = std::filesystem;
using ops_sandbox::LogCapture;
using ops_sandbox::readFile;
using testing_support::Sandbox;

// Not a real key: a body line that must show up nowhere but in the file.
const std::string kKeyBody = "MIIEpQIBAAKCAQEAsecretBODYlineThatMustNotBeLogged0123456789";
const std::string kKey =
    "-----BEGIN RSA PRIVATE KEY-----\n" + kKeyBody + "\n-----END RSA PRIVATE KEY-----";

class SsmKeyTest : public ops_sandbox::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ssm_ = std::make_unique<aws::SsmClient>(ops_sandbox::clientConfig("ssm"));
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
    // With no umask at all, only the program's own mode keeps others out.
    old_umask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::current_path(old_cwd_);
    SandboxTest::TearDown();
  }

  static void putSecureString(const std::string& name, const std::string& value) {
    std::string out, err;
    const int status = testing_support::runProcess(
        {testing_support::pythonPath(), "-c",
         "import sys, boto3\n"
         "boto3.client('ssm').put_parameter(Name=sys.argv[1], Value=sys.argv[2],\n"
         "    Type='SecureString', Overwrite=True)\n",
         name, value},
        Sandbox::shared().awsEnv(), &out, &err);
    ASSERT_EQ(status, 0) << err;
  }

  std::unique_ptr<aws::SsmClient> ssm_;
  fs::path old_cwd_;
  testing_support::ScratchDir scratch_;
  fs::path work_ = scratch_.path();
  mode_t old_umask_ = 0;
};

TEST_F(SsmKeyTest, WritesTheValueExactlyOwnerOnlyAndNeverLogsIt) {
  struct Row {
    const char* name;
    const char* key_name;
    std::optional<std::string> earlier;  // content of a file already there (mode 0644)
  };
  const std::vector<Row> rows = {
      {"new file", "k1", std::nullopt},
      {"longer file replaced", "k2", std::string(4096, 'x')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string parameter = std::string(kSsmSecretsPrefix) + row.key_name;
    putSecureString(parameter, kKey);
    if (row.earlier) {
      std::ofstream(row.key_name) << *row.earlier;
      fs::permissions(row.key_name, fs::perms(0644));
    }
    Args args;
    args.key_name = row.key_name;
    args.dry_run = true;  // the retrieval does not look at it
    restartJournal();
    LogCapture log;

    getPemKeyFromSSM(*ssm_, parameter, args);

    EXPECT_EQ(readFile(row.key_name), kKey);  // no line feed added
    struct stat info {};
    ASSERT_EQ(::stat(row.key_name, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const auto sent = journal("GetParameter");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("params").value("Name", ""), parameter);
    EXPECT_EQ(sent[0].at("params").value("WithDecryption", false), true);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"info|- Download pem key " + parameter + " from SSM"});
  }
}

TEST_F(SsmKeyTest, FailuresWriteNoKeyAndNameNoSecret) {
  const std::string stored = std::string(kSsmSecretsPrefix) + "k-stored";
  putSecureString(stored, kKey);
  struct Row {
    const char* name;
    std::string parameter;
    std::string key_name;
    bool service_error;  // else a file system error
  };
  const std::vector<Row> rows = {
      {"parameter missing", std::string(kSsmSecretsPrefix) + "no-such-key", "k-missing", true},
      {"folder missing", stored, "no/such/folder/k", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An older key of that name stays as it was when nothing could be fetched.
    if (row.service_error) std::ofstream(row.key_name) << "older key";
    Args args;
    args.key_name = row.key_name;
    std::string message;
    try {
      getPemKeyFromSSM(*ssm_, row.parameter, args);
      ADD_FAILURE() << "no failure";
    } catch (const aws::ServiceError& failure) {
      EXPECT_TRUE(row.service_error);
      EXPECT_EQ(failure.code(), "ParameterNotFound");
      message = failure.what();
    } catch (const std::system_error& failure) {
      EXPECT_FALSE(row.service_error);
      EXPECT_EQ(failure.code(), std::errc::no_such_file_or_directory);
      message = failure.what();
    }
    EXPECT_EQ(message.find(kKeyBody), std::string::npos) << message;
    if (row.service_error)
      EXPECT_EQ(readFile(row.key_name), "older key");
    else
      EXPECT_FALSE(fs::exists(row.key_name));
  }
}

}  // namespace
}  // namespace probefleet
