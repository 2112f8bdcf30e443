// Known secrets fed through every credential source and the key paths must
// never surface in what a run leaves behind: its console (both modes), the
// log file and its uploaded copy, and the run report. The credentials the
// chain obtains for itself (AssumeRole, SSO, web identity, container,
// instance metadata) are read back from moto's own inspection API, so the
// program needs no way of showing them.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aws/auth/credentials.h"
#include "aws/config/config.h"
#include "aws/http/curl_transport.h"
#include "aws/services/s3.h"
#include "aws/services/sso.h"
#include "support/e2e.h"
#include "support/files.h"
#include "support/sandbox.h"
#include "support/serialization.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::Sandbox;
using testing_support::writeFile;

const std::string kUnset(testing_support::kUnsetEnv);
constexpr const char* kStartUrl = "https://sandbox-corp.awsapps.com/start";
constexpr const char* kWebToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJwb2QtNyJ9.V2ViSWRTaWduYXR1cmU";
constexpr const char* kContainerToken = "ctr-auth-9f4Kq2ZxWm7Lp0Rt";

// The pieces of a secret that must not appear: every 8 characters of it, or
// for a PEM key each base64 line of its body and the body's first 16.
std::vector<std::string> fragments(const std::string& secret) {
  std::vector<std::string> out;
  if (secret.find("-----BEGIN") != std::string::npos) {
    std::string body;
    std::istringstream lines(secret);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.starts_with("-----")) continue;
      out.push_back(line);
      body += line;
    }
    out.push_back(body.substr(0, 16));
    return out;
  }
  for (std::size_t at = 0; at + 8 <= secret.size(); ++at) out.push_back(secret.substr(at, 8));
  return out;
}

