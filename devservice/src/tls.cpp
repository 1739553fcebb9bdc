/*
 * Keeps a private certificate authority and a loopback server certificate in one directory and
 * returns their paths. ensure_tls_files first loads what is there, makes a new CA if the old pair
 * is unusable, then issues a new server certificate if the CA changed or the server pair fails its
 * own checks. Certificates are built in a fixed order: new_cert, issuer name, extensions,
 * signature, then writing. Set-up errors end in exceptions, while unreadable old files simply lead
 * to new ones.
 */
#include "devservice/src/tls.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace devservice {

namespace {

namespace fs = std::filesystem;

// One deleter serves all the owning pointers through overloads. unique_ptr does not call it for
// null, which matters for fclose.
struct Deleter {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(BIGNUM* b) const { BN_free(b); }
    void operator()(FILE* f) const { std::fclose(f); }
};
using X509Ptr = std::unique_ptr<X509, Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;

// Being noreturn, it lets callers go on after a null check without an else branch.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("TLS set-up: " + what); }

constexpr long kCaDays = 3650;
constexpr long kServerDays = 397;
// Applies to both certificates: a 397-day server certificate is replaced at the first run after
// roughly day 367.
constexpr long kRenewBeforeDays = 30;

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("cannot generate a key");
    return key;
}

// The context names issuer and subject because "hash" and "keyid" values are computed from those
// certificates. The subject's public key must therefore be set before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail(std::string("bad extension ") + value);
    // X509_add_ext stores a copy, so the original is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unfinished certificate: the caller still has to set the issuer, add extensions and
// sign.
X509Ptr new_cert(EVP_PKEY* key, const char* common_name, long days) {
    X509Ptr cert(X509_new());
    if (!cert) fail("out of memory");
    // Versions are counted from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("no randomness");
    serial[0] &= 0x7f;  // serial numbers are positive
    std::unique_ptr<BIGNUM, Deleter> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // Starting an hour in the past tolerates a client whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Velmora dev service"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

// Writes a PEM file by a temporary file and rename, with the given mode.
template <class WriteFn>
void write_pem(const fs::path& path, mode_t mode, WriteFn&& write) {
    fs::path tmp = path;
    // The temporary file sits beside its target, as in "ca.pem.tmp", so the rename stays within
    // one file system and readers see either the old file or the new one.
    tmp += ".tmp";
    ::unlink(tmp.c_str());
    // The mode is given at creation, so a key is not readable by others even briefly. O_EXCL
    // refuses a name that has reappeared since the unlink.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) fail("cannot create " + tmp.string());
    std::unique_ptr<FILE, Deleter> file(fdopen(fd, "w"));
    // fdopen takes over the descriptor only on success, so on failure it is closed by hand.
    if (!file) {
        ::close(fd);
        fail("cannot open " + tmp.string());
    }
    if (!write(file.get())) fail("cannot write " + tmp.string());
    // fflush must come first: fsync cannot see data still in the stdio buffer. A failure up to
    // here leaves the target file untouched.
    if (std::fflush(file.get()) != 0 || ::fsync(fd) != 0) fail("cannot flush " + tmp.string());
    file.reset();
    fs::rename(tmp, path);
}

// The null cipher writes the key unencrypted, so the owner-only mode is its protection.
void write_key(const fs::path& path, EVP_PKEY* key) {
    write_pem(path, 0600, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

// A missing file and an unparsable one both give null. Only the first certificate is read, which
// in server.pem is the server's own.
X509Ptr read_cert(const fs::path& path) {
    std::unique_ptr<FILE, Deleter> f(std::fopen(path.c_str(), "r"));
    if (!f) return nullptr;
    return X509Ptr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

KeyPtr read_key(const fs::path& path) {
    std::unique_ptr<FILE, Deleter> f(std::fopen(path.c_str(), "r"));
    if (!f) return nullptr;
    return KeyPtr(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

// Counts whole days from now, the null argument: 29 days and 23 hours gives 29 and counts as
// expiring, exactly 30 days does not. An expired date gives zero or less, and an unreadable one
// counts as expiring.
bool expires_within(X509* cert, long days) {
    int pday = 0, psec = 0;
    if (ASN1_TIME_diff(&pday, &psec, nullptr, X509_get0_notAfter(cert)) != 1) return true;
    return pday < days;
}

}  // namespace

TlsFiles ensure_tls_files(const std::string& dir_text) {
    fs::path dir(dir_text);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);

    const fs::path ca_path = dir / "ca.pem", ca_key_path = dir / "ca-key.pem";
    const fs::path cert_path = dir / "server.pem", key_path = dir / "server-key.pem";

    X509Ptr ca = read_cert(ca_path);
    KeyPtr ca_key = read_key(ca_key_path);
    bool new_ca = false;
    // The null tests must come first, as the later calls use both objects.
    if (!ca || !ca_key || X509_check_private_key(ca.get(), ca_key.get()) != 1 ||
        expires_within(ca.get(), kRenewBeforeDays)) {
        ca_key = new_key();
        ca = new_cert(ca_key.get(), "Velmora dev service CA", kCaDays);
        // Issuer and subject are the same name because this certificate signs itself.
        X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
        // A path length of 0 lets this CA sign server certificates but no further CAs.
        add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
        // The CA can only ever vouch for loopback names, so trusting it by mistake
        // cannot expose any other site.
        add_ext(ca.get(), ca.get(), NID_name_constraints,
                "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
                "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
        // The signature covers the fields and extensions, so nothing may change after it.
        if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) fail("cannot sign the CA");
        // If the run stops between these two writes, key and certificate no longer match, and the
        // next run makes a new pair.
        write_key(ca_key_path, ca_key.get());
        write_pem(ca_path, 0644, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
        new_ca = true;
    }

    X509Ptr cert = read_cert(cert_path);
    KeyPtr key = read_key(key_path);
    bool reissue = new_ca || !cert || !key || X509_check_private_key(cert.get(), key.get()) != 1 ||
                   expires_within(cert.get(), kRenewBeforeDays);
    if (!reissue) {
        KeyPtr ca_pub(X509_get_pubkey(ca.get()));
        // Catches a server certificate signed by some other CA key, for instance after the CA
        // files were replaced. X509_get_pubkey returns an owned reference, hence the KeyPtr.
        reissue = X509_verify(cert.get(), ca_pub.get()) != 1;
    }
    if (reissue) {
        key = new_key();
        cert = new_cert(key.get(), "localhost", kServerDays);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
        add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
        // Clients match the host against this list, so each loopback name and address in use must
        // appear here and within the CA's name constraints.
        add_ext(cert.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        add_ext(cert.get(), ca.get(), NID_subject_key_identifier, "hash");
        // Copied from the CA's subject key identifier; "always" makes this fail if the CA has
        // none.
        add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
        if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) fail("cannot sign the certificate");
        write_key(key_path, key.get());
        write_pem(cert_path, 0644, [&](FILE* f) {
            // The server's certificate must come first, since TLS servers and read_cert take the
            // first entry as the leaf.
            return PEM_write_X509(f, cert.get()) == 1 && PEM_write_X509(f, ca.get()) == 1;
        });
    }
    return TlsFiles{ca_path.string(), cert_path.string(), key_path.string()};
}

}  // namespace devservice
