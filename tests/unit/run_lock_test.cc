// The VPC lock's object: its text both ways, liveness on S3's times, the
// command line it records without secrets, and the lock-related options.

#include "probefleet/guard/run_lock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aws/base/clock.h"
#include "probefleet/core/options.h"

namespace {

using probefleet::LockHolder;

TEST(RunLock, HolderMakesTheRoundTripAndOnlyACompleteObjectIsALock) {
  const LockHolder holder{
      "0123abcd", "ci-7", "builder", "revert", "2026-12-09T11:20:00Z", "probefleet --revert",
      4242,       17};
  const auto parsed = probefleet::parseLockHolder(probefleet::formatLockHolder(holder));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(probefleet::describeHolder(*parsed),
            "run 0123abcd (host ci-7, pid 4242, user builder, mode revert) since "
            "2026-12-09T11:20:00Z");
  EXPECT_EQ(parsed->command, holder.command);
  EXPECT_EQ(parsed->lease_seconds, 17);
  LockHolder given_back = holder;
  given_back.renewal = 9;
  given_back.released = true;
  const auto reread = probefleet::parseLockHolder(probefleet::formatLockHolder(given_back));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->renewal, 9);
  EXPECT_TRUE(reread->released);

  const std::string fields =
      R"("run_id":"r","host":"h","user":"u","mode":"deploy","started":"s","command":"c","pid":1)";
  const std::vector<std::pair<std::string, bool>> bodies = {
      {"{" + fields + R"(,"lease_seconds":300})", true},  // as written before renewals counted
      {"{" + fields + R"(,"lease_seconds":300,"renewal":4,"released":true})", true},
      {"{" + fields + R"(,"lease_seconds":300,"renewal":"4"})", false},
      {"{" + fields + R"(,"lease_seconds":300,"released":1})", false},
      {"{" + fields + R"(,"lease_seconds":0})", false},
      {"{" + fields + R"(,"lease_seconds":"300"})", false},
      {"{" + fields + R"(,"lease_seconds":2.5})", false},
      {"{" + fields + "}", false},
      {"[1]", false},
      {"", false},
      {"{\"run_id\":", false},
  };
  for (const auto& [body, is_lock] : bodies) {
    EXPECT_EQ(probefleet::parseLockHolder(body).has_value(), is_lock) << body;
  }
}

TEST(RunLock, LiveUntilTheLeaseRunsOutOnS3sClock) {
  const auto at = [](const std::string& text) { return *probefleet::parseS3Time(text); };
  LockHolder holder;
  holder.lease_seconds = 300;
  const auto written = at("Wed, 09 Dec 2026 11:20:00 GMT");
  EXPECT_EQ(written, at("2026-12-09T11:20:00Z"));
  EXPECT_EQ(written, at("2026-12-09T11:20:00.500Z"));  // listings carry milliseconds
  EXPECT_TRUE(probefleet::isLive(holder, written, at("2026-12-09T11:25:00Z")));  // cut seconds
  EXPECT_FALSE(probefleet::isLive(holder, written, at("2026-12-09T11:25:01Z")));
  holder.released = true;  // given back: free at once
  EXPECT_FALSE(probefleet::isLive(holder, written, written));
  EXPECT_EQ(aws::formatIsoTime(written), "2026-12-09T11:20:00Z");
  for (const char* bad : {"", "2026-12-09 11:20:00", "2026-12-09T11:20:00", "Wed, 09 Dec 2026",
                          "2026-12-09T11:20:00.Z", "2026-12-09T11:20:00Zjunk"}) {
    EXPECT_FALSE(probefleet::parseS3Time(bad)) << bad;
  }
}

TEST(RunLock, CommandLineKeepsNoSecret) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"--revert", "--s3_bucket", "b", "--key_name", "k1"},
       "probefleet --revert --s3_bucket b --key_name k1"},
      {{"--session_token", "IQoJb3JpZ2luX2Vj", "--x"}, "probefleet --session_token **** --x"},
      {{"--aws-secret=abc", "--password", "--next"},
       "probefleet --aws-secret=**** --password --next"},
      {{"--tag_resource", "Owner,AKIAIOSFODNN7EXAMPLE"}, "probefleet --tag_resource ****"},
      {{"--tag_resource", "k,wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
       "probefleet --tag_resource ****"},
      {{"--private_subnet_id", "subnet-0123456789abcdef0123456789abcdef01"},
       "probefleet --private_subnet_id subnet-0123456789abcdef0123456789abcdef01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probefleet::commandForLock("probefleet", c.arguments), c.expected);
  }
}

TEST(RunLock, LeaseIsWholeSecondsUpToADayAndForceUnlockNeedsABucket) {
  const std::vector<std::string> base = {"--test_config", "t", "--backup_folder", "k"};
  const std::vector<std::pair<std::string, long long>> cases = {
      {"", probefleet::kDefaultLeaseSeconds},
      {"5", 5},
      {"86400", 86400},
      {"0", -1},
      {"-3", -1},
      {"1.5", -1},
      {"86401", -1},
      {"ten", -1}};
  for (const auto& [value, lease] : cases) {
    std::vector<std::string> arguments = base;
    if (!value.empty()) arguments.insert(arguments.end(), {"--lock_lease_seconds", value});
    const auto parsed = probefleet::parseArgs(arguments);
    if (lease < 0) {
      EXPECT_EQ(parsed.kind, probefleet::ParseResult::Kind::kError) << value;
    } else {
      ASSERT_EQ(parsed.kind, probefleet::ParseResult::Kind::kArgs) << parsed.text;
      EXPECT_EQ(probefleet::leaseSecondsOf(parsed.args, probefleet::kDefaultLeaseSeconds), lease);
    }
  }
  std::vector<std::string> unlock = base;
  unlock.push_back("--force_unlock");
  EXPECT_EQ(probefleet::parseArgs(unlock).kind, probefleet::ParseResult::Kind::kError);
  unlock.insert(unlock.end(), {"--s3_bucket", "b"});
  EXPECT_TRUE(probefleet::parseArgs(unlock).args.force_unlock);
  EXPECT_NE(probefleet::helpText().find("--force_unlock"), std::string::npos);
}

}  // namespace
