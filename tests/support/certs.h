// Certificates for TLS tests, made with the `openssl` command into a temporary directory:
//
//   ca          the test CA
//   server      signed by ca, for 127.0.0.1 and localhost (subjectAltName)
//   wrongname   signed by ca, for wrong.invalid only: a server that is not the host dialled
//   client      signed by ca, a client key pair for brokers that ask for one
//   otherca     a second CA that signed none of the above
//
//   support::Certs certs;
//   if (!certs.Ok()) GTEST_SKIP() << certs.Why();
//   tls.CaFile = certs.Ca(); tls.CertFile = certs.Cert("client"); tls.KeyFile =
//   certs.Key("client");
//
// Files and directory are readable by every user (a broker that drops to a user of its own reads
// them); removed with the object.
#pragma once

#include <string>

namespace support {

class Certs {
 public:
  Certs();
  ~Certs();
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }

  std::string Ca() const { return dir_ + "/ca.pem"; }
  std::string OtherCa() const { return dir_ + "/otherca.pem"; }
  // "server", "wrongname" or "client".
  std::string Cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  const std::string& Dir() const { return dir_; }

 private:
  bool run(const std::string& what, std::initializer_list<std::string> args);
  bool makeCa(const std::string& name, const std::string& subject);
  bool makeSigned(const std::string& name, const std::string& subject, const std::string& san,
                  const std::string& usage);

  std::string dir_;
  std::string openssl_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace support
