// Our IAM, STS and SSM requests against botocore's serializer, and our
// parsing of answers in the shapes the services send.

#include <gtest/gtest.h>

#include "aws/services/iam.h"
#include "aws/services/ssm.h"
#include "aws/services/sts.h"
#include "fakes/fake_transport.h"
#include "fakes/test_client.h"
#include "support/serialization.h"

namespace {

using fakes::FakeTransport;
using nlohmann::json;
using testing_support::OracleRequest;

aws::HttpResponse ok(std::string body) {
  aws::HttpResponse response;
  response.status = 200;
  response.body = std::move(body);
  return response;
}

// A success answer every query action accepts: <XResponse><XResult/></XResponse>.
aws::HttpResponse emptyQueryAnswer(const aws::HttpRequest& request) {
  const std::string action = testing_support::decodeForm(request).at("Action");
  return ok("<" + action + "Response><" + action + "Result/></" + action + "Response>");
}

const char* kAssumeRoleAnswer =
    "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult>"
    "<Credentials><AccessKeyId>ASIARZPUZDIKLQZ73ZWC</AccessKeyId>"
    "<SecretAccessKey>7WAvpzNPDkmJUrzdC2nmDiEWXktaW0ni7UtMhcZb</SecretAccessKey>"
    "<SessionToken>FQoGZXIvYXdzEBYaDnuzCfCG1EJEq0bOYC57/G4db71d4+XnaEHnR/oKxLZ8FX=</SessionToken>"
    "<Expiration>2026-12-08T08:25:14.518654Z</Expiration></Credentials><AssumedRoleUser>"
    "<AssumedRoleId>AROARZPUZDIKJO7EQ73Y3:Corvanta_Workflow</AssumedRoleId>"
    "<Arn>arn:aws:sts::123456789012:assumed-role/corvanta-test-ec2-role/Corvanta_Workflow</Arn>"
    "</AssumedRoleUser><PackedPolicySize>6</PackedPolicySize></AssumeRoleResult>"
    "<ResponseMetadata><RequestId>Vr2Fo78v</RequestId></ResponseMetadata></AssumeRoleResponse>";

const char* kParameterAnswer =
    R"({"Parameter": {"Name": "/corvanta/workflow/secrets/k1", "Type": "SecureString",)"
    R"( "Value": "-----BEGIN KEY-----\nabc", "Version": 1, "LastModifiedDate": 1796714715.225,)"
    R"( "ARN": "arn:aws:ssm:us-east-1:123456789012:parameter/corvanta/workflow/secrets/k1",)"
    R"( "DataType": "text"}})";

struct Case {
  std::string name;
  OracleRequest oracle;
  std::function<void(const aws::ClientConfig&)> call;
  FakeTransport::Answer answer = emptyQueryAnswer;
};

const std::string kPolicyDocument =
    R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": ["s3:GetObject"],)"
    R"( "Resource": ["arn:aws:s3:::*"]}]})";
const std::string kTrustDocument =
    R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"Service":)"
    R"( "ec2.amazonaws.com"}, "Action": "sts:AssumeRole"}]})";
const std::string kPolicyArn = "arn:aws:iam::123456789012:policy/corvanta-test-ec2-policy";

