"""The sandbox's own services: signature checking, the journal, fault
injection and reset, seen through boto3 as a client would see them."""

from __future__ import annotations

import json
import os
import tempfile
import time
import unittest
import urllib.error

from boto3.s3.transfer import TransferConfig
from botocore.exceptions import (ClientError, ConnectionClosedError, EndpointConnectionError,
                                 IncompleteReadError)
from botocore.parsers import ResponseParserError

import harness
from harness import error_of


SECRET_PARAMETER = "/corvanta/workflow/secrets/probefleet-workflow-key"


sandbox = harness.ModuleSandbox(auth=True)
setUpModule, tearDownModule = sandbox.start, sandbox.stop


def calls(world):
    """One cheap, read-only call per service."""
    return {
        "ec2": lambda c: c.describe_subnets(SubnetIds=[world["gw_subnet_ids"][0]]),
        "iam": lambda c: c.get_user(),
        "sts": lambda c: c.get_caller_identity(),
        "ssm": lambda c: c.get_parameter(Name=SECRET_PARAMETER, WithDecryption=True),
        "s3": lambda c: c.list_objects_v2(Bucket=world["bucket"], Prefix="backups/vpc-1/"),
    }



class SignatureChecking(unittest.TestCase):
    def test_each_service_refuses_bad_credentials_in_its_own_words(self):
        # The codes and statuses AWS answers a wrong secret and an unknown key with.
        expected = {
            "ec2": (("AuthFailure", 401), ("AuthFailure", 401)),
            "iam": (("SignatureDoesNotMatch", 403), ("InvalidClientTokenId", 403)),
            "sts": (("SignatureDoesNotMatch", 403), ("InvalidClientTokenId", 403)),
            "ssm": (("InvalidSignatureException", 400), ("UnrecognizedClientException", 400)),
            "s3": (("SignatureDoesNotMatch", 403), ("InvalidAccessKeyId", 403)),
        }
        key_id = sandbox.world["user"]["access_key_id"]
        for service, call in calls(sandbox.world).items():
            with self.subTest(service=service):
                call(sandbox.client(service))
                wrong_secret = sandbox.client(service, aws_access_key_id=key_id, aws_secret_access_key="wrong")
                unknown_key = sandbox.client(service, aws_access_key_id="AKIAIOSFODNN7EXAMPLE",
                                             aws_secret_access_key="wrong")
                self.assertEqual((error_of(lambda: call(wrong_secret)), error_of(lambda: call(unknown_key))),
                                 expected[service])

    def test_assumed_role_credentials_work_for_ec2(self):
        sts = sandbox.client("sts")
        answer = sts.assume_role(RoleArn=sandbox.world["roles"]["workflow-role"], RoleSessionName="Corvanta_Workflow")
        creds = answer["Credentials"]
        ec2 = sandbox.client("ec2", aws_access_key_id=creds["AccessKeyId"],
                             aws_secret_access_key=creds["SecretAccessKey"], aws_session_token=creds["SessionToken"])
        self.assertEqual(ec2.describe_vpcs(VpcIds=[sandbox.world["vpc_id"]])["Vpcs"][0]["VpcId"],
                         sandbox.world["vpc_id"])
        forged = sandbox.client("ec2", aws_access_key_id=creds["AccessKeyId"],
                                aws_secret_access_key=creds["SecretAccessKey"], aws_session_token="forged")
        self.assertEqual(error_of(lambda: forged.describe_vpcs())[0], "AuthFailure")
        # The secrets moto keeps for the session, read as moto's own data.json shows them.
        models = sandbox.control("GET", "models?service=sts")
        self.assertEqual(list(models), ["sts"])
        sessions = [row for row in models["sts"]["AssumedRole"] if row["access_key_id"] == creds["AccessKeyId"]]
        self.assertEqual([(row["secret_access_key"], row["session_token"]) for row in sessions],
                         [(creds["SecretAccessKey"], creds["SessionToken"])])


