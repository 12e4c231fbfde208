#pragma once
// A fake of the site's plain HTTP API: pairing, unlink, allow list, uploads, input files.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/http_server.hpp"

namespace brisvane::testsupport {

struct UploadPart {
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;
  std::string data;
};

struct Upload {
  std::int64_t jobID = 0;
  std::string authorization;
  std::vector<UploadPart> parts;
};

// Splits a multipart/form-data body.
std::vector<UploadPart> parseMultipart(const std::string& contentType, const std::string& body);

class FakeSite {
 public:
  FakeSite();
  // The server stops first: a request still being answered never sees the state below gone.
  ~FakeSite() { server.stop(); }
  std::string url() const { return server.url(); }

  // Pairing: the start answer, then what each poll answers.
  std::string deviceCode = "device-secret-123";
  std::string userCode = "ABCD-1234";
  int expiresIn = 600;
  int interval = 5;
  void pollAnswers(const std::string& status);  // "pending", "approved", "expired", or "410"
  std::string approvedToken = "tok-approved";
  std::int64_t approvedWorkerID = 77;
  std::string approvedOwner = "Ann";
  std::size_t polls() const { return server.count("/api/worker/pair/poll"); }

  // Bearer token the authorised calls expect (other bearers get 401).
  void expectToken(const std::string& t);
  // Allow list.
  void setAllow(std::vector<std::tuple<std::int64_t, std::string, std::string>> entries, int max);
  void refuseEntry(const std::string& entry, const std::string& code);
  void setAllowStatus(int status);  // non-200 answers to GET
  // Input files served under /api/worker/files/.
  void putFile(const std::string& path, std::string bytes);
  std::vector<Upload> uploads() const;
  void setUploadStatus(int status, const std::string& error = "");
  int unlinks() const;

  HttpServer server;

 private:
  HttpReply allowAnswer(int status, const std::string& error);
  mutable std::mutex mu_;
  std::string pollStatus_ = "pending";
  std::string token_;
  std::vector<std::tuple<std::int64_t, std::string, std::string>> allow_;
  int allowMax_ = 20;
  int allowStatus_ = 200;
  std::int64_t nextAllowID_ = 100;
  std::map<std::string, std::string> refuse_;
  std::map<std::string, std::string> files_;
  std::vector<Upload> uploads_;
  std::int64_t nextFileID_ = 1000;
  int uploadStatus_ = 200;
  std::string uploadError_;
  int unlinks_ = 0;
};

}  // namespace brisvane::testsupport
