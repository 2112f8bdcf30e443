// Uses the installed headers under their documented include paths and calls
// into the installed archives, so a missing header, archive or dependency in
// the installed package fails to compile, link or give the right answer.
#include <iostream>

#include "s3/fingerprint.h"
#include "s3/s3_backup_cmd.h"
#include "testlib/globals.h"

namespace {

// An EC key made for this check only; the fingerprint is what
// `openssl pkcs8 -topk8 -nocrypt -outform DER | sha1sum` prints for it.
constexpr const char* kPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg9YmEAwYAW7CV9tIm\n"
    "gEjcZhnX34btaU7+fIUW8k6HBY+hRANCAATpVo9qbCOLToBCkeyqt+Ehf0h7TDjT\n"
    "AtliK/uaZpoq1CfXiLfKyRG+GohMQK2m/orlvF9q93Jvhz9BLIK95191\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kFingerprint = "14:99:ec:41:6a:47:75:1c:0c:7b:c3:0d:67:7a:b9:09:07:e3:ca:92";

}  // namespace

int main() {
  testlib::Globals::dry_run = true;
  const auto result = s3lib::fingerprintOfPem(kPem);
  if (result.at("fingerprint") != kFingerprint || result.at("key_type") != "EC") {
    std::cerr << "consumer: wrong fingerprint result " << result.dump() << "\n";
    return 1;
  }
  // Without a client the command reports a failed download, never throws.
  const s3lib::S3BackupCmd command(nullptr, "keys", "bucket", "keys/key.pem");
  if (command.getS3KeyFileFingerprint().at("fingerprint") != "") {
    std::cerr << "consumer: a command without a client found a key\n";
    return 1;
  }
  std::cout << "consumer: " << result.at("fingerprint").get<std::string>() << "\n";
  return 0;
}
