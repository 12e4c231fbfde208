#pragma once
// A fake of the site's update publication: the manifest at /telechargements/versions.json
// and the files it names, signed with an Ed25519 release key made for the test.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "testsupport/http_server.hpp"

namespace brisvane::testsupport {

// A fresh Ed25519 key pair.
class ReleaseSigner {
 public:
  ReleaseSigner();
  ~ReleaseSigner();
  ReleaseSigner(const ReleaseSigner&) = delete;
  ReleaseSigner& operator=(const ReleaseSigner&) = delete;
  std::string publicKey() const;                   // standard base64 of the 32 raw bytes
  std::string sign(std::string_view message) const;  // standard base64 of the 64-byte signature
  std::string privateKeyPEM() const;                 // PKCS#8 PEM, as "openssl genpkey" writes it

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal SHA-256 of data.
std::string sha256Hex(std::string_view data);

struct PublishedFile {
  std::string name;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  std::string sig;
};

class FakeUpdates {
 public:
  // Adds its routes to server (alone, or beside a FakeSite's).
  explicit FakeUpdates(HttpServer& server);
  // Its routes read this object, so the server stops first: no request is still being
  // answered from a destroyed fake.
  ~FakeUpdates();
  FakeUpdates(const FakeUpdates&) = delete;
  FakeUpdates& operator=(const FakeUpdates&) = delete;

  std::string manifestURL() const;
  ReleaseSigner signer;

  // Serves bytes at /telechargements/<name> and lists them for buildKind in the manifest,
  // signed for version the way the release tooling signs. Gives the entry.
  PublishedFile publish(const std::string& version, const std::string& buildKind, const std::string& name,
                        const std::string& bytes);
  // Replaces (or, with nullopt, removes) the manifest's entry for buildKind.
  void setEntry(const std::string& buildKind, std::optional<PublishedFile> entry);
  void setVersions(const std::string& latest, const std::string& min = "", const std::string& published = "");
  // Serves other bytes under a published name, without touching its manifest entry.
  void serveFile(const std::string& name, const std::string& bytes);
  // Answers the manifest or a file with this reply instead (status, bad JSON, a hang).
  void answerManifest(std::optional<HttpReply> reply);
  void answerFile(const std::string& name, std::optional<HttpReply> reply);
  // The manifest as currently served.
  std::string manifestJSON() const;

  static std::string signedMessage(const std::string& version, const std::string& buildKind, const PublishedFile& f);

 private:
  HttpServer& server_;
  mutable std::mutex mu_;
  std::string latest_, min_, published_ = "2026-01-01T00:00:00Z";
  std::map<std::string, PublishedFile> entries_;
  std::map<std::string, std::string> files_;
  std::optional<HttpReply> manifestReply_;
  std::map<std::string, HttpReply> fileReplies_;
};

}  // namespace brisvane::testsupport
