// The checks that look at the machine: directories the driver writes, ports it listens on, and
// the TLS files it reads.
#include <fcntl.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include "check/check.h"

namespace check {

namespace fs = std::filesystem;

std::string Bytes(uint64_t n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (n < 1024) return fmt::format("{} B", n);
  double v = double(n);
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

namespace {

Finding Ok(std::string_view key, std::string cause) {
  return {Level::Ok, std::string(key), std::move(cause)};
}
Finding Warn(std::string_view key, std::string cause) {
  return {Level::Warn, std::string(key), std::move(cause)};
}
Finding Error(std::string_view key, std::string cause) {
  return {Level::Error, std::string(key), std::move(cause)};
}

// Writes and removes a file in `dir`: the one honest answer to "can this process write there"
// (the mode bits say nothing about a read-only mount, and everything is allowed to root).
std::string TryWrite(const fs::path& dir) {
  std::string name = (dir / ".ravo-driver-check-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::strerror(errno);
  std::string err;
  if (::write(fd, "x", 1) != 1) err = std::strerror(errno);
  ::close(fd);
  ::unlink(name.c_str());
  return err;
}

}  // namespace

Finding CheckDirectory(std::string_view key, const std::string& dir, const DirectoryNeed& need) {
  std::error_code ec;
  const fs::path path = fs::absolute(dir, ec).lexically_normal();
  if (ec) return Error(key, fmt::format("{}: {}", dir, ec.message()));
  // The directory, or the nearest parent that exists: the driver makes the rest.
  fs::path existing = path;
  while (!fs::exists(existing, ec) && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  if (!fs::is_directory(existing, ec)) {
    return Error(key, fmt::format("{}: {} is not a directory", path.string(), existing.string()));
  }
  if (std::string err = TryWrite(existing); !err.empty()) {
    return Error(key,
                 fmt::format("{}: cannot write in {}: {}", path.string(), existing.string(), err));
  }
  struct statvfs st {};
  if (::statvfs(existing.c_str(), &st) != 0) {
    return Error(key, fmt::format("{}: cannot read the free space of {}: {}", path.string(),
                                  existing.string(), std::strerror(errno)));
  }
  // What an unprivileged writer may still take (root's reserve does not count).
  const uint64_t avail = uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
  const std::string where =
      existing == path ? fmt::format("{} is writable", path.string())
                       : fmt::format("{} does not exist yet, {} is writable (the driver makes it)",
                                     path.string(), existing.string());
  const std::string space =
      fmt::format("{} free, needs {} ({})", Bytes(avail), Bytes(need.need), need.what);
  if (avail < need.least) {
    return Error(key,
                 fmt::format("{}, but only {} free: at least {} is needed, {} for the full "
                             "bound ({})",
                             where, Bytes(avail), Bytes(need.least), Bytes(need.need), need.what));
  }
  if (avail < need.need) return Warn(key, fmt::format("{}, {}", where, space));
  return Ok(key, fmt::format("{}, {}", where, space));
}

Finding CheckListen(std::string_view key, const std::string& host, int64_t port) {
  const std::string h = host.empty() ? "127.0.0.1" : host;
  const std::string addr = h.find(':') != std::string::npos ? fmt::format("[{}]:{}", h, port)
                                                            : fmt::format("{}:{}", h, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Error(key, fmt::format("cannot listen on {}: {}", addr, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  // The first address, as the listener takes it; plain address reuse as it has (a port held by
  // another listener stays taken, one left in TIME_WAIT does not).
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return Error(key, fmt::format("cannot listen on {}: {}", addr, std::strerror(errno)));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  std::string err;
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
    err = std::strerror(errno);
  }
  ::close(fd);
  if (!err.empty()) return Error(key, fmt::format("cannot listen on {}: {}", addr, err));
  return Ok(key, fmt::format("{} can be bound", addr));
}

// ---------------------------------------------------------------------------------------------
// TLS files

namespace {

using SysTime = std::chrono::system_clock::time_point;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The bytes of a file, or why not.
utils::Result<std::unique_ptr<BIO, decltype(&::BIO_free)>> OpenFile(const std::string& path) {
  BIO* b = BIO_new_file(path.c_str(), "r");
  if (b == nullptr) return utils::Fail(fmt::format("{}: {}", path, std::strerror(errno)));
  return std::unique_ptr<BIO, decltype(&::BIO_free)>(b, ::BIO_free);
}

// Every PEM certificate of a file, in order.
utils::Result<std::vector<Cert>> ReadCerts(const std::string& path) {
  auto bio = OpenFile(path);
  if (!bio) return std::unexpected(bio.error());
  std::vector<Cert> out;
  while (X509* x = PEM_read_bio_X509(bio->get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the file reads as an error
  if (out.empty()) return utils::Fail(fmt::format("{} holds no PEM certificate", path));
  return out;
}

// Never asks for a passphrase: the driver has none to give.
int NoPassphrase(char*, int, int, void*) { return -1; }

utils::Result<Key> ReadKey(const std::string& path) {
  auto bio = OpenFile(path);
  if (!bio) return std::unexpected(bio.error());
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio->get(), nullptr, NoPassphrase, nullptr);
  ERR_clear_error();
  if (k == nullptr) {
    return utils::Fail(fmt::format(
        "{} holds no PEM private key the driver can read (a key protected by a passphrase "
        "cannot be used)",
        path));
  }
  return Key(k);
}

SysTime TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return SysTime{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string DateText(SysTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

std::string Subject(X509* x) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  return buf;
}

// How one certificate's dates stand at `now`.
struct Validity {
  Level level = Level::Ok;
  std::string text;  // "valid until ...", "expired on ...", ...
};
Validity ValidityOf(X509* x, SysTime now, std::chrono::hours warning) {
  const SysTime from = TimeOf(X509_get0_notBefore(x));
  const SysTime until = TimeOf(X509_get0_notAfter(x));
  if (now < from) return {Level::Error, fmt::format("not valid before {}", DateText(from))};
  if (now >= until) return {Level::Error, fmt::format("expired on {}", DateText(until))};
  if (until - now < warning) {
    const auto days = std::chrono::duration_cast<std::chrono::hours>(until - now).count() / 24;
    return {Level::Warn, fmt::format("expires on {} (in {} day{})", DateText(until), days,
                                     days == 1 ? "" : "s")};
  }
  return {Level::Ok, fmt::format("valid until {}", DateText(until))};
}

// The CA file: certificates the server's chain must lead to. One that has expired or is not yet
// valid among others is a warning (another may still serve); all of them is an error.
Finding CheckCaFile(const std::string& key, const std::string& path, SysTime now,
                    std::chrono::hours warning) {
  auto certs = ReadCerts(path);
  if (!certs) return Error(key, certs.error().Text());
  size_t unusable = 0;
  std::optional<Validity> worst;
  std::string worstSubject;
  SysTime earliest = SysTime::max();
  for (const Cert& c : *certs) {
    Validity v = ValidityOf(c.get(), now, warning);
    if (v.level == Level::Error) ++unusable;
    if (!worst || v.level > worst->level) {
      worst = v;
      worstSubject = Subject(c.get());
    }
    if (v.level != Level::Error) earliest = std::min(earliest, TimeOf(X509_get0_notAfter(c.get())));
  }
  const size_t n = certs->size();
  const std::string count = fmt::format("{} certificate{}", n, n == 1 ? "" : "s");
  if (unusable == n) {
    return Error(key,
                 fmt::format("{}: {}, none usable: {} {}", path, count, worstSubject, worst->text));
  }
  if (worst->level != Level::Ok) {
    return Warn(key, fmt::format("{}: {}; {} {}", path, count, worstSubject, worst->text));
  }
  return Ok(key, fmt::format("{}: {}, valid until {} at least", path, count, DateText(earliest)));
}

}  // namespace

std::vector<Finding> CheckTlsFiles(std::string_view block, const utils::TlsConfig& tls, SysTime now,
                                   std::chrono::hours warning) {
  std::vector<Finding> out;
  if (!tls.CaFile.empty()) {
    out.push_back(CheckCaFile(fmt::format("{}.caFile", block), tls.CaFile, now, warning));
  }
  if (tls.CertFile.empty() || tls.KeyFile.empty()) return out;
  const std::string certKey = fmt::format("{}.certFile", block);
  const std::string keyKey = fmt::format("{}.keyFile", block);
  auto certs = ReadCerts(tls.CertFile);
  if (!certs) {
    out.push_back(Error(certKey, certs.error().Text()));
  } else {
    // The first certificate is the client's own; the rest, if any, its chain.
    X509* leaf = certs->front().get();
    Validity v = ValidityOf(leaf, now, warning);
    out.push_back(
        {v.level, certKey, fmt::format("{}: {} {}", tls.CertFile, Subject(leaf), v.text)});
  }
  auto key = ReadKey(tls.KeyFile);
  if (!key) {
    out.push_back(Error(keyKey, key.error().Text()));
  } else if (certs) {
    if (X509_check_private_key(certs->front().get(), key->get()) != 1) {
      ERR_clear_error();
      out.push_back(
          Error(keyKey, fmt::format("{} is not the key of {}", tls.KeyFile, tls.CertFile)));
    } else {
      out.push_back(Ok(keyKey, fmt::format("{} is the key of {}", tls.KeyFile, tls.CertFile)));
    }
  }
  return out;
}

}  // namespace check
