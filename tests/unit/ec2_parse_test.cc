// EC2 answers in the XML shapes EC2 (and moto) send, read through the client
// from a scripted transport; and the waiters' acceptor logic polled through a
// manual clock.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aws/client/error.h"
#include "aws/services/ec2.h"
#include "aws/services/ec2_waiters.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_transport.h"
#include "fakes/test_client.h"
#include "support/serialization.h"

namespace {

using aws::Ec2Client;
namespace ec2 = aws::ec2;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kNs = R"( xmlns="http://ec2.amazonaws.com/doc/2016-11-15")";

std::string answer(const std::string& action, const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + action + "Response" + kNs +
         "><requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>" + inner + "</" + action +
         "Response>";
}

std::string errorAnswer(const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>" + code +
         "</Code><Message>no such thing</Message></Error></Errors>"
         "<RequestID>ea966190-f9aa-478e-9ede-example</RequestID></Response>";
}

struct Fixture {
  std::shared_ptr<fakes::FakeTransport> transport = fakes::ec2Transport();
  std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>();
  Ec2Client client = aws::Ec2Client(fakes::clientConfig("ec2", transport, clock));

  Fixture& reply(const std::string& body, long status = 200) {
    transport->enqueue(status, body);
    return *this;
  }
};

// ---- DescribeInstances -----------------------------------------------------

// One test instance in subnet-a with a public address on its primary
// interface and a second interface in subnet-b (moto's shape, trimmed), then
// a second reservation with a terminated instance.
const std::string kInstances = answer("DescribeInstances", R"(
<reservationSet>
 <item>
  <reservationId>r-1</reservationId><ownerId>123456789012</ownerId><groupSet/>
  <instancesSet><item>
   <instanceId>i-0a</instanceId><imageId>ami-1</imageId>
   <instanceState><code>16</code><name>running</name></instanceState>
   <privateDnsName>ip-10-0-1-4.ec2.internal</privateDnsName>
   <keyName>corvanta-test-ec2-key-pair-vpc-1</keyName><instanceType>t3.micro</instanceType>
   <subnetId>subnet-a</subnetId><vpcId>vpc-1</vpcId>
   <privateIpAddress>10.0.1.4</privateIpAddress><ipAddress>198.51.100.7</ipAddress>
   <groupSet><item><groupId>sg-instance</groupId><groupName>corvanta-test-ec2-sg</groupName></item></groupSet>
   <networkInterfaceSet>
    <item>
     <networkInterfaceId>eni-a</networkInterfaceId><subnetId>subnet-a</subnetId><vpcId>vpc-1</vpcId>
     <description>Primary network interface</description><status>in-use</status>
     <privateIpAddress>10.0.1.4</privateIpAddress>
     <groupSet><item><groupId>sg-instance</groupId><groupName>corvanta-test-ec2-sg</groupName></item></groupSet>
     <attachment><attachmentId>eni-attach-a</attachmentId><deviceIndex>0</deviceIndex><status>attached</status></attachment>
     <association><ipOwnerId>amazon</ipOwnerId><publicIp>198.51.100.7</publicIp></association>
     <privateIpAddressesSet><item><privateIpAddress>10.0.1.4</privateIpAddress>
      <association><publicIp>203.0.113.99</publicIp></association></item></privateIpAddressesSet>
    </item>
    <item>
     <association/>
     <attachment><attachmentId>eni-attach-b</attachmentId><deviceIndex>1</deviceIndex><status>attached</status></attachment>
     <description>Corvanta test ec2</description>
     <groupSet><item><groupId>sg-private</groupId><groupName>corvanta-test-ec2-private-interface-sg</groupName></item></groupSet>
     <networkInterfaceId>eni-b</networkInterfaceId><privateIpAddress>10.0.2.7</privateIpAddress>
     <status>in-use</status><subnetId>subnet-b</subnetId><vpcId>vpc-1</vpcId>
    </item>
   </networkInterfaceSet>
   <tagSet><item><key>Name</key><value>corvanta-test-ec2</value></item>
           <item><key>owner</key><value>a &amp; b</value></item></tagSet>
  </item></instancesSet>
 </item>
 <item>
  <reservationId>r-2</reservationId>
  <instancesSet><item>
   <instanceId>i-0b</instanceId>
   <instanceState><code>48</code><name>terminated</name></instanceState>
   <reason>Server.InsufficientInstanceCapacity</reason>
   <stateReason><code>Server.InsufficientInstanceCapacity</code><message>Insufficient capacity.</message></stateReason>
   <placement><availabilityZone>us-east-1b</availabilityZone></placement>
   <metadataOptions><state>applied</state><httpTokens>required</httpTokens></metadataOptions>
   <networkInterfaceSet/>
  </item></instancesSet>
 </item>
</reservationSet>
<nextToken>next-page</nextToken>)");

TEST(Ec2Parse, DescribeInstancesReadsReservationsInterfacesAndTags) {
  Fixture f;
  f.reply(kInstances);
  const ec2::DescribeInstancesResult r = f.client.describeInstances({});

  EXPECT_EQ(r.next_token, "next-page");
  ASSERT_EQ(r.reservations.size(), 2u);
  EXPECT_EQ(r.reservations[0].reservation_id, "r-1");
  ASSERT_EQ(r.reservations[0].instances.size(), 1u);
  const ec2::Instance& i = r.reservations[0].instances[0];
  EXPECT_EQ(i.instance_id, "i-0a");
  EXPECT_EQ(i.state_name, "running");
  EXPECT_EQ(i.public_ip_address, "198.51.100.7");
  EXPECT_EQ(i.private_ip_address, "10.0.1.4");
  EXPECT_EQ(i.subnet_id, "subnet-a");
  EXPECT_EQ(i.vpc_id, "vpc-1");
  EXPECT_EQ(i.key_name, "corvanta-test-ec2-key-pair-vpc-1");
  EXPECT_EQ(i.tags, (std::vector<ec2::Tag>{{"Name", "corvanta-test-ec2"}, {"owner", "a & b"}}));
  EXPECT_EQ(ec2::tagValue(i.tags, "Name"), "corvanta-test-ec2");
  EXPECT_EQ(ec2::tagValue(i.tags, "missing"), "");

  ASSERT_EQ(i.network_interfaces.size(), 2u);
  const ec2::NetworkInterface& primary = i.network_interfaces[0];
  EXPECT_EQ(primary.network_interface_id, "eni-a");
  EXPECT_EQ(primary.subnet_id, "subnet-a");
  ASSERT_TRUE(primary.association.has_value());
  // The interface's own association, not the one nested under its addresses.
  EXPECT_EQ(primary.association->public_ip, "198.51.100.7");
  ASSERT_TRUE(primary.attachment.has_value());
  EXPECT_EQ(primary.attachment->attachment_id, "eni-attach-a");
  EXPECT_EQ(primary.attachment->device_index, 0);
  EXPECT_TRUE(primary.tags.empty());

  const ec2::NetworkInterface& second = i.network_interfaces[1];
  EXPECT_EQ(second.network_interface_id, "eni-b");
  EXPECT_EQ(second.private_ip_address, "10.0.2.7");
  EXPECT_EQ(second.subnet_id, "subnet-b");
  ASSERT_EQ(second.groups.size(), 1u);
  EXPECT_EQ(second.groups[0].group_id, "sg-private");
  EXPECT_EQ(second.groups[0].group_name, "corvanta-test-ec2-private-interface-sg");
  // moto sends an empty <association/> where EC2 sends none: no public ip.
  EXPECT_TRUE(!second.association || second.association->public_ip.empty());
  ASSERT_TRUE(second.attachment.has_value());
  EXPECT_EQ(second.attachment->attachment_id, "eni-attach-b");
  EXPECT_EQ(second.attachment->device_index, 1);
  EXPECT_EQ(second.attachment->status, "attached");

  const ec2::Instance& gone = r.reservations[1].instances.at(0);
  EXPECT_EQ(gone.instance_id, "i-0b");
  EXPECT_EQ(gone.state_name, "terminated");
  EXPECT_EQ(gone.public_ip_address, "");
  EXPECT_TRUE(gone.network_interfaces.empty());
  EXPECT_EQ(gone.state_reason_code, "Server.InsufficientInstanceCapacity");
  EXPECT_EQ(gone.state_reason_message, "Insufficient capacity.");
  EXPECT_EQ(gone.state_transition_reason, "Server.InsufficientInstanceCapacity");
  EXPECT_EQ(gone.availability_zone, "us-east-1b");
  EXPECT_EQ(gone.metadata_http_tokens, "required");
  EXPECT_EQ(i.state_reason_code, "");
}

// ---- The other list answers ------------------------------------------------

TEST(Ec2Parse, ListAnswersKeepOrderAndReadTheirMembers) {
  struct Row {
    std::string name;
    std::string body;
    std::function<void(const Ec2Client&)> check;
  };
  const std::vector<Row> rows = {
      {"images, in the service's order", answer("DescribeImages", R"(<imagesSet>
         <item><imageId>ami-old</imageId><imageLocation>amazon/al2023</imageLocation>
          <imageState>available</imageState><imageOwnerId>137112412989</imageOwnerId>
          <creationDate>2023-03-01T00:00:00.000Z</creationDate><architecture>x86_64</architecture>
          <name>al2023-ami-2023.0.20230301-kernel-6.1-x86_64</name></item>
         <item><imageId>ami-new</imageId><imageState>available</imageState>
          <creationDate>2024-06-01T00:00:00.000Z</creationDate><architecture>arm64</architecture>
          <name>al2023-ami-2023.4.20240601-kernel-6.1-arm64</name></item>
        </imagesSet>)"),
       [](const Ec2Client& c) {
         const auto r = c.describeImages({});
         ASSERT_EQ(r.images.size(), 2u);
         EXPECT_EQ(r.images[0].image_id, "ami-old");
         EXPECT_EQ(r.images[0].owner_id, "137112412989");
         EXPECT_EQ(r.images[0].state, "available");
         EXPECT_EQ(r.images[0].name, "al2023-ami-2023.0.20230301-kernel-6.1-x86_64");
         EXPECT_EQ(r.images[1].architecture, "arm64");
         EXPECT_EQ(r.images[1].creation_date, "2024-06-01T00:00:00.000Z");
       }},
      {"instance types", answer("DescribeInstanceTypes", R"(<instanceTypeSet>
         <item><instanceType>t3.micro</instanceType>
          <supportedUsageClasses><item>on-demand</item></supportedUsageClasses>
          <processorInfo><supportedArchitectures><item>i386</item><item>x86_64</item></supportedArchitectures>
          <sustainedClockSpeedInGhz>2.5</sustainedClockSpeedInGhz></processorInfo></item>
         <item><instanceType>t4g.small</instanceType>
          <processorInfo><supportedArchitectures><item>arm64</item></supportedArchitectures></processorInfo></item>
        </instanceTypeSet>)"),
       [](const Ec2Client& c) {
         const auto r = c.describeInstanceTypes({});
         ASSERT_EQ(r.instance_types.size(), 2u);
         EXPECT_EQ(r.instance_types[0].instance_type, "t3.micro");
         EXPECT_EQ(r.instance_types[0].supported_architectures,
                   (std::vector<std::string>{"i386", "x86_64"}));
         EXPECT_EQ(r.instance_types[1].supported_architectures,
                   (std::vector<std::string>{"arm64"}));
       }},
      {"subnets", answer("DescribeSubnets", R"(<subnetSet><item><subnetId>subnet-9d4a7b6c</subnetId>
         <state>available</state><vpcId>vpc-1a2b3c4d</vpcId><cidrBlock>10.0.1.0/24</cidrBlock>
         <availabilityZone>us-east-1a</availabilityZone><tagSet/></item></subnetSet>)"),
       [](const Ec2Client& c) {
         const auto r = c.describeSubnets({});
         ASSERT_EQ(r.subnets.size(), 1u);
         EXPECT_EQ(r.subnets[0].subnet_id, "subnet-9d4a7b6c");
         EXPECT_EQ(r.subnets[0].vpc_id, "vpc-1a2b3c4d");
         EXPECT_EQ(r.subnets[0].cidr_block, "10.0.1.0/24");
         EXPECT_EQ(r.subnets[0].availability_zone, "us-east-1a");
       }},
      {"security groups: inbound rules only",
       answer("DescribeSecurityGroups", R"(<securityGroupInfo><item>
         <groupId>sg-1</groupId>
         <ipPermissionsEgress><item><ipProtocol>-1</ipProtocol><groups/>
          <ipRanges><item><cidrIp>0.0.0.0/0</cidrIp></item></ipRanges></item></ipPermissionsEgress>
         <tagSet><item><key>Name</key><value>corvanta-test-ec2-sg</value></item></tagSet>
         <vpcId>vpc-1</vpcId><ownerId>123456789012</ownerId><groupName>corvanta-test-ec2-sg</groupName>
         <groupDescription>Corvanta test ec2</groupDescription>
         <ipPermissions><item><ipProtocol>tcp</ipProtocol><fromPort>22</fromPort><toPort>22</toPort>
          <groups/><ipRanges><item><description>SSH access from the workflow engine</description>
          <cidrIp>203.0.113.7/32</cidrIp></item></ipRanges></item></ipPermissions>
        </item></securityGroupInfo>)"),
       [](const Ec2Client& c) {
         const auto r = c.describeSecurityGroups({});
         ASSERT_EQ(r.security_groups.size(), 1u);
         const ec2::SecurityGroup& g = r.security_groups[0];
         EXPECT_EQ(g.group_id, "sg-1");
         EXPECT_EQ(g.group_name, "corvanta-test-ec2-sg");
         EXPECT_EQ(g.description, "Corvanta test ec2");
         EXPECT_EQ(g.vpc_id, "vpc-1");
         ASSERT_EQ(g.ip_permissions.size(), 1u);
         EXPECT_EQ(g.ip_permissions[0].ip_protocol, "tcp");
         EXPECT_EQ(g.ip_permissions[0].from_port, 22);
         EXPECT_EQ(g.ip_permissions[0].to_port, 22);
         ASSERT_EQ(g.ip_permissions[0].ip_ranges.size(), 1u);
         EXPECT_EQ(g.ip_permissions[0].ip_ranges[0].cidr_ip, "203.0.113.7/32");
         EXPECT_EQ(g.ip_permissions[0].ip_ranges[0].description,
                   "SSH access from the workflow engine");
         EXPECT_EQ(ec2::tagValue(g.tags, "Name"), "corvanta-test-ec2-sg");
       }},
      {"key pairs", answer("DescribeKeyPairs", R"(<keySet><item><keyPairId>key-0123</keyPairId>
         <keyType>rsa</keyType><tagSet><item><key>Name</key><value>corvanta-test-ec2-key-pair</value></item></tagSet>
         <publicKey>ssh-rsa AAAAB3Nza</publicKey><keyName>corvanta-test-ec2-key-pair-vpc-1</keyName>
         <keyFingerprint>1f:51:ae:28:bf:89:e9:d8:1f:25:5d:37:2d:7d:b8:ca:9f:f5:f1:6f</keyFingerprint>
        </item></keySet>)"),
       [](const Ec2Client& c) {
         const auto r = c.describeKeyPairs({});
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].key_pair_id, "key-0123");
         EXPECT_EQ(r[0].key_name, "corvanta-test-ec2-key-pair-vpc-1");
         EXPECT_EQ(r[0].key_type, "rsa");
         EXPECT_EQ(r[0].key_fingerprint,
                   "1f:51:ae:28:bf:89:e9:d8:1f:25:5d:37:2d:7d:b8:ca:9f:f5:f1:6f");
         EXPECT_EQ(r[0].public_key, "ssh-rsa AAAAB3Nza");
       }},
      {"no key pairs", answer("DescribeKeyPairs", "<keySet/>"),
       [](const Ec2Client& c) { EXPECT_TRUE(c.describeKeyPairs({}).empty()); }},
      {"instance statuses", answer("DescribeInstanceStatus", R"(<instanceStatusSet>
         <item><instanceId>i-1</instanceId><availabilityZone>us-east-1d</availabilityZone>
          <instanceState><code>16</code><name>running</name></instanceState>
          <systemStatus><status>ok</status><details><item><name>reachability</name><status>passed</status></item></details></systemStatus>
          <instanceStatus><status>initializing</status><details><item><name>reachability</name><status>initializing</status></item></details></instanceStatus>
         </item>
         <item><instanceId>i-2</instanceId>
          <instanceState><code>80</code><name>stopped</name></instanceState></item>
        </instanceStatusSet>)"),
       [](const Ec2Client& c) {
         const auto r = c.describeInstanceStatus({});
         ASSERT_EQ(r.instance_statuses.size(), 2u);
         EXPECT_EQ(r.instance_statuses[0].instance_id, "i-1");
         EXPECT_EQ(r.instance_statuses[0].instance_state_name, "running");
         // The summary status, not the status of a detail item.
         EXPECT_EQ(r.instance_statuses[0].instance_status, "initializing");
         EXPECT_EQ(r.instance_statuses[0].system_status, "ok");
         EXPECT_EQ(r.instance_statuses[1].instance_state_name, "stopped");
         EXPECT_EQ(r.instance_statuses[1].instance_status, std::nullopt);
         EXPECT_EQ(r.instance_statuses[1].system_status, std::nullopt);
       }},
      {"network interfaces", answer("DescribeNetworkInterfaces", R"(<networkInterfaceSet>
         <item><networkInterfaceId>eni-1</networkInterfaceId><subnetId>subnet-b</subnetId>
          <vpcId>vpc-1</vpcId><description>Corvanta test ec2</description><status>available</status>
          <privateIpAddress>10.0.2.9</privateIpAddress>
          <groupSet><item><groupId>sg-private</groupId><groupName>p</groupName></item></groupSet>
          <tagSet><item><key>Name</key><value>corvanta-test-ec2-network-interface</value></item></tagSet></item>
         <item><networkInterfaceId>eni-2</networkInterfaceId><status>in-use</status>
          <attachment><attachmentId>eni-attach-2</attachmentId><instanceId>i-1</instanceId>
           <deviceIndex>1</deviceIndex><status>attached</status></attachment>
          <association><publicIp>198.51.100.8</publicIp><allocationId>eipalloc-1</allocationId>
           <associationId>eipassoc-1</associationId></association></item>
        </networkInterfaceSet>)"),
       [](const Ec2Client& c) {
         const auto r = c.describeNetworkInterfaces({});
         ASSERT_EQ(r.network_interfaces.size(), 2u);
         const ec2::NetworkInterface& a = r.network_interfaces[0];
         EXPECT_EQ(a.network_interface_id, "eni-1");
         EXPECT_EQ(a.status, "available");
         EXPECT_EQ(a.private_ip_address, "10.0.2.9");
         EXPECT_EQ(a.description, "Corvanta test ec2");
         EXPECT_FALSE(a.attachment.has_value());
         EXPECT_FALSE(a.association.has_value());
         EXPECT_EQ(ec2::tagValue(a.tags, "Name"), "corvanta-test-ec2-network-interface");
         const ec2::NetworkInterface& b = r.network_interfaces[1];
         ASSERT_TRUE(b.attachment.has_value());
         EXPECT_EQ(b.attachment->instance_id, "i-1");
         EXPECT_EQ(b.attachment->device_index, 1);
         ASSERT_TRUE(b.association.has_value());
         EXPECT_EQ(b.association->allocation_id, "eipalloc-1");
         EXPECT_EQ(b.association->association_id, "eipassoc-1");
       }},
      {"addresses", answer("DescribeAddresses", R"(<addressesSet><item>
         <publicIp>198.51.100.8</publicIp><allocationId>eipalloc-1</allocationId><domain>vpc</domain>
         <instanceId>i-1</instanceId><associationId>eipassoc-1</associationId>
         <networkInterfaceId>eni-a</networkInterfaceId><privateIpAddress>10.0.1.4</privateIpAddress>
         <tagSet><item><key>Name</key><value>corvanta-test-ec2-eip</value></item></tagSet>
        </item></addressesSet>)"),
       [](const Ec2Client& c) {
         const auto r = c.describeAddresses({});
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].public_ip, "198.51.100.8");
         EXPECT_EQ(r[0].allocation_id, "eipalloc-1");
         EXPECT_EQ(r[0].association_id, "eipassoc-1");
         EXPECT_EQ(r[0].instance_id, "i-1");
         EXPECT_EQ(r[0].network_interface_id, "eni-a");
         EXPECT_EQ(r[0].domain, "vpc");
         EXPECT_EQ(ec2::tagValue(r[0].tags, "Name"), "corvanta-test-ec2-eip");
       }},
      {"terminating instances",
       answer("TerminateInstances", R"(<instancesSet><item><instanceId>i-1</instanceId>
         <currentState><code>32</code><name>shutting-down</name></currentState>
         <previousState><code>16</code><name>running</name></previousState></item></instancesSet>)"),
       [](const Ec2Client& c) {
         const auto r = c.terminateInstances({"i-1"});
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].instance_id, "i-1");
         EXPECT_EQ(r[0].current_state, "shutting-down");
         EXPECT_EQ(r[0].previous_state, "running");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.reply(row.body);
    row.check(f.client);
  }
}