std::vector<Case> cases() {
  using aws::IamClient;
  const std::vector<aws::IamTag> tags = {{"Name", "corvanta-test-ec2"}, {"team", "a b&c=d"}};
  const json tags_json = json::array(
      {{{"Key", "Name"}, {"Value", "corvanta-test-ec2"}}, {{"Key", "team"}, {"Value", "a b&c=d"}}});
  return {
      {"AssumeRole",
       {"sts",
        "AssumeRole",
        {{"RoleArn", "arn:aws:iam::123456789012:role/wf"},
         {"RoleSessionName", "Corvanta_Workflow"}}},
       [](const aws::ClientConfig& c) {
         aws::StsClient(c).assumeRole(
             {"arn:aws:iam::123456789012:role/wf", "Corvanta_Workflow", std::nullopt, ""});
       },
       [](const aws::HttpRequest&) { return ok(kAssumeRoleAnswer); }},
      {"AssumeRole with duration and external id",
       {"sts",
        "AssumeRole",
        {{"RoleArn", "arn:aws:iam::1:role/x"},
         {"RoleSessionName", "probe-s"},
         {"DurationSeconds", 900},
         {"ExternalId", "ext/1+2=x"}}},
       [](const aws::ClientConfig& c) {
         aws::StsClient(c).assumeRole({"arn:aws:iam::1:role/x", "probe-s", 900, "ext/1+2=x"});
       },
       [](const aws::HttpRequest&) { return ok(kAssumeRoleAnswer); }},
      {"GetCallerIdentity",
       {"sts", "GetCallerIdentity", json::object()},
       [](const aws::ClientConfig& c) { aws::StsClient(c).getCallerIdentity(); }},
      {"CreatePolicy",
       {"iam",
        "CreatePolicy",
        {{"PolicyName", "corvanta-test-ec2-policy"},
         {"PolicyDocument", kPolicyDocument},
         {"Description", "corvanta test ec2 policy"},
         {"Tags", tags_json}}},
       [tags](const aws::ClientConfig& c) {
         IamClient(c).createPolicy(
             {"corvanta-test-ec2-policy", kPolicyDocument, "corvanta test ec2 policy", tags});
       }},
      {"ListPolicies",
       {"iam",
        "ListPolicies",
        {{"Scope", "Local"}, {"OnlyAttached", true}, {"PolicyUsageFilter", "PermissionsPolicy"}}},
       [](const aws::ClientConfig& c) {
         IamClient(c).listPolicies({"Local", true, "PermissionsPolicy", ""});
       }},
      {"ListPolicies next page",
       {"iam", "ListPolicies", {{"OnlyAttached", false}, {"Marker", "abc/+="}}},
       [](const aws::ClientConfig& c) {
         IamClient(c).listPolicies({"", false, "", "abc/+="});
       }},
      {"DeletePolicy",
       {"iam", "DeletePolicy", {{"PolicyArn", kPolicyArn}}},
       [](const aws::ClientConfig& c) { IamClient(c).deletePolicy(kPolicyArn); }},
      {"CreateRole",
       {"iam",
        "CreateRole",
        {{"RoleName", "corvanta-test-ec2-role"},
         {"AssumeRolePolicyDocument", kTrustDocument},
         {"Description", "corvanta test ec2 role"}}},
       [](const aws::ClientConfig& c) {
         IamClient(c).createRole(
             {"corvanta-test-ec2-role", kTrustDocument, "corvanta test ec2 role", {}});
       }},
      {"CreateRole with tags",
       {"iam",
        "CreateRole",
        {{"RoleName", "r"}, {"AssumeRolePolicyDocument", "{}"}, {"Tags", tags_json}}},
       [tags](const aws::ClientConfig& c) {
         IamClient(c).createRole({"r", "{}", "", tags});
       }},
      {"GetRole",
       {"iam", "GetRole", {{"RoleName", "r"}}},
       [](const aws::ClientConfig& c) { IamClient(c).getRole("r"); }},
      {"DeleteRole",
       {"iam", "DeleteRole", {{"RoleName", "r"}}},
       [](const aws::ClientConfig& c) { IamClient(c).deleteRole("r"); }},
      {"AttachRolePolicy",
       {"iam", "AttachRolePolicy", {{"RoleName", "r"}, {"PolicyArn", kPolicyArn}}},
       [](const aws::ClientConfig& c) { IamClient(c).attachRolePolicy("r", kPolicyArn); }},
      {"DetachRolePolicy",
       {"iam", "DetachRolePolicy", {{"RoleName", "r"}, {"PolicyArn", kPolicyArn}}},
       [](const aws::ClientConfig& c) { IamClient(c).detachRolePolicy("r", kPolicyArn); }},
      {"CreateInstanceProfile",
       {"iam", "CreateInstanceProfile", {{"InstanceProfileName", "p"}, {"Tags", tags_json}}},
       [tags](const aws::ClientConfig& c) {
         IamClient(c).createInstanceProfile({"p", tags});
       }},
      {"GetInstanceProfile",
       {"iam", "GetInstanceProfile", {{"InstanceProfileName", "p"}}},
       [](const aws::ClientConfig& c) { IamClient(c).getInstanceProfile("p"); }},
      {"DeleteInstanceProfile",
       {"iam", "DeleteInstanceProfile", {{"InstanceProfileName", "p"}}},
       [](const aws::ClientConfig& c) { IamClient(c).deleteInstanceProfile("p"); }},
      {"AddRoleToInstanceProfile",
       {"iam", "AddRoleToInstanceProfile", {{"InstanceProfileName", "p"}, {"RoleName", "r"}}},
       [](const aws::ClientConfig& c) { IamClient(c).addRoleToInstanceProfile("p", "r"); }},
      {"RemoveRoleFromInstanceProfile",
       {"iam", "RemoveRoleFromInstanceProfile", {{"InstanceProfileName", "p"}, {"RoleName", "r"}}},
       [](const aws::ClientConfig& c) { IamClient(c).removeRoleFromInstanceProfile("p", "r"); }},
      {"ListInstanceProfilesForRole",
       {"iam", "ListInstanceProfilesForRole", {{"RoleName", "r"}, {"Marker", "m 1"}}},
       [](const aws::ClientConfig& c) { IamClient(c).listInstanceProfilesForRole("r", "m 1"); }},
      {"GetParameter",
       {"ssm",
        "GetParameter",
        {{"Name", "/corvanta/workflow/secrets/k1"}, {"WithDecryption", true}}},
       [](const aws::ClientConfig& c) {
         aws::SsmClient(c).getParameter({"/corvanta/workflow/secrets/k1", true});
       },
       [](const aws::HttpRequest&) { return ok(kParameterAnswer); }},
      {"GetParametersByPath path only",
       {"ssm", "GetParametersByPath", {{"Path", "/aws/service/ami-amazon-linux-latest"}}},
       [](const aws::ClientConfig& c) {
         aws::SsmClient(c).getParametersByPath({.path = "/aws/service/ami-amazon-linux-latest"});
       },
       [](const aws::HttpRequest&) { return ok("{}"); }},
      {"GetParametersByPath all fields",
       {"ssm",
        "GetParametersByPath",
        {{"Path", "/a"}, {"Recursive", true}, {"WithDecryption", false}, {"NextToken", "t1"}}},
       [](const aws::ClientConfig& c) {
         aws::SsmClient(c).getParametersByPath({"/a", true, false, "t1"});
       },
       [](const aws::HttpRequest&) { return ok(R"({"Parameters": []})"); }},
  };
}