class JournalContents(unittest.TestCase):
    def setUp(self):
        sandbox.clear_journal()

    def test_query_json_and_rest_requests_are_recorded_with_their_parameters(self):
        world = sandbox.world
        ec2, ssm = sandbox.client("ec2"), sandbox.client("ssm")
        ec2.describe_security_groups(Filters=[{"Name": "vpc-id", "Values": [world["vpc_id"]]},
                                              {"Name": "group-name", "Values": ["corvanta-test-ec2-sg"]}])
        ssm.get_parameter(Name=SECRET_PARAMETER, WithDecryption=True)
        error_of(lambda: ssm.get_parameter(Name="/missing"))
        entries = sandbox.journal()
        self.assertEqual([(e["service"], e["action"], e["status"], e["error_code"]) for e in entries], [
            ("ec2", "DescribeSecurityGroups", 200, None),
            ("ssm", "GetParameter", 200, None),
            ("ssm", "GetParameter", 400, "ParameterNotFound"),
        ])
        params = entries[0]["params"]
        self.assertEqual((params["Filter.1.Name"], params["Filter.1.Value.1"], params["Filter.2.Value.1"]),
                         ("vpc-id", world["vpc_id"], "corvanta-test-ec2-sg"))
        self.assertEqual(entries[1]["params"], {"Name": SECRET_PARAMETER, "WithDecryption": True})
        self.assertEqual(sandbox.control("GET", "journal?service=ssm")[0]["action"], "GetParameter")

    def test_s3_actions_are_named(self):
        s3 = sandbox.client("s3")
        bucket = sandbox.world["bucket"]
        with tempfile.NamedTemporaryFile(delete=False) as big:
            big.write(os.urandom(6 * 1024 * 1024))
        self.addCleanup(os.unlink, big.name)
        s3.upload_file(big.name, bucket, "journal/big.bin",
                       Config=TransferConfig(multipart_threshold=5 * 1024 * 1024, multipart_chunksize=5 * 1024 * 1024,
                                             use_threads=False))
        s3.put_object(Bucket=bucket, Key="journal/small.txt", Body=b"hello")
        s3.head_object(Bucket=bucket, Key="journal/small.txt")
        s3.get_object(Bucket=bucket, Key="journal/small.txt")["Body"].read()
        s3.list_objects_v2(Bucket=bucket, Prefix="journal/")
        s3.delete_object(Bucket=bucket, Key="journal/small.txt")
        s3.delete_object(Bucket=bucket, Key="journal/big.bin")
        actions = [e["action"] for e in sandbox.journal("s3")]
        self.assertEqual(actions, ["CreateMultipartUpload", "UploadPart", "UploadPart", "CompleteMultipartUpload",
                                   "PutObject", "HeadObject", "GetObject", "ListObjectsV2",
                                   "DeleteObject", "DeleteObject"])
        listing = sandbox.journal("s3", "ListObjectsV2")[0]["params"]
        self.assertEqual((listing["Bucket"], listing["prefix"], listing["list-type"]),
                         (bucket, "journal/", "2"))
        self.assertEqual(sandbox.journal("s3", "GetObject")[0]["params"]["Key"], "journal/small.txt")

    def test_clearing_empties_the_journal(self):
        sandbox.client("sts").get_caller_identity()
        self.assertTrue(sandbox.journal())
        sandbox.clear_journal()
        self.assertEqual(sandbox.journal(), [])