class SecretsE2eTest : public testing_support::E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    resetWorld();
    sandbox_.control("POST", "sso", {{"reset", true}});
    writeTestConfig("run/tc.json");
    const std::string user_secret = world_["user"]["secret_access_key"];
    secrets_ = {{user_secret, "the user's secret key"},
                {kWebToken, "the web identity token"},
                {kContainerToken, "the container token"}};
    base_env_ = env_;  // the reseeded world's, at the e2e tests' pace
    base_env_["AWS_ACCESS_KEY_ID"] = base_env_["AWS_SECRET_ACCESS_KEY"] = kUnset;
    base_env_["HOME"] = home();
    base_env_["AWS_CONFIG_FILE"] = home() + "/.aws/config";
    base_env_["AWS_SHARED_CREDENTIALS_FILE"] = home() + "/.aws/credentials";
    const std::string roles = "arn:aws:iam::" + world_["account"].get<std::string>() + ":role/";
    writeFile(home() + "/.aws/credentials",
              "[base]\naws_access_key_id = " + world_["user"]["access_key_id"].get<std::string>() +
                  "\naws_secret_access_key = " + user_secret + "\n");
    config_ = "[profile chain]\nrole_arn = " + roles + "deploy-role\nsource_profile = base\n" +
              "[profile modern]\nsso_session = corp\nsso_account_id = " +
              world_["account"].get<std::string>() +
              "\nsso_role_name = deploy-role\n[sso-session corp]\nsso_start_url = " + kStartUrl +
              "\nsso_region = us-east-1\nsso_registration_scopes = sso:account:access\n";
    writeFile(home() + "/.aws/config", config_);
    writeFile(dir_ / "web-token", kWebToken);
    role_arn_ = roles + "workflow-role";
  }
  void TearDown() override {
    E2eTest::TearDown();
    sandbox_.imds({{"reset", true}});
  }

  std::string home() const { return (dir_ / "home").string(); }

  // Temporary credentials botocore obtains by AssumeRole, for the sources
  // that are handed credentials rather than fetching them.
  json mintedByBotocore() {
    json env = json::object();
    for (const auto& [name, value] : base_env_) {
      env[name] = value == kUnset ? json(nullptr) : json(value);
    }
    json minted =
        testing_support::runOracle("credentials_oracle.py", {{"env", env}, {"profile", "chain"}});
    EXPECT_TRUE(minted.contains("token")) << minted.dump();
    secrets_.emplace(minted.value("secret_key", ""), "a minted secret key");
    secrets_.emplace(minted.value("token", ""), "a minted session token");
    return minted;
  }

  // Every secret the sandbox's STS handed out and the SSM key, as moto keeps
  // them, and whatever the SSO cache and backup folder hold now.
  void captureSecrets() {
    const json moto = sandbox_.control("GET", "models?service=sts,ssm");
    for (const json& role : moto["sts"]["AssumedRole"]) {
      secrets_.emplace(role["secret_access_key"].get<std::string>(),
                       "an assumed role's secret key");
      secrets_.emplace(role["session_token"].get<std::string>(), "an assumed role's session token");
    }
    for (const json& parameter : moto["ssm"]["Parameter"]) {
      const std::string value = parameter["value"];
      if (const auto begin = value.find("-----BEGIN"); begin != std::string::npos) {
        secrets_.emplace(value.substr(begin), "the SSM key");
      }
    }
    for (const fs::path& folder : {fs::path(home()) / ".aws/sso/cache", dir_ / "run/keys"}) {
      if (!fs::exists(folder)) continue;
      for (const auto& file : fs::directory_iterator(folder)) {
        if (file.path().extension() == ".pem") {
          secrets_.emplace(readFile(file.path()), "the key pair's .pem");
          continue;
        }
        const json cache = json::parse(readFile(file.path()), nullptr, false);
        for (const char* key : {"accessToken", "refreshToken", "clientSecret"}) {
          if (cache.is_object() && cache.contains(key))
            secrets_.emplace(cache[key].get<std::string>(), key);
        }
      }
    }
  }

  // The log objects the run put in the bucket, as S3 holds them.
  std::vector<std::pair<std::string, std::string>> uploadedLogs() {
    const aws::S3Client s3(sandbox_.clientConfig("s3"));
    std::vector<std::pair<std::string, std::string>> logs;
    for (const json& put : sandbox_.journal("s3", "PutObject")) {
      const std::string key = put["params"]["Key"];
      if (key.ends_with(".log"))
        logs.push_back({"s3://" + key, s3.getObject(world_["bucket"], key).body});
    }
    return logs;
  }

  // Runs the program from dir_/run with `extra` and searches every output.
  RunResult runAndSearch(const std::string& name, std::vector<std::string> extra,
                         const std::map<std::string, std::string>& env) {
    sandbox_.clearJournal();
    std::vector<std::string> argv = {"--test_config", "tc.json",       "--backup_folder",
                                     "keys",          "--report",      "report.json",
                                     "--s3_bucket",   world_["bucket"]};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> overrides = base_env_;
    for (const auto& [key, value] : env) overrides[key] = value;
    const RunResult r = testing_support::runIn(
        dir_ / "run", testing_support::programPath("probefleet"), argv, overrides);
    captureSecrets();
    std::vector<std::pair<std::string, std::string>> outputs = {
        {"stdout", r.out},
        {"stderr", r.err},
        {"the log file", readFile(dir_ / "run/keys/log/corvanta_testlibs.log")},
        {"the report", readFile(dir_ / "run/report.json")}};
    for (auto& log : uploadedLogs()) outputs.push_back(std::move(log));
    uploads_ = outputs.size() - 4;
    for (const auto& [secret, label] : secrets_) {
      if (secret.empty()) continue;
      for (const std::string& piece : fragments(secret)) {
        for (const auto& [where, text] : outputs) {
          EXPECT_EQ(text.find(piece), std::string::npos)
              << name << ": " << label << " leaks into " << where << " (\"" << piece << "\")\n"
              << text;
        }
      }
    }
    return r;
  }

  std::string config_, role_arn_;
  std::map<std::string, std::string> base_env_;
  std::map<std::string, std::string> secrets_;  // value -> what it is
  std::size_t uploads_ = 0;                     // log objects read back by the last run
};