TEST(Serialization, RequestsMatchBotocore) {
  const std::vector<Case> all = cases();
  std::vector<OracleRequest> batch;
  std::vector<aws::HttpRequest> sent;
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<FakeTransport>(c.answer);
    ASSERT_NO_THROW(c.call(fakes::clientConfig(c.oracle.service, transport)));
    ASSERT_EQ(transport->requests().size(), 1u);
    sent.push_back(transport->requests().front());
    batch.push_back(c.oracle);
  }
  const auto expected = testing_support::botocoreSerialize(batch);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    const aws::HttpRequest& request = sent[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/");
    if (all[i].oracle.service == "ssm") {
      ASSERT_NE(request.header("X-Amz-Target"), nullptr);
      EXPECT_EQ(*request.header("X-Amz-Target"), expected[i].target);
      EXPECT_EQ(*request.header("Content-Type"), "application/x-amz-json-1.1");
      EXPECT_EQ(json::parse(request.body), expected[i].body);
    } else {
      EXPECT_EQ(testing_support::decodeForm(request), expected[i].params);
      EXPECT_EQ(*request.header("Content-Type"),
                "application/x-www-form-urlencoded; charset=utf-8");
    }
  }
}

// Answers a fixed body with a fixed status.
aws::ClientConfig answering(const std::string& service, long status, std::string body) {
  auto transport =
      std::make_shared<FakeTransport>([status, body = std::move(body)](const aws::HttpRequest&) {
        aws::HttpResponse response = ok(body);
        response.status = status;
        return response;
      });
  return fakes::clientConfig(service, transport);
}

