#include "foundation/crypto/testing/openssl_cli.h"

#include <cstdlib>
#include <filesystem>

#include "foundation/os/file.h"

namespace corvalt::crypto::testing {
namespace {

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

Result<std::string> Read(const std::string& dir, const std::string& name) {
  return os::ReadFile(std::filesystem::path(dir) / name, 1 << 20);
}

}  // namespace

Result<std::string> Openssl(const std::string& dir, const std::string& args) {
  std::string log = (std::filesystem::path(dir) / ".openssl.out").string();
  std::string cmd =
      "cd " + Quote(dir) + " && openssl " + args + " > " + Quote(log) + " 2>&1 </dev/null";
  int rc = std::system(cmd.c_str());
  auto out = os::ReadFile(log, 1 << 20);
  std::string text = out ? *out : std::string();
  if (rc != 0) return Failf("openssl {}: exit {}: {}", args, rc, text);
  return text;
}

Result<Chain> MakeChain(const std::string& dir, int leaf_days) {
  std::filesystem::create_directories(dir);
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  auto ext = os::OpenFile(std::filesystem::path(dir) / "ca.ext", "wb");
  if (!ext) return Fail(ext.error());
  std::fputs("basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n", ext->get());
  ext->reset();
  const std::string steps[] = {
      "req -x509 " + ec + " -keyout root.key -out root.crt -subj /CN=root -days 30",
      "req " + ec + " -keyout mid.key -out mid.csr -subj /CN=mid",
      "x509 -req -in mid.csr -CA root.crt -CAkey root.key -set_serial 2 -out mid.crt -days 30 "
      "-extfile ca.ext",
      "req " + ec + " -keyout leaf.key -out leaf.csr -subj /CN=localhost",
      "x509 -req -in leaf.csr -CA mid.crt -CAkey mid.key -set_serial 3 -out leaf.crt -days " +
          std::to_string(leaf_days),
  };
  for (const auto& step : steps) {
    if (auto r = Openssl(dir, step); !r) return Fail(r.error());
  }
  Chain c;
  c.dir = dir;
  for (auto [field, name] : {std::pair{&c.leaf_pem, "leaf.crt"},
                             {&c.leaf_key_pem, "leaf.key"},
                             {&c.mid_pem, "mid.crt"},
                             {&c.root_pem, "root.crt"}}) {
    auto text = Read(dir, name);
    if (!text) return Fail(text.error());
    *field = std::move(*text);
  }
  auto cas = os::OpenFile(std::filesystem::path(dir) / "cas.pem", "wb");
  if (!cas) return Fail(cas.error());
  std::fputs((c.mid_pem + c.root_pem).c_str(), cas->get());
  return c;
}

Result<Chain> MakeSelfSigned(const std::string& dir, const std::string& until) {
  std::filesystem::create_directories(dir);
  for (auto [name, text] : {std::pair{"ca.cnf",
                                      "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\n"
                                      "new_certs_dir=.\nserial=serial\ndefault_md=sha256\n"
                                      "policy=p\n[p]\ncommonName=supplied\n"},
                            {"index.txt", ""},
                            {"serial", "01\n"}}) {
    auto f = os::OpenFile(std::filesystem::path(dir) / name, "wb");
    if (!f) return Fail(f.error());
    std::fputs(text, f->get());
  }
  const std::string dates = " -startdate " + Quote(until) + " -enddate " + Quote(until);
  const std::string steps[] = {
      "req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key "
      "-out leaf.csr -subj /CN=localhost",
      "ca -config ca.cnf -selfsign -keyfile leaf.key -in leaf.csr -batch -notext -out leaf.crt" +
          dates,
  };
  for (const auto& step : steps) {
    if (auto r = Openssl(dir, step); !r) return Fail(r.error());
  }
  Chain c;
  c.dir = dir;
  for (auto [field, name] : {std::pair{&c.leaf_pem, "leaf.crt"}, {&c.leaf_key_pem, "leaf.key"}}) {
    auto text = Read(dir, name);
    if (!text) return Fail(text.error());
    *field = std::move(*text);
  }
  return c;
}

Result<std::string> ExportPKCS12(const Chain& chain, const std::string& password,
                                 const std::string& extra) {
  std::string args = "pkcs12 -export -inkey leaf.key -in leaf.crt -certfile cas.pem -passout " +
                     Quote("pass:" + password) + " -out out.p12 " + extra;
  if (auto r = Openssl(chain.dir, args); !r) return Fail(r.error());
  return Read(chain.dir, "out.p12");
}

}  // namespace corvalt::crypto::testing