TEST_F(SecretsE2eTest, NoCredentialSourceLeaksItsSecrets) {
  const json env_keys = mintedByBotocore();
  const json profile_keys = mintedByBotocore();
  const json process_keys = mintedByBotocore();
  writeFile(home() + "/.aws/credentials",
            readFile(home() + "/.aws/credentials") +
                "[static]\naws_access_key_id = " + profile_keys["access_key"].get<std::string>() +
                "\naws_secret_access_key = " + profile_keys["secret_key"].get<std::string>() +
                "\naws_session_token = " + profile_keys["token"].get<std::string>() + "\n");
  const json process_doc = {{"Version", 1},
                            {"AccessKeyId", process_keys["access_key"]},
                            {"SecretAccessKey", process_keys["secret_key"]},
                            {"SessionToken", process_keys["token"]}};
  writeFile(dir_ / "process.sh", "#!/bin/sh\necho '" + process_doc.dump() + "'\n");
  fs::permissions(dir_ / "process.sh", fs::perms::owner_all);
  writeFile(home() + "/.aws/config", config_ + "[profile process]\ncredential_process = " +
                                         (dir_ / "process.sh").string() + "\n");
  sandbox_.control("POST", "sso",
                   {{"clients",
                     {{{"client_id", "cid-corp"},
                       {"client_secret", "sso-client-secret-Hq83VnZ0x"},
                       {"refresh_token", "sso-refresh-Tk29LmQa8Wd"}}}}});
  writeFile(home() + "/.aws/sso/cache/" + aws::ssoTokenCacheFile("corp"),
            json{{"startUrl", kStartUrl},
                 {"region", "us-east-1"},
                 {"accessToken", "sso-access-ended-Ww7Bn3Rk"},
                 {"expiresAt", "2000-01-01T00:00:00Z"},
                 {"clientId", "cid-corp"},
                 {"clientSecret", "sso-client-secret-Hq83VnZ0x"},
                 {"registrationExpiresAt", "2099-01-01T00:00:00Z"},
                 {"refreshToken", "sso-refresh-Tk29LmQa8Wd"}}
                .dump());
  sandbox_.container({{"authorization", kContainerToken}});

  struct Source {
    const char* name;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
  };
  const std::vector<Source> sources = {
      {"environment",
       {},
       {{"AWS_ACCESS_KEY_ID", env_keys["access_key"]},
        {"AWS_SECRET_ACCESS_KEY", env_keys["secret_key"]},
        {"AWS_SESSION_TOKEN", env_keys["token"]}}},
      {"static profile", {"--profile", "static"}, {}},
      {"credential_process", {"--profile", "process"}, {}},
      {"AssumeRole profile", {"--profile", "chain"}, {}},
      {"SSO profile, token renewed", {"--profile", "modern"}, {}},
      {"web identity",
       {},
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", (dir_ / "web-token").string()},
        {"AWS_ROLE_ARN", role_arn_}}},
      {"container",
       {},
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", sandbox_.endpoint() + "/container/credentials"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", kContainerToken}}},
      {"instance metadata", {}, {}},
  };
  for (const Source& source : sources) {
    for (const bool log_console : {false, true}) {
      const std::string name = source.name + std::string(log_console ? " --log_console" : "");
      std::vector<std::string> extra = {"--dry_run", "--workflow_account_role", "workflow-role",
                                        "--key_name", "probefleet-workflow-key"};
      extra.insert(extra.end(), source.extra.begin(), source.extra.end());
      if (log_console) extra.push_back("--log_console");
      const RunResult r = runAndSearch(name, extra, source.env);
      EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
      // The secrets were in play: the key was fetched and EC2 took the
      // credentials.
      EXPECT_EQ(sandbox_.journal("ssm", "GetParameter").at(0)["status"], 200) << name;
      EXPECT_EQ(sandbox_.journal("ec2", "DescribeImages").at(0)["status"], 200) << name;
    }
  }
}