class Faults(unittest.TestCase):
    def setUp(self):
        sandbox.clear_faults()
        sandbox.clear_journal()

    def tearDown(self):
        sandbox.clear_faults()

    def test_targeted_errors_come_in_each_protocols_shape(self):
        world = sandbox.world
        for service, call in calls(world).items():
            action = {"ec2": "DescribeSubnets", "iam": "GetUser", "sts": "GetCallerIdentity",
                      "ssm": "GetParameter", "s3": "ListObjectsV2"}[service]
            with self.subTest(service=service):
                sandbox.set_faults({"rules": [{"service": service, "action": action, "count": 1, "status": 400,
                                               "code": "InvalidParameterValue", "message": f"no {action} today"}]})
                client = sandbox.client(service)
                try:
                    call(client)
                    self.fail("the rule did not answer")
                except ClientError as error:
                    self.assertEqual(error.response["Error"]["Code"], "InvalidParameterValue")
                    self.assertEqual(error.response["Error"]["Message"], f"no {action} today")
                    self.assertEqual(error.response["ResponseMetadata"]["HTTPStatusCode"], 400)
                    self.assertTrue(error.response["ResponseMetadata"].get("RequestId"))
                call(client)  # count 1: the next call is answered normally

    def test_raw_error_shapes(self):
        # The exact XML layouts, for parsers less forgiving than botocore's.
        import xml.etree.ElementTree as ElementTree

        shapes = {
            "ec2": ["Errors/Error/Code", "Errors/Error/Message", "RequestID"],
            "iam": ["{ns}Error/{ns}Type", "{ns}Error/{ns}Code", "{ns}Error/{ns}Message", "{ns}RequestId"],
            "s3": ["Code", "Message", "RequestId"],
        }
        namespaces = {"iam": "{https://iam.amazonaws.com/doc/2010-05-08/}"}
        for service, paths in shapes.items():
            with self.subTest(service=service):
                sandbox.set_faults({"rules": [{"service": service, "count": 1, "status": 400, "code": "Bad",
                                               "message": "m"}]})
                captured = {}
                client = sandbox.client(service)
                client.meta.events.register("after-call", lambda http_response, **_: captured.update(
                    body=http_response.content), unique_id="capture")
                client.meta.events.register("needs-retry", lambda response, **_: captured.update(
                    body=response[0].content) if response else None, unique_id="capture-retry")
                error_of(lambda: calls(sandbox.world)[service](client))
                client.meta.events.unregister("after-call", unique_id="capture")
                client.meta.events.unregister("needs-retry", unique_id="capture-retry")
                root = ElementTree.fromstring(captured["body"])
                for path in paths:
                    self.assertIsNotNone(root.find(path.format(ns=namespaces.get(service, ""))), path)

    def test_throttle_the_next_calls_then_answer(self):
        sandbox.set_faults({"rules": [{"service": "ec2", "action": "DescribeVpcs", "count": 2, "throttle": True}]})
        ec2 = sandbox.client("ec2")
        for _ in range(2):
            self.assertEqual(error_of(ec2.describe_vpcs), ("RequestLimitExceeded", 503))
        ec2.describe_vpcs()
        # A client that retries sees the throttled attempts only in the journal.
        sandbox.clear_journal()
        sandbox.set_faults({"rules": [{"service": "ec2", "action": "DescribeVpcs", "count": 2, "throttle": True}]})
        sandbox.client("ec2", retries=3).describe_vpcs()
        self.assertEqual([(e["status"], e["error_code"]) for e in sandbox.journal("ec2", "DescribeVpcs")],
                         [(503, "RequestLimitExceeded"), (503, "RequestLimitExceeded"), (200, None)])

    def test_skip_lets_calls_through_before_the_rule_acts(self):
        sandbox.set_faults({"rules": [{"service": "sts", "skip": 1, "count": 1, "status": 500,
                                       "code": "InternalFailure", "message": "x"}]})
        sts = sandbox.client("sts")
        sts.get_caller_identity()
        self.assertEqual(error_of(sts.get_caller_identity), ("InternalFailure", 500))
        sts.get_caller_identity()

    def test_token_buckets_throttle_bursts(self):
        sandbox.set_faults({"throttle": {"non_mutating": {"burst": 3, "refill": 0.001},
                                         "mutating": {"burst": 1, "refill": 0.001}}})
        sts, iam = sandbox.client("sts"), sandbox.client("iam")
        for _ in range(3):
            sts.get_caller_identity()
        self.assertEqual(error_of(sts.get_caller_identity), ("Throttling", 400))
        iam.get_user()  # each service has its own buckets
        iam.tag_user(UserName=sandbox.world["user"]["name"], Tags=[{"Key": "k", "Value": "v"}])
        self.assertEqual(error_of(lambda: iam.tag_user(UserName=sandbox.world["user"]["name"],
                                                       Tags=[{"Key": "k", "Value": "v"}])), ("Throttling", 400))
        sandbox.set_faults({"throttle": False})
        sts.get_caller_identity()

    def test_default_buckets_hold_the_ec2_burst(self):
        sandbox.set_faults({"throttle": True})
        self.assertEqual(sandbox.control("GET", "faults")["throttle"],
                         {"non_mutating": {"burst": 100, "refill": 20}, "mutating": {"burst": 50, "refill": 5}})

    def test_dropped_connections_and_server_errors(self):
        ec2 = sandbox.client("ec2")
        sandbox.set_faults({"rules": [{"service": "ec2", "count": 1, "drop": True}]})
        with self.assertRaises((ConnectionClosedError, EndpointConnectionError)):
            ec2.describe_vpcs()
        ec2.describe_vpcs()
        sandbox.set_faults({"error_rate": 1.0})
        self.assertEqual(error_of(ec2.describe_vpcs), ("InternalError", 500))
        self.assertEqual(error_of(sandbox.client("ssm").describe_parameters), ("InternalServerError", 500))
        sandbox.set_faults({"error_rate": 0.0, "drop_rate": 1.0})
        with self.assertRaises((ConnectionClosedError, EndpointConnectionError)):
            ec2.describe_vpcs()
        self.assertEqual([e.get("fault") for e in sandbox.journal("ec2")],
                         ["drop", None, "injected", "drop"])

    def test_error_rate_is_a_share_of_answers(self):
        sandbox.set_faults({"error_rate": 0.5, "seed": 7})
        sts = sandbox.client("sts")
        failures = 0
        for _ in range(40):
            try:
                sts.get_caller_identity()
            except ClientError:
                failures += 1
        self.assertTrue(8 <= failures <= 32, failures)

    def test_latency_rules_delay_matching_calls(self):
        # The clients are made before the clock starts, and the delay is long
        # enough that a loaded machine's own slowness does not pass for it.
        sandbox.set_faults({"rules": [{"service": "sts", "action": "GetCallerIdentity", "latency_ms": 1000}]})
        sts, iam = sandbox.client("sts"), sandbox.client("iam")
        started = time.monotonic()
        sts.get_caller_identity()
        self.assertGreaterEqual(time.monotonic() - started, 1.0)
        started = time.monotonic()
        iam.get_user()
        self.assertLess(time.monotonic() - started, 1.0)

    def test_malformed_answers(self):
        # What boto3 makes of each: the body as given, a body cut short of
        # its Content-Length, padding after the document, a redirect to itself.
        world = sandbox.world
        ec2, s3 = sandbox.client("ec2"), sandbox.client("s3")
        sandbox.set_faults({"rules": [
            {"service": "ec2", "action": "DescribeVpcs", "count": 1, "body": "<Response><oops"},
            {"service": "ec2", "action": "DescribeVpcs", "count": 1, "truncate": 40},
            {"service": "ec2", "action": "DescribeVpcs", "count": 1, "pad": 3000},
            {"service": "s3", "action": "ListObjectsV2", "count": 2, "redirect": "self", "status": 307}]})
        with self.assertRaises(ResponseParserError):
            ec2.describe_vpcs()
        with self.assertRaises((IncompleteReadError, ResponseParserError, ConnectionClosedError)):
            ec2.describe_vpcs()
        self.assertIn(world["vpc_id"], [vpc["VpcId"] for vpc in ec2.describe_vpcs()["Vpcs"]])
        # botocore's S3 redirect handler follows it once, to the same place.
        with self.assertRaises(ClientError) as redirected:
            s3.list_objects_v2(Bucket=world["bucket"], Prefix="a b")
        answer = redirected.exception.response["ResponseMetadata"]
        self.assertEqual(answer["HTTPStatusCode"], 307)
        self.assertEqual(answer["HTTPHeaders"]["location"],
                         f"{sandbox.endpoint}/{world['bucket']}?list-type=2&prefix=a%20b&encoding-type=url")
        self.assertEqual([rule["applied"] for rule in sandbox.control("GET", "faults")["rules"]], [1, 1, 1, 2])
        s3.list_objects_v2(Bucket=world["bucket"])  # the counts are spent: answered normally again

    def test_a_key_narrows_an_s3_rule_to_one_object(self):
        s3, bucket = sandbox.client("s3"), sandbox.world["bucket"]
        sandbox.set_faults({"rules": [{"service": "s3", "action": "PutObject", "key": "locks/a b.json",
                                       "status": 403, "code": "AccessDenied", "message": "no"}]})
        self.assertEqual(error_of(lambda: s3.put_object(Bucket=bucket, Key="locks/a b.json", Body=b"x")),
                         ("AccessDenied", 403))
        s3.put_object(Bucket=bucket, Key="locks/other.json", Body=b"x")
        s3.delete_object(Bucket=bucket, Key="locks/other.json")

    def test_bad_fault_configurations_are_refused(self):
        bad = [{"rules": [{"service": "ec2"}]},
               {"rules": [{"status": 200, "code": "X"}]},
               {"rules": [{"throttle": True, "drop": True}]},
               {"rules": [{"truncate": -1}]},
               {"rules": [{"pad": 10, "status": 500}]},
               {"rules": [{"redirect": "elsewhere"}]},
               {"rules": [{"body": "x", "code": "X"}]},
               {"rules": [{"drop": True, "key": ""}]},
               {"error_rate": 2},
               {"unknown": 1}]
        for config in bad:
            with self.subTest(config=config):
                with self.assertRaises(urllib.error.HTTPError) as raised:
                    sandbox.set_faults(config)
                self.assertEqual(raised.exception.code, 400)
        self.assertEqual(sandbox.control("GET", "faults")["rules"], [])


