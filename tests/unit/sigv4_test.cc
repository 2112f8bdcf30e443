// Our SigV4 signatures checked against botocore's signers (SigV4Auth and
// S3SigV4Auth), run through tests/oracles/sign_oracle.py for the same
// requests, credentials and time.

#include "aws/auth/sigv4.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/serialization.h"

namespace {

using nlohmann::json;

// 2015-08-30T12:36:00Z, the date of the AWS signing examples.
const auto kTime = std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));

using testing_support::TempFile;
using testing_support::toHex;

json runOracle(const json& input) {
  return testing_support::runOracle("sign_oracle.py", input);
}

struct SignCase {
  SignCase(std::string name_, std::string method_, std::string endpoint_, std::string path_,
           aws::QueryParams query_, aws::Headers headers_, std::string body_, std::string service_,
           std::string region_, bool s3_ = false, std::string token_ = "",
           std::string payload_hash_ = "", bool body_from_file_ = false)
      : name(std::move(name_)),
        method(std::move(method_)),
        endpoint(std::move(endpoint_)),
        path(std::move(path_)),
        query(std::move(query_)),
        headers(std::move(headers_)),
        body(std::move(body_)),
        service(std::move(service_)),
        region(std::move(region_)),
        s3(s3_),
        token(std::move(token_)),
        payload_hash(std::move(payload_hash_)),
        body_from_file(body_from_file_) {}

  std::string name;
  std::string method;
  std::string endpoint;
  std::string path;  // wire path, already encoded
  aws::QueryParams query;
  aws::Headers headers;
  std::string body;
  std::string service;
  std::string region;
  bool s3;
  std::string token;
  std::string payload_hash;  // "" or "UNSIGNED-PAYLOAD"
  bool body_from_file;
};

std::string s3Key(const std::string& bucket, const std::string& key) {
  return "/" + bucket + "/" + aws::uriEncode(key, /*keep_slash=*/true);
}

const std::string kForm = "application/x-www-form-urlencoded; charset=utf-8";