TEST_F(SecretsE2eTest, FullAndFailingRunsLeakNoSecrets) {
  const json keys = mintedByBotocore();
  const std::map<std::string, std::string> env_keys = {
      {"AWS_ACCESS_KEY_ID", keys["access_key"]},
      {"AWS_SECRET_ACCESS_KEY", keys["secret_key"]},
      {"AWS_SESSION_TOKEN", keys["token"]}};
  const std::string leaked = keys["secret_key"];
  writeFile(dir_ / "bad-process.sh", "#!/bin/sh\necho '{\"SecretAccessKey\": \"" + leaked +
                                         "\"}'\necho \"cannot renew " + leaked +
                                         "\" >&2\nexit 3\n");
  fs::permissions(dir_ / "bad-process.sh", fs::perms::owner_all);
  writeFile(home() + "/.aws/config", config_ + "[profile bad-process]\ncredential_process = " +
                                         (dir_ / "bad-process.sh").string() + "\n");

  struct Run {
    const char* name;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    json faults;  // null: none
    std::function<void()> before;
    int status;
    std::string expected;  // in stderr
  };
  const std::vector<Run> runs = {
      {"full deploy", {}, env_keys, nullptr, nullptr, 0, ""},
      {"revert", {"--revert", "--log_console"}, env_keys, nullptr, nullptr, 0, ""},
      {"EC2 refuses RunInstances",
       {"--log_console"},
       env_keys,
       {{"rules",
         {{{"service", "ec2"},
           {"action", "RunInstances"},
           {"status", 400},
           {"code", "InvalidParameterValue"},
           {"message", "refused by the test"}}}}},
       nullptr,
       1,
       "InvalidParameterValue"},
      {"SSO token the portal does not know",
       {"--profile", "modern", "--dry_run"},
       {},
       nullptr,
       [this] {
         writeFile(home() + "/.aws/sso/cache/" + aws::ssoTokenCacheFile("corp"),
                   json{{"startUrl", kStartUrl},
                        {"region", "us-east-1"},
                        {"accessToken", "sso-unknown-Zr4Pq8Lm2Xv"},
                        {"expiresAt", "2099-01-01T00:00:00Z"}}
                       .dump());
       },
       1,
       "aws sso login"},
      {"credential_process fails",
       {"--profile", "bad-process", "--dry_run"},
       {},
       nullptr,
       nullptr,
       1,
       "credential_process"},
      {"STS rejects the web identity token",
       {"--dry_run"},
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", (dir_ / "web-token").string()},
        {"AWS_ROLE_ARN", role_arn_}},
       {{"rules",
         {{{"service", "sts"},
           {"action", "AssumeRoleWithWebIdentity"},
           {"status", 400},
           {"code", "InvalidIdentityToken"},
           {"message", "Incorrect token audience"}}}}},
       nullptr,
       1,
       "InvalidIdentityToken"},
  };
  for (const Run& run : runs) {
    sandbox_.clearFaults();
    if (!run.faults.is_null()) sandbox_.setFaults(run.faults);
    if (run.before) run.before();
    const RunResult r = runAndSearch(run.name, run.extra, run.env);
    EXPECT_EQ(r.status, run.status) << run.name << "\n" << r.err;
    EXPECT_NE(r.err.find(run.expected), std::string::npos) << run.name << "\n" << r.err;
    if (run.extra.empty()) {  // the full deploy: its log goes up
      EXPECT_EQ(uploads_, 1u) << run.name << ": the uploaded log was not searched";
    }
  }
  // The full deploy wrote its key pair's private key, and it was searched for.
  EXPECT_TRUE(std::any_of(secrets_.begin(), secrets_.end(),
                          [](const auto& s) { return s.second == "the key pair's .pem"; }));
}

}  // namespace