class Reset(unittest.TestCase):
    def test_reset_restores_a_fresh_world(self):
        ec2, s3 = sandbox.client("ec2"), sandbox.client("s3")
        before = sandbox.world
        ec2.create_security_group(GroupName="before-reset", Description="x", VpcId=before["vpc_id"])
        s3.put_object(Bucket=before["bucket"], Key="before-reset", Body=b"x")
        sandbox.set_faults({"latency_ms": 1})
        sandbox.control("POST", "echo", {"ip": "203.0.113.1"})
        after = sandbox.reset()
        self.assertNotEqual(after["vpc_id"], before["vpc_id"])
        self.assertEqual(after["endpoint"], sandbox.endpoint)
        self.assertEqual(after["user"]["name"], before["user"]["name"])
        with open(sandbox.world_file, encoding="utf-8") as source:
            self.assertEqual(json.load(source)["vpc_id"], after["vpc_id"])
        self.assertEqual(sandbox.control("GET", "world")["vpc_id"], after["vpc_id"])
        self.assertEqual(sandbox.journal(), [])
        self.assertEqual(sandbox.control("GET", "faults")["latency_ms"], 0)
        self.assertEqual(json.loads(sandbox.http("GET", "/echo")[2])["ip"], "198.51.100.7")
        # The new world's keys are the ones that work now.
        ec2, s3 = sandbox.client("ec2"), sandbox.client("s3")
        self.assertEqual(error_of(lambda: sandbox.client(
            "sts", aws_access_key_id=before["user"]["access_key_id"],
            aws_secret_access_key=before["user"]["secret_access_key"]).get_caller_identity()),
            ("InvalidClientTokenId", 403))
        groups = ec2.describe_security_groups(Filters=[{"Name": "group-name", "Values": ["before-reset"]}])
        self.assertEqual(groups["SecurityGroups"], [])
        self.assertEqual(s3.list_objects_v2(Bucket=after["bucket"])["KeyCount"], 0)

    def test_control_api_refuses_unknown_routes_and_bad_bodies(self):
        cases = [("GET", "nothing-here", None, 404), ("PUT", "journal", {}, 405), ("GET", "models", None, 400),
                 ("POST", "s3", {"max_keys": 0}, 400), ("POST", "imds", {"mode": "sideways"}, 400),
                 ("POST", "images", {"image_id": "ami-00000000", "creation_date": "2024-01-01T00:00:00Z"}, 400)]
        for method, path, body, status in cases:
            with self.subTest(path=path, method=method):
                with self.assertRaises(urllib.error.HTTPError) as raised:
                    sandbox.control(method, path, body)
                self.assertEqual(raised.exception.code, status)