// ---- Answers to creating calls ---------------------------------------------

TEST(Ec2Parse, CreatingCallsReturnWhatTheyMade) {
  // Key material spans lines and must come back byte for byte.
  const std::string key =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAu\n+/=abc\n-----END RSA PRIVATE KEY-----";
  Fixture f;
  f.reply(answer("CreateKeyPair",
                 "<keyName>k</keyName><keyFingerprint>1f:51</keyFingerprint><keyMaterial>" + key +
                     "</keyMaterial><keyPairId>key-1</keyPairId>"))
      .reply(answer("CreateSecurityGroup", "<return>true</return><groupId>sg-903004f8</groupId>"))
      .reply(answer("RunInstances", R"(<reservationId>r-9</reservationId><ownerId>1</ownerId>
          <instancesSet><item><instanceId>i-new</instanceId>
          <instanceState><code>0</code><name>pending</name></instanceState>
          <subnetId>subnet-a</subnetId></item></instancesSet>)"))
      .reply(answer("CreateNetworkInterface", R"(<networkInterface>
          <networkInterfaceId>eni-new</networkInterfaceId><subnetId>subnet-b</subnetId>
          <privateIpAddress>10.0.2.17</privateIpAddress><status>pending</status>
          <groupSet><item><groupId>sg-private</groupId></item></groupSet>
          <tagSet><item><key>Name</key><value>n</value></item></tagSet></networkInterface>)"))
      .reply(answer("AttachNetworkInterface", "<attachmentId>eni-attach-new</attachmentId>"))
      .reply(answer("AllocateAddress",
                    "<publicIp>198.51.100.9</publicIp><domain>vpc</domain>"
                    "<allocationId>eipalloc-new</allocationId>"))
      .reply(answer("AllocateAddress", "<publicIp>198.51.100.10</publicIp><domain>vpc</domain>"))
      .reply(answer("AssociateAddress",
                    "<return>true</return><associationId>eipassoc-new</associationId>"))
      .reply(answer("CreateVpc",
                    "<vpc><vpcId>vpc-new</vpcId><state>pending</state>"
                    "<cidrBlock>10.0.0.0/16</cidrBlock></vpc>"))
      .reply(answer("CreateSubnet",
                    "<subnet><subnetId>subnet-new</subnetId><vpcId>vpc-new</vpcId>"
                    "<cidrBlock>10.0.1.0/24</cidrBlock></subnet>"));

  const ec2::CreatedKeyPair kp = f.client.createKeyPair({"k", "rsa", "pem", {}});
  EXPECT_EQ(kp.key_material, key);
  EXPECT_EQ(kp.key_fingerprint, "1f:51");
  EXPECT_EQ(kp.key_pair_id, "key-1");
  EXPECT_EQ(f.client.createSecurityGroup({"d", "g", "vpc-1", {}}), "sg-903004f8");
  const ec2::RunInstancesResult run = f.client.runInstances({});
  EXPECT_EQ(run.reservation_id, "r-9");
  ASSERT_EQ(run.instances.size(), 1u);
  EXPECT_EQ(run.instances[0].instance_id, "i-new");
  EXPECT_EQ(run.instances[0].state_name, "pending");
  const ec2::NetworkInterface eni = f.client.createNetworkInterface({});
  EXPECT_EQ(eni.network_interface_id, "eni-new");
  EXPECT_EQ(eni.private_ip_address, "10.0.2.17");
  EXPECT_EQ(ec2::tagValue(eni.tags, "Name"), "n");
  EXPECT_EQ(f.client.attachNetworkInterface({1, "i-new", "eni-new"}), "eni-attach-new");
  const ec2::AllocateAddressResult eip = f.client.allocateAddress({"vpc", {}});
  EXPECT_EQ(eip.allocation_id, "eipalloc-new");
  EXPECT_EQ(eip.public_ip, "198.51.100.9");
  // An answer without an allocation id says so with an empty id.
  EXPECT_EQ(f.client.allocateAddress({"vpc", {}}).allocation_id, "");
  EXPECT_EQ(f.client.associateAddress({"eipalloc-new", "eni-a", "", std::nullopt}), "eipassoc-new");
  EXPECT_EQ(f.client.createVpc({"10.0.0.0/16", {}}).vpc_id, "vpc-new");
  const ec2::Subnet subnet = f.client.createSubnet({"vpc-new", "10.0.1.0/24", "", {}});
  EXPECT_EQ(subnet.subnet_id, "subnet-new");
  EXPECT_EQ(subnet.vpc_id, "vpc-new");
}

// ---- Failures --------------------------------------------------------------

TEST(Ec2Parse, FailedAnswersBecomeTheRightFailure) {
  {
    Fixture f;
    f.reply(errorAnswer("InvalidKeyPair.NotFound"), 400);
    try {
      f.client.describeKeyPairs({{"nope"}, {}, {}, std::nullopt});
      FAIL() << "no ServiceError";
    } catch (const aws::ServiceError& e) {
      EXPECT_EQ(e.code(), "InvalidKeyPair.NotFound");
      EXPECT_EQ(e.httpStatus(), 400);
      EXPECT_EQ(e.requestId(), "ea966190-f9aa-478e-9ede-example");
    }
  }
  {
    Fixture f;
    f.reply("<html>gateway says hello", 200);
    EXPECT_THROW(f.client.describeInstances({}), std::runtime_error);
  }
  {
    // A device index that is not a number is a broken answer, not index 0.
    Fixture f;
    f.reply(answer("DescribeNetworkInterfaces",
                   "<networkInterfaceSet><item><attachment><deviceIndex>one</deviceIndex>"
                   "</attachment></item></networkInterfaceSet>"));
    EXPECT_THROW(f.client.describeNetworkInterfaces({}), std::runtime_error);
  }
}

// ---- Waiters ---------------------------------------------------------------

std::string statusAnswer(const std::vector<std::string>& statuses) {
  std::string items;
  int n = 0;
  for (const std::string& s : statuses) {
    items += "<item><instanceId>i-" + std::to_string(++n) +
             "</instanceId><instanceState><code>16</code><name>running</name></instanceState>";
    if (!s.empty()) items += "<instanceStatus><status>" + s + "</status></instanceStatus>";
    items += "<systemStatus><status>ok</status></systemStatus></item>";
  }
  return answer("DescribeInstanceStatus", "<instanceStatusSet>" + items + "</instanceStatusSet>");
}

std::string statesAnswer(const std::vector<std::string>& states) {
  std::string items;
  int n = 0;
  for (const std::string& s : states) {
    const std::string i = std::to_string(++n);
    items += "<item><reservationId>r-" + i + "</reservationId><instancesSet><item><instanceId>i-" +
             i + "</instanceId><instanceState><code>0</code><name>" + s +
             "</name></instanceState></item></instancesSet></item>";
  }
  return answer("DescribeInstances", "<reservationSet>" + items + "</reservationSet>");
}

struct Reply {
  long status;
  std::string body;
};

Reply okReply(std::string body) {
  return {200, std::move(body)};
}
Reply err(const std::string& code) {
  return {400, errorAnswer(code)};
}

TEST(Ec2Waiters, AcceptorsDecideSuccessFailureAndRetry) {
  struct Row {
    std::string name;
    std::string waiter;
    std::vector<Reply> replies;
    int max_attempts;     // 0 = the waiter's own
    std::string failure;  // "" = success expected; else a part of the WaiterError message
    std::size_t polls;
  };
  const std::vector<Row> rows = {
      {"status ok after two initializing polls",
       "instance_status_ok",
       {okReply(statusAnswer({"initializing"})), okReply(statusAnswer({"initializing"})),
        okReply(statusAnswer({"ok"}))},
       0,
       "",
       3},
      {"no status yet, then not found, then ok",
       "instance_status_ok",
       {okReply(statusAnswer({})), err("InvalidInstanceID.NotFound"),
        okReply(statusAnswer({"ok"}))},
       0,
       "",
       3},
      {"every instance must be ok",
       "instance_status_ok",
       {okReply(statusAnswer({"ok", "impaired"})), okReply(statusAnswer({"ok", "ok"}))},
       0,
       "",
       2},
      {"an instance without a status is left out",
       "instance_status_ok",
       {okReply(statusAnswer({"ok", ""}))},
       0,
       "",
       1},
      {"an unexpected error ends the wait at once",
       "instance_status_ok",
       {err("UnauthorizedOperation")},
       0,
       "UnauthorizedOperation",
       1},
      {"attempts run out",
       "instance_status_ok",
       {okReply(statusAnswer({"initializing"}))},
       3,
       "max attempts exceeded",
       3},
      {"terminated after shutting down",
       "instance_terminated",
       {okReply(statesAnswer({"running"})), okReply(statesAnswer({"shutting-down"})),
        okReply(statesAnswer({"terminated"}))},
       0,
       "",
       3},
      {"a pending instance is a failure",
       "instance_terminated",
       {okReply(statesAnswer({"pending"}))},
       0,
       "failure state",
       1},
      {"a stopping instance among terminated ones is a failure",
       "instance_terminated",
       {okReply(statesAnswer({"terminated", "stopping"}))},
       0,
       "stopping",
       1},
      {"waits for the last instance",
       "instance_terminated",
       {okReply(statesAnswer({"terminated", "shutting-down"})),
        okReply(statesAnswer({"terminated", "terminated"}))},
       0,
       "",
       2},
      {"no answer yet is not success",
       "instance_terminated",
       {okReply(statesAnswer({})), okReply(statesAnswer({"terminated"}))},
       0,
       "",
       2},
      {"terminated has no error acceptor",
       "instance_terminated",
       {err("InvalidInstanceID.NotFound")},
       0,
       "InvalidInstanceID.NotFound",
       1},
      {"running after pending",
       "instance_running",
       {err("InvalidInstanceID.NotFound"), okReply(statesAnswer({"pending"})),
        okReply(statesAnswer({"running"}))},
       0,
       "",
       3},
      {"a terminated instance never runs",
       "instance_running",
       {okReply(statesAnswer({"pending"})), okReply(statesAnswer({"terminated"}))},
       0,
       "terminated",
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    for (const Reply& r : row.replies) f.reply(r.body, r.status);
    f.transport->setFallback(fakes::answer(200, row.replies.back().body));
    aws::Ec2Waiter waiter = aws::Ec2Waiter::named(f.client, row.waiter);
    if (row.max_attempts > 0) waiter.configure(seconds(15), row.max_attempts);

    if (row.failure.empty()) {
      EXPECT_NO_THROW(waiter.wait({"i-1", "i-2"}));
    } else {
      try {
        waiter.wait({"i-1", "i-2"});
        ADD_FAILURE() << "no WaiterError";
      } catch (const aws::WaiterError& e) {
        EXPECT_EQ(e.waiter(), row.waiter);
        EXPECT_EQ(e.instanceIds(), (std::vector<std::string>{"i-1", "i-2"}));
        const std::string what = e.what();
        EXPECT_NE(what.find(row.waiter), std::string::npos) << what;
        EXPECT_NE(what.find("i-1, i-2"), std::string::npos) << what;
        EXPECT_NE(what.find(row.failure), std::string::npos) << what;
      }
    }
    ASSERT_EQ(f.transport->requests().size(), row.polls);
    // One pause of the published 15 seconds between polls, none after the last.
    EXPECT_EQ(f.clock->sleeps(), std::vector<milliseconds>(row.polls - 1, milliseconds(15000)));
    const auto params = testing_support::decodeForm(f.transport->requests()[0]);
    EXPECT_EQ(params.at("Action"),
              row.waiter == "instance_status_ok" ? "DescribeInstanceStatus" : "DescribeInstances");
    EXPECT_EQ(params.at("InstanceId.1"), "i-1");
    EXPECT_EQ(params.at("InstanceId.2"), "i-2");
  }
}

TEST(Ec2Waiters, PublishedDefaultsAndConfiguration) {
  Fixture f;
  f.transport->setFallback(fakes::answer(200, statusAnswer({"initializing"})));
  aws::Ec2Waiter waiter = aws::Ec2Waiter::named(f.client, "instance_status_ok");
  EXPECT_EQ(waiter.delay(), milliseconds(15000));
  EXPECT_EQ(waiter.maxAttempts(), 40);
  EXPECT_THROW(waiter.wait({"i-1"}), aws::WaiterError);
  EXPECT_EQ(f.transport->requests().size(), 40u);
  EXPECT_EQ(f.clock->sleeps().size(), 39u);

  f.transport->clear();
  f.clock->clearSleeps();
  waiter.configure(milliseconds(250), 2);
  EXPECT_THROW(waiter.wait({"i-1"}), aws::WaiterError);
  EXPECT_EQ(f.clock->sleeps(), std::vector<milliseconds>{milliseconds(250)});

  EXPECT_EQ(aws::Ec2Waiter::named(f.client, "instance_terminated").maxAttempts(), 40);
  EXPECT_THROW(aws::Ec2Waiter::named(f.client, "instance_stopped"), std::invalid_argument);
}

}  // namespace
