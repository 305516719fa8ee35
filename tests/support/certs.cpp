/*
 * Builds a throwaway set of keys and certificates by running openssl inside one temporary
 * directory. The constructor does all the work in a chain of && steps, so the CA named ca exists
 * before the certificates it signs, and the first failing step ends the chain with its reason kept
 * in why_. The destructor removes the directory, so the paths handed out hold only while the
 * object lives.
 */
#include "support/certs.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace support {

Certs::Certs() {
  openssl_ = FindProgram({"openssl", "/usr/bin/openssl"});
  if (openssl_.empty()) {
    why_ = "openssl is not installed";
    return;
  }
  dir_ = MakeTempDir("certs");
  ok_ = makeCa("ca", "/CN=ravo test CA") && makeCa("otherca", "/CN=ravo other CA") &&
        makeSigned("server", "/CN=127.0.0.1", "IP:127.0.0.1,DNS:localhost", "serverAuth") &&
        makeSigned("wrongname", "/CN=wrong.invalid", "DNS:wrong.invalid", "serverAuth") &&
        makeSigned("client", "/CN=ravo-driver", "DNS:ravo-driver", "clientAuth");
  if (!ok_) return;
  namespace fs = std::filesystem;
  ::chmod(dir_.c_str(), 0755);
  // Widens the key files as well, which openssl creates for their owner only.
  for (const auto& e : fs::directory_iterator(dir_)) ::chmod(e.path().c_str(), 0644);
}

Certs::~Certs() { RemoveAll(dir_); }

// Runs in dir_, so callers pass bare file names such as ca.pem. A time-out counts as a failure
// too, because Run then reports status -1.
bool Certs::run(const std::string& what, std::initializer_list<std::string> args) {
  ProcessOptions o;
  o.argv.push_back(openssl_);
  o.argv.insert(o.argv.end(), args);
  o.cwd = dir_;
  RunResult r = Run(o, std::chrono::seconds(30));
  if (r.status != 0) {
    why_ = "openssl " + what + " failed: " + r.output;
    return false;
  }
  return true;
}

bool Certs::makeCa(const std::string& name, const std::string& subject) {
  return run(
      "req (" + name + ")",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-days", "2", "-subj", subject, "-keyout", name + ".key", "-out", name + ".pem", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
}

bool Certs::makeSigned(const std::string& name, const std::string& subject, const std::string& san,
                       const std::string& usage) {
  // The unnamed stream closes at the end of this statement, so the extension file is complete
  // before openssl reads it.
  std::ofstream(dir_ + "/" + name + ".ext")
      << "subjectAltName=" << san << "\nextendedKeyUsage=" << usage
      << "\nbasicConstraints=CA:FALSE\n";
  return run("req (" + name + ")",
             {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
              subject, "-keyout", name + ".key", "-out", name + ".csr"}) &&
         run("x509 (" + name + ")",
             {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
              "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem"});
}

}  // namespace support