TEST(Responses, StsAnswersAreRead) {
  auto assumed = aws::StsClient(answering("sts", 200, kAssumeRoleAnswer))
                     .assumeRole({.role_arn = "arn:aws:iam::123456789012:role/wf",
                                  .role_session_name = "Corvanta_Workflow"});
  EXPECT_EQ(assumed.credentials.access_key_id, "ASIARZPUZDIKLQZ73ZWC");
  EXPECT_EQ(assumed.credentials.secret_access_key, "7WAvpzNPDkmJUrzdC2nmDiEWXktaW0ni7UtMhcZb");
  EXPECT_EQ(assumed.credentials.session_token,
            "FQoGZXIvYXdzEBYaDnuzCfCG1EJEq0bOYC57/G4db71d4+XnaEHnR/oKxLZ8FX=");
  ASSERT_TRUE(assumed.credentials.expiration.has_value());
  EXPECT_EQ(*assumed.credentials.expiration,
            std::chrono::system_clock::from_time_t(1796714714 + 3600));
  EXPECT_EQ(assumed.assumed_role_arn,
            "arn:aws:sts::123456789012:assumed-role/corvanta-test-ec2-role/Corvanta_Workflow");

  auto identity =
      aws::StsClient(
          answering(
              "sts", 200,
              "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
              "<GetCallerIdentityResult><UserId>AKIAIOSFODNN7EXAMPLE</UserId>"
              "<Account>123456789012</Account><Arn>arn:aws:sts::123456789012:user/moto</Arn>"
              "</GetCallerIdentityResult></GetCallerIdentityResponse>"))
          .getCallerIdentity();
  EXPECT_EQ(identity.account, "123456789012");
  EXPECT_EQ(identity.arn, "arn:aws:sts::123456789012:user/moto");
  EXPECT_EQ(identity.user_id, "AKIAIOSFODNN7EXAMPLE");

  // An answer without credentials must not become an empty session.
  EXPECT_THROW(
      aws::StsClient(
          answering("sts", 200, "<AssumeRoleResponse><AssumeRoleResult/></AssumeRoleResponse>"))
          .assumeRole({.role_arn = "arn:aws:iam::1:role/x", .role_session_name = "s"}),
      std::runtime_error);
}

