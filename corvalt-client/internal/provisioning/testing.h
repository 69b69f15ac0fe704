// Helpers of the provisioning tests: zip archives made on the spot, a fake web application
// serving them, and test doubles of the identity, guard and busy reporter.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/testing.h"
#include "corvalt-client/internal/provisioning/provisioning.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::client::provisioning::testing {

namespace fs = std::filesystem;

struct ZipEntry {
  std::string name;
  std::string content;  // the link's target for a link
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
};

inline std::string MakeZipBytes(const std::vector<ZipEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  std::vector<char> buf(16 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.perm);
    if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(ae, e.content.c_str());
      archive_entry_set_size(ae, 0);
    } else if (e.type == AE_IFREG) {
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, ae);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

inline void WriteBytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A CRX3 file: "Cr24", version 3, header length, header bytes, then the zip.
inline std::string MakeCrx3(const std::string& zip) {
  std::string header(37, '\x5a');
  std::string out = "Cr24";
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  u32(3);
  u32(static_cast<uint32_t>(header.size()));
  return out + header + zip;
}

inline std::string Digest(const std::string& bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  std::string s;
  static const char* hex = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

using identity::FakeIdentity;

class RecordingGuard final : public Guard {
 public:
  void StopForInstall(const Context&) override {
    std::lock_guard l(mu);
    calls.push_back("stop");
  }
  void Restart() override {
    std::lock_guard l(mu);
    calls.push_back("restart");
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class FixedBusy final : public module::BusyReporter {
 public:
  bool Busy() const override { return busy.load(); }
  std::atomic<bool> busy{false};
};

// A fake web application with a storage for archives, and clients for it.
class Web {
 public:
  Web() {
    auto f = fakes::FakeWebApp::Start();
    if (!f) throw std::runtime_error(f.error().Message());
    fake = std::move(*f);
    http = std::make_shared<httpclient::Client>(
        httpclient::Options{.max_retries = 1, .retry_delay = std::chrono::milliseconds(1)});
    web = webapp::New(fake->URL(), http);
  }
  // Stores `bytes` under "/storage/<key>" and returns the address.
  std::string Put(const std::string& key, const std::string& bytes) {
    net::Client c;
    net::ClientRequest req;
    req.method = "PUT";
    req.url = fake->URL() + "/storage/" + key;
    req.body = net::RequestBody::Bytes(bytes);
    auto r = c.DoBuffered(Context::Background(), std::move(req), 1 << 20);
    if (!r) throw std::runtime_error(r.error().Message());
    return fake->URL() + "/storage/" + key;
  }
  void Json(const std::string& path, const std::string& json, int status = 200) {
    auto st = fake->AddRoute({.method = "GET", .path = path, .status = status, .json = json});
    if (!st) throw std::runtime_error(st.error().Message());
  }
  // Requests to storage so far (the downloads).
  int Downloads() {
    auto reqs = fake->Requests();
    int n = 0;
    for (const auto& r : *reqs) n += r.method == "GET" && r.path.rfind("/storage/", 0) == 0;
    return n;
  }
  std::unique_ptr<fakes::FakeWebApp> fake;
  std::shared_ptr<httpclient::Client> http;
  std::shared_ptr<webapp::Client> web;
};

}  // namespace corvalt::client::provisioning::testing
