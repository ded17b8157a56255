// Test certificates for the TLS tests, made once per process with the openssl
// command: a root CA, an intermediate, a server leaf for the name "vesk.test"
// and one for 127.0.0.1 (both signed by the intermediate), leaves for
// "vesk.test" with RSA, P-384 and Ed25519 keys (signed by the intermediate),
// and a client certificate signed by the root. Keys are P-256 unless named
// otherwise. Header-only so that test binaries without
// the TLS library do not need it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/netns.hpp"

namespace vesk::test {

inline constexpr const char* kFixtureHost = "vesk.test";
inline constexpr const char* kFixtureIp = "127.0.0.1";

class TlsFixtures {
 public:
  // get: the process's fixtures, made on first use.
  static const TlsFixtures& get() {
    static const TlsFixtures f;
    return f;
  }

  ~TlsFixtures() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  std::filesystem::path path(const std::string& name) const { return dir / name; }
  // read: the bytes of one fixture file ("ca.der", "leaf.pem", ...).
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  TlsFixtures() {
    dir = std::filesystem::temp_directory_path() / ("vesk-tls-fixtures-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    write("leaf.ext", std::string("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                  "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:") +
                          kFixtureHost + "\n");
    write("ip.ext", std::string("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                "extendedKeyUsage=serverAuth\nsubjectAltName=IP:") +
                        kFixtureIp + "\n");
    write("client.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n");
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             p("ca.key"), "-out", p("ca.pem"), "-days", "3650", "-subj", "/CN=Vesk Test Root", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    issue("inter", "/CN=Vesk Test Intermediate", "ca", "ca.ext", "2");
    issue("leaf", "/CN=vesk.test", "inter", "leaf.ext", "3");
    issue("ip", "/CN=127.0.0.1", "inter", "ip.ext", "4");
    issue("client", "/CN=Vesk Test Client", "ca", "client.ext", "5");
    issue("leaf_rsa", "/CN=vesk.test", "inter", "leaf.ext", "6", {"-newkey", "rsa:2048"});
    issue("leaf_p384", "/CN=vesk.test", "inter", "leaf.ext", "7", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"});
    issue("leaf_ed25519", "/CN=vesk.test", "inter", "leaf.ext", "8", {"-newkey", "ed25519"});
    for (const char* name : {"ca", "inter", "leaf", "ip", "client", "leaf_rsa", "leaf_p384", "leaf_ed25519"})
      openssl({"x509", "-in", p(std::string(name) + ".pem"), "-outform", "DER", "-out",
               p(std::string(name) + ".der")});
    // Chains as servers send them, and a two-certificate client PEM.
    write("leaf_chain.pem", read("leaf.pem") + read("inter.pem"));
    write("ip_chain.pem", read("ip.pem") + read("inter.pem"));
    write("client_two.pem", read("client.pem") + read("ca.pem"));
    for (const char* name : {"leaf_rsa", "leaf_p384", "leaf_ed25519"})
      write(std::string(name) + "_chain.pem", read(std::string(name) + ".pem") + read("inter.pem"));
  }

  std::string p(const std::string& name) const { return path(name).string(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  void openssl(std::vector<std::string> args) const {
    args.insert(args.begin(), "openssl");
    if (run_command(args) != 0) throw std::runtime_error("openssl " + args[1] + " failed");
  }
  // issue makes <name>.key (a new key made by `newkey`, P-256 by default)
  // and <name>.pem, signed by <signer>.
  void issue(const std::string& name, const std::string& subject, const std::string& signer,
             const std::string& ext, const std::string& serial,
             std::vector<std::string> newkey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}) const {
    std::vector<std::string> req = {"req"};
    req.insert(req.end(), newkey.begin(), newkey.end());
    req.insert(req.end(), {"-nodes", "-keyout", p(name + ".key"), "-out", p(name + ".csr"), "-subj", subject});
    openssl(req);
    openssl({"x509", "-req", "-in", p(name + ".csr"), "-CA", p(signer + ".pem"), "-CAkey", p(signer + ".key"),
             "-set_serial", serial, "-days", "3650", "-out", p(name + ".pem"), "-extfile", p(ext)});
  }
};

}  // namespace vesk::test