std::vector<SignCase> signCases() {
  return {
      {"Ec2GetWithAwkwardQuery",
       "GET",
       "https://ec2.us-east-1.amazonaws.com",
       "/",
       {{"Action", "DescribeSubnets"},
        {"Filter.1.Value.1", "a b/c+d=e&f*g"},
        {"Empty", ""},
        {"Filter.1.Name", "tag:Name"},
        {"Unicode", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
        {"Repeated", "b"},
        {"Repeated", "a"},
        {"Repeated", ""}},
       {},
       "",
       "ec2",
       "us-east-1"},
      {"QuerySortsByEncodedKeyThenValue",
       "GET",
       "http://127.0.0.1:5000",
       "/",
       {{"a", "1"},
        {"A", "2"},
        {"a b", "3"},
        {"a-b", "4"},
        {"a_b", "5"},
        {"~", "6"},
        {"x", "10"},
        {"x", "2"},
        {"x", "1+"},
        {"%", "7"}},
       {},
       "",
       "ec2",
       "eu-west-1"},
      {"Ec2FormPostOnLocalPort",
       "POST",
       "http://127.0.0.1:5000",
       "/",
       {},
       {{"Content-Type", kForm}},
       "Action=DescribeVpcs&Version=2016-11-15",
       "ec2",
       "us-east-1"},
      {"Ec2FormPostWithSessionToken",
       "POST",
       "https://ec2.eu-west-1.amazonaws.com",
       "/",
       {},
       {{"Content-Type", kForm}},
       "Action=RunInstances&MinCount=1&MaxCount=1&ClientToken=x%2By",
       "ec2",
       "eu-west-1",
       false,
       "FwoGZXIvYXdzEJr//////////wEaDOk/token+with=chars"},
      {"IamFormPost",
       "POST",
       "https://iam.amazonaws.com",
       "/",
       {},
       {{"Content-Type", kForm}},
       "Action=GetRole&RoleName=corvanta-test-ec2-role&Version=2010-05-08",
       "iam",
       "us-east-1"},
      {"StsAssumeRoleWithToken",
       "POST",
       "https://sts.eu-west-1.amazonaws.com",
       "/",
       {},
       {{"Content-Type", kForm}},
       "Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fr&"
       "RoleSessionName=s&Version=2011-06-15",
       "sts",
       "eu-west-1",
       false,
       "session-token-value"},
      {"IamChinaPartition",
       "POST",
       "https://iam.cn-north-1.amazonaws.com.cn",
       "/",
       {},
       {{"Content-Type", kForm}},
       "Action=ListRoles&Version=2010-05-08",
       "iam",
       "cn-north-1"},
      {"SsmJsonPost",
       "POST",
       "https://ssm.cn-north-1.amazonaws.com.cn",
       "/",
       {},
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParameter"}},
       R"({"Name": "/corvanta/workflow/secrets/k\u00e9y", "WithDecryption": true})",
       "ssm",
       "cn-north-1"},
      {"SsmJsonPostNonAsciiBody",
       "POST",
       "http://localhost:4566",
       "/",
       {},
       {{"Content-Type", "application/x-amz-json-1.1"},
        {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
       "{\"Path\": \"/caf\xc3\xa9/\", \"Recursive\": true}",
       "ssm",
       "eu-west-1",
       false,
       "tok"},
      {"S3PutSignedPayload",
       "PUT",
       "https://s3.eu-west-1.amazonaws.com",
       s3Key("bucket", "backups/vpc-1/key.pem"),
       {},
       {{"Content-Type", "application/octet-stream"}, {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}},
       "-----BEGIN RSA PRIVATE KEY-----\nabc\n",
       "s3",
       "eu-west-1",
       true},
      {"S3PutUnsignedPayload",
       "PUT",
       "https://s3.us-east-1.amazonaws.com",
       s3Key("bucket", "log/corvanta_testlibs.log"),
       {},
       {},
       "log line\n",
       "s3",
       "us-east-1",
       true,
       "",
       "UNSIGNED-PAYLOAD"},
      {"S3PutFromFileRange",
       "PUT",
       "http://127.0.0.1:5000",
       s3Key("bucket", "big/part"),
       {{"partNumber", "2"}, {"uploadId", "a/b+c=="}},
       {},
       std::string("file range \0 with a NUL byte", 27),
       "s3",
       "us-east-1",
       true,
       "",
       "",
       true},
      {"S3GetKeyWithSpaces",
       "GET",
       "https://s3.eu-west-1.amazonaws.com",
       s3Key("bucket", "my folder/my key.txt"),
       {},
       {},
       "",
       "s3",
       "eu-west-1",
       true},
      {"S3HeadKeyWithReservedCharacters",
       "HEAD",
       "https://s3.us-east-1.amazonaws.com",
       s3Key("bucket", "a+b~c%d=e&f?g#h:i@j"),
       {},
       {},
       "",
       "s3",
       "us-east-1",
       true},
      {"S3DeleteNonAsciiKey",
       "DELETE",
       "https://s3.eu-west-1.amazonaws.com",
       s3Key("bucket", "r\xc3\xa9sum\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt"),
       {},
       {},
       "",
       "s3",
       "eu-west-1",
       true},
      {"S3GetConsecutiveSlashesKeptAsIs",
       "GET",
       "http://127.0.0.1:5000",
       s3Key("bucket", "a//b///c/./d/../e"),
       {},
       {},
       "",
       "s3",
       "us-east-1",
       true},
      {"S3ListObjectsV2",
       "GET",
       "https://s3.eu-west-1.amazonaws.com",
       "/bucket",
       {{"list-type", "2"},
        {"prefix", "backups/vpc-1/"},
        {"continuation-token", "1+a/b=="},
        {"encoding-type", "url"}},
       {},
       "",
       "s3",
       "eu-west-1",
       true},
      {"S3ChinaWithSessionToken",
       "GET",
       "https://s3.cn-north-1.amazonaws.com.cn",
       s3Key("bucket", "key"),
       {},
       {},
       "",
       "s3",
       "cn-north-1",
       true,
       "cn-token"},
      {"S3VirtualHostedBucket",
       "GET",
       "https://my-bucket.s3.eu-west-1.amazonaws.com",
       "/" + aws::uriEncode("x y/z", true),
       {},
       {},
       "",
       "s3",
       "eu-west-1",
       true},
      {"NonS3PathNormalisedAndEncodedTwice",
       "GET",
       "http://127.0.0.1:5000/prefix",
       "/a/./b/../c%20d//e~f/",
       {{"q", "1"}},
       {},
       "",
       "ec2",
       "us-east-1"},
      {"HeaderValuesTrimmedAndRepeatsJoined",
       "POST",
       "http://127.0.0.1:5000",
       "/",
       {},
       {{"Content-Type", "  application/x-amz-json-1.1  "},
        {"X-Amz-Meta-Tag", "one   two\tthree"},
        {"x-amz-meta-tag", "four"},
        {"User-Agent", "probefleet/0.1"},
        {"Expect", "100-continue"},
        {"X-Amz-Target", "AmazonSSM.GetParameter"}},
       "{}",
       "ssm",
       "us-east-1"},
      {"DefaultPortAndUpperCaseHostDropped",
       "GET",
       "HTTPS://EC2.EU-WEST-1.AMAZONAWS.COM:443",
       "/",
       {{"Action", "DescribeRegions"}},
       {},
       "",
       "ec2",
       "eu-west-1"},
      {"NonDefaultHttpsPortKept",
       "GET",
       "https://localhost:8443",
       "/",
       {{"Action", "X"}},
       {},
       "",
       "ec2",
       "us-east-1"},
      {"S3EmptyPutOfFolderMarker",
       "PUT",
       "https://s3.eu-west-1.amazonaws.com",
       s3Key("bucket", "backups/"),
       {},
       {},
       "",
       "s3",
       "eu-west-1",
       true},
      {"OddPercentEncodingInPathEncodedAgain",
       "GET",
       "https://ec2.us-east-1.amazonaws.com",
       "/a%2Fb/%7e%41/100%/%zz/",
       {{"Action", "DescribeVpcs"}},
       {},
       "",
       "ec2",
       "us-east-1"},
      {"RepeatedQueryKeysWithEmptyAndReservedValues",
       "GET",
       "https://ec2.us-east-1.amazonaws.com",
       "/",
       {{"k", ""},
        {"k", "="},
        {"k", ""},
        {"k", "&"},
        {"a=b", "c&d"},
        {"tilde~", "~+ /"},
        {"pct", "%41%"},
        {"u", "\xc3\xbc\xf0\x9f\x98\x80"}},
       {},
       "",
       "ec2",
       "us-east-1"},
      {"UnicodePathNonS3",
       "GET",
       "http://127.0.0.1:5000",
       "/caf%C3%A9/%E2%82%AC/..//%F0%9F%98%80",
       {},
       {},
       "",
       "ec2",
       "us-east-1"},
      {"S3UnicodeKeyWithDotSegmentsKept",
       "GET",
       "https://s3.eu-west-1.amazonaws.com",
       s3Key("bucket", "\xe6\x97\xa5\xe6\x9c\xac/./../\xf0\x9f\x98\x80 x+y~z"),
       {},
       {},
       "",
       "s3",
       "eu-west-1",
       true},
      {"HeaderWhitespaceTabsEmptyValuesAndCase",
       "POST",
       "http://127.0.0.1:5000",
       "/",
       {},
       {{"X-Amz-Meta-Empty", ""},
        {"X-Amz-Meta-Tabs", "\ta\t\tb  c \t"},
        {"X-AMZ-META-CASE", "Mixed Case"},
        {"x-amz-meta-case", "  second  "},
        {"X-Amz-Meta-Blank", "   "}},
       "{}",
       "ssm",
       "us-east-1"},
  };
}

class SignedCase {
 public:
  explicit SignedCase(const SignCase& c) : case_(c) {
    request.method = c.method;
    request.endpoint = aws::Endpoint::parse(c.endpoint);
    request.path = c.path;
    request.query = c.query;
    request.headers = c.headers;
    if (c.body_from_file) {
      // The range sits between other bytes that must not be hashed.
      file_.write("HEADER" + c.body + "TRAILER");
      request.body_file = aws::FileRange{file_.path(), 6, c.body.size()};
    } else {
      request.body = c.body;
    }
    params.credentials.access_key_id = "AKIDEXAMPLE";
    params.credentials.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    params.credentials.session_token = c.token;
    params.region = c.region;
    params.service = c.service;
    params.time = kTime;
    params.s3 = c.s3;
    params.payload_hash = c.payload_hash;
  }

  json oracleInput() const {
    json params_json = json::array();
    for (const auto& [k, v] : case_.query) params_json.push_back({k, v});
    json headers_json = json::array();
    for (const auto& [k, v] : case_.headers) headers_json.push_back({k, v});
    return {{"method", case_.method},
            {"url", request.endpoint.url() + case_.path},
            {"params", params_json},
            {"headers", headers_json},
            {"body_hex", toHex(case_.body)},
            {"service", case_.service},
            {"region", case_.region},
            {"s3", case_.s3},
            {"unsigned_payload", case_.payload_hash == "UNSIGNED-PAYLOAD"},
            {"access_key", params.credentials.access_key_id},
            {"secret_key", params.credentials.secret_access_key},
            {"token", case_.token},
            {"timestamp", aws::amzDate(kTime)}};
  }

  aws::HttpRequest request;
  aws::SigningParams params;

 private:
  SignCase case_;
  TempFile file_;
};

TEST(SigV4Conformance, AuthorizationMatchesBotocore) {
  const auto cases = signCases();
  ASSERT_GE(cases.size(), 20u);
  std::vector<std::unique_ptr<SignedCase>> signed_cases;
  json input = json::array();
  for (const auto& c : cases) {
    signed_cases.push_back(std::make_unique<SignedCase>(c));
    input.push_back(signed_cases.back()->oracleInput());
  }
  const json expected = runOracle(input);
  ASSERT_EQ(expected.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    SignedCase& sc = *signed_cases[i];
    aws::HttpRequest unsigned_request = sc.request;
    aws::signRequest(sc.request, sc.params);
    const std::string* authorization = sc.request.header("Authorization");
    ASSERT_NE(authorization, nullptr);

    // Our canonical request, for the failure message only.
    aws::HttpRequest for_diagnosis = sc.request;
    std::erase_if(for_diagnosis.headers,
                  [](const aws::Header& h) { return h.first == "Authorization"; });
    const std::string* sent_hash = sc.request.header("X-Amz-Content-SHA256");
    const std::string ours = aws::canonicalRequest(
        for_diagnosis, sc.params, sent_hash ? *sent_hash : aws::sha256Hex(cases[i].body), nullptr);
    EXPECT_EQ(*authorization, expected[i]["authorization"].get<std::string>())
        << "ours:\n"
        << ours << "\n\nbotocore:\n"
        << expected[i]["canonical_request"].get<std::string>();

    // The headers that are signed must also be the ones sent.
    for (const auto& pair : expected[i]["headers"]) {
      const std::string name = pair[0];
      if (name == "Authorization") continue;
      const std::string value = pair[1];
      const bool sent = std::any_of(
          sc.request.headers.begin(), sc.request.headers.end(), [&](const aws::Header& h) {
            return strcasecmp(h.first.c_str(), name.c_str()) == 0 && h.second == value;
          });
      EXPECT_TRUE(sent) << name << ": " << value;
    }
  }
}

TEST(SigV4, ResigningReplacesThePreviousSignatureAndDate) {
  aws::HttpRequest request;
  request.endpoint = aws::Endpoint::parse("http://127.0.0.1:5000");
  aws::SigningParams params;
  params.credentials = {"AKID", "SECRET", "TOKEN", std::nullopt};
  params.region = "us-east-1";
  params.service = "ec2";
  params.time = kTime;
  aws::signRequest(request, params);
  const std::string first = *request.header("Authorization");

  params.time = kTime + std::chrono::hours(25);
  params.credentials.session_token.clear();
  aws::signRequest(request, params);
  int authorizations = 0;
  for (const auto& h : request.headers) authorizations += h.first == "Authorization";
  EXPECT_EQ(authorizations, 1);
  EXPECT_NE(*request.header("Authorization"), first);
  EXPECT_EQ(*request.header("X-Amz-Date"), "20150831T133600Z");
  EXPECT_EQ(request.header("X-Amz-Security-Token"), nullptr);
  EXPECT_NE(request.header("Authorization")->find("/20150831/"), std::string::npos);
}

TEST(SigV4, HashesOfDataAndFileRanges) {
  EXPECT_EQ(aws::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(aws::sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  TempFile file;
  // Larger than one read buffer so that the chunked loop runs more than once.
  std::string content(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < content.size(); i += 4097) content[i] = static_cast<char>(i % 251);
  file.write(content);
  EXPECT_EQ(aws::sha256HexOfFile({file.path(), 0, content.size()}), aws::sha256Hex(content));
  EXPECT_EQ(aws::sha256HexOfFile({file.path(), 1000, 2 * 1024 * 1024}),
            aws::sha256Hex(content.substr(1000, 2 * 1024 * 1024)));
  EXPECT_EQ(aws::sha256HexOfFile({file.path(), 5, 0}), aws::sha256Hex(""));
  EXPECT_THROW(aws::sha256HexOfFile({file.path(), content.size() - 10, 11}), std::runtime_error);
  EXPECT_THROW(aws::sha256HexOfFile({file.path() + ".missing", 0, 1}), std::runtime_error);
}

TEST(SigV4, AmzDateIsUtcAndDropsFractions) {
  EXPECT_EQ(aws::amzDate(kTime + std::chrono::milliseconds(999)), "20150830T123600Z");
  EXPECT_EQ(aws::amzDate(std::chrono::system_clock::time_point{}), "19700101T000000Z");
}

}  // namespace
