#pragma once
// A throwaway CA and a certificate for 127.0.0.1 signed by it, made by openssl, for a TLS
// server on 127.0.0.1 that a test trusts by naming the CA (P-256 keys: quick to make).
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace murmurly::testing {

struct TestCertificates {
    std::filesystem::path caFile;       // the CA's certificate (PEM)
    std::filesystem::path caDirectory;  // a folder holding only it, hashed as SSL_CERT_DIR wants
    std::filesystem::path certificate;  // the server's, for IP 127.0.0.1
    std::filesystem::path key;          // the server's private key
};

// Makes them in `directory` (which must exist); throws when openssl fails.
inline TestCertificates makeTestCertificates(const std::filesystem::path& directory) {
    const std::string commands =
        "cd '" + directory.string() + "' && mkdir certs && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj '/CN=Murmurly Test CA' -keyout ca.key -out ca.pem 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1' "
        "-keyout server.key -out server.csr 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile san.ext -out server.pem 2>/dev/null && "
        "cp ca.pem certs/ && openssl rehash certs";
    if (std::system(commands.c_str()) != 0) throw std::runtime_error("making the test CA failed");
    return {directory / "ca.pem", directory / "certs", directory / "server.pem", directory / "server.key"};
}

}  // namespace murmurly::testing