TEST(Responses, IamAnswersAreRead) {
  auto policies =
      aws::IamClient(
          answering("iam", 200,
                    "<ListPoliciesResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\">"
                    "<ListPoliciesResult><Policies><member><PolicyName>corvanta-test-ec2-policy"
                    "</PolicyName><PolicyId>ALZTZ9</PolicyId><Arn>" +
                        kPolicyArn +
                        "</Arn><Path>/</Path><AttachmentCount>1</AttachmentCount></member>"
                        "<member><PolicyName>other</PolicyName><Arn>arn:2</Arn></member></Policies>"
                        "<IsTruncated>true</IsTruncated><Marker>next1</Marker></ListPoliciesResult>"
                        "</ListPoliciesResponse>"))
          .listPolicies({"Local", true, "PermissionsPolicy", ""});
  ASSERT_EQ(policies.policies.size(), 2u);
  EXPECT_EQ(policies.policies[0].policy_name, "corvanta-test-ec2-policy");
  EXPECT_EQ(policies.policies[0].arn, kPolicyArn);
  EXPECT_EQ(policies.policies[0].attachment_count, 1);
  EXPECT_EQ(policies.policies[1].arn, "arn:2");
  EXPECT_TRUE(policies.is_truncated);
  EXPECT_EQ(policies.marker, "next1");

  auto created =
      aws::IamClient(answering("iam", 200,
                               "<CreatePolicyResponse><CreatePolicyResult><Policy><PolicyName>p"
                               "</PolicyName><Arn>arn:p</Arn></Policy></CreatePolicyResult>"
                               "</CreatePolicyResponse>"))
          .createPolicy({.policy_name = "p", .policy_document = "{}"});
  EXPECT_EQ(created.arn, "arn:p");

  // IAM answers trust policies URL-encoded.
  auto role = aws::IamClient(
                  answering("iam", 200,
                            "<GetRoleResponse><GetRoleResult><Role><Path>/</Path><RoleName>"
                            "corvanta-test-ec2-role</RoleName><RoleId>AROA</RoleId><Arn>arn:r</Arn>"
                            "<AssumeRolePolicyDocument>%7B%22Version%22%3A%20%222012-10-17%22%7D"
                            "</AssumeRolePolicyDocument></Role></GetRoleResult></GetRoleResponse>"))
                  .getRole("corvanta-test-ec2-role");
  EXPECT_EQ(role.role_name, "corvanta-test-ec2-role");
  EXPECT_EQ(role.assume_role_policy_document, R"({"Version": "2012-10-17"})");

  auto profiles =
      aws::IamClient(
          answering("iam", 200,
                    "<ListInstanceProfilesForRoleResponse><ListInstanceProfilesForRoleResult>"
                    "<InstanceProfiles><member><Path>/</Path><InstanceProfileName>ip"
                    "</InstanceProfileName><InstanceProfileId>zv</InstanceProfileId><Arn>arn:ip"
                    "</Arn><Roles><member><RoleName>r1</RoleName><Arn>arn:r1</Arn></member>"
                    "</Roles></member></InstanceProfiles><IsTruncated>false</IsTruncated>"
                    "</ListInstanceProfilesForRoleResult></ListInstanceProfilesForRoleResponse>"))
          .listInstanceProfilesForRole("r1");
  ASSERT_EQ(profiles.instance_profiles.size(), 1u);
  EXPECT_EQ(profiles.instance_profiles[0].instance_profile_name, "ip");
  EXPECT_EQ(profiles.instance_profiles[0].arn, "arn:ip");
  ASSERT_EQ(profiles.instance_profiles[0].roles.size(), 1u);
  EXPECT_EQ(profiles.instance_profiles[0].roles[0].role_name, "r1");
  EXPECT_FALSE(profiles.is_truncated);

  auto attached = aws::IamClient(answering("iam", 200,
                                           "<AttachRolePolicyResponse><ResponseMetadata><RequestId>"
                                           "iLoq</RequestId></ResponseMetadata>"
                                           "</AttachRolePolicyResponse>"))
                      .attachRolePolicy("r", "arn:p");
  EXPECT_EQ(attached.request_id, "iLoq");

  try {
    aws::IamClient(answering("iam", 409,
                             "<ErrorResponse><Error><Type>Sender</Type><Code>EntityAlreadyExists"
                             "</Code><Message>Role with name r already exists.</Message></Error>"
                             "<RequestId>4a1X</RequestId></ErrorResponse>"))
        .createRole({.role_name = "r", .assume_role_policy_document = "{}"});
    FAIL() << "expected a ServiceError";
  } catch (const aws::ServiceError& error) {
    EXPECT_EQ(error.code(), "EntityAlreadyExists");
    EXPECT_EQ(error.service(), "iam");
  }
}

TEST(Responses, SsmAnswersAreRead) {
  auto parameter = aws::SsmClient(answering("ssm", 200, kParameterAnswer))
                       .getParameter({"/corvanta/workflow/secrets/k1", true});
  EXPECT_EQ(parameter.name, "/corvanta/workflow/secrets/k1");
  EXPECT_EQ(parameter.value, "-----BEGIN KEY-----\nabc");  // no line feed added
  EXPECT_EQ(parameter.type, "SecureString");
  EXPECT_EQ(parameter.version, 1);

  auto page =
      aws::SsmClient(answering("ssm", 200,
                               R"({"Parameters": [{"Name": "/aws/a", "Value": "ami-1",)"
                               R"( "Type": "String"}, {"Name": "/aws/b", "Value": "ami-2"}],)"
                               R"( "NextToken": "tok"})"))
          .getParametersByPath({.path = "/aws"});
  ASSERT_EQ(page.parameters.size(), 2u);
  EXPECT_EQ(page.parameters[0].name, "/aws/a");
  EXPECT_EQ(page.parameters[1].value, "ami-2");
  EXPECT_EQ(page.next_token, "tok");

  try {
    aws::SsmClient(
        answering("ssm", 400,
                  R"({"__type": "ParameterNotFound", "message": "Parameter /nope not found."})"))
        .getParameter({.name = "/nope"});
    FAIL() << "expected a ServiceError";
  } catch (const aws::ServiceError& error) {
    EXPECT_EQ(error.code(), "ParameterNotFound");
  }
  EXPECT_THROW(aws::SsmClient(answering("ssm", 200, "<html/>")).getParameter({.name = "/x"}),
               std::runtime_error);
}

}  // namespace
