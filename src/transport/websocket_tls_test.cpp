// wss:// against a TLS peer whose throw-away certificate is made here.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "strutil/scoped_temp_dir.hpp"
#include "transport/websocket_client.hpp"

namespace sellbox::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Both halves are PEM text. The peer needs the certificate and the key, while the certificate
// alone also serves as the trust file's content.
struct Credentials {
  std::string certPEM;
  std::string keyPEM;
};

// A self-signed certificate for DNS name `name`.
Credentials selfSigned(const std::string& name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the extension
  // added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity begins a minute in the past and ends an hour ahead, so the certificate already counts
  // as valid when a handshake follows at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  // Issuer and subject are the same name, which lets this one certificate act as its own trust
  // anchor.
  X509_set_issuer_name(cert.get(), subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // For "localhost" this gives "DNS:localhost". The subject alternative name is what host name
  // checks look at first, ahead of the CN.
  const std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  // X509_add_ext stores its own copy, so ext still belongs to this function and is freed right
  // after; -1 appends it at the end.
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers the fields and the extension set above; a
  // later change would invalidate it.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the memory BIO, so they are copied into a string before bio is freed on
    // return.
    return std::string(data, static_cast<std::size_t>(n));
  };
  return {pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); }),
          pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

// One TLS WebSocket connection on a thread: echoes one message back.
class TLSEchoPeer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread reaches accept.
  explicit TLSEchoPeer(const Credentials& creds)
      : tls_(ssl::context::tls_server), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain(asio::buffer(creds.certPEM));
    tls_.use_private_key(asio::buffer(creds.keyPEM), ssl::context::pem);
    thread_ = std::thread([this] {
      // A client that refuses the certificate makes the handshake throw here. An exception leaving
      // the thread function would end the whole process.
      try {
        tcp::socket socket(ioc_);
        acceptor_.accept(socket);
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls_);
        // TLS has to be established first, since the WebSocket upgrade that accept answers travels
        // inside it.
        ws.next_layer().handshake(ssl::stream_base::server);
        ws.accept();
        beast::flat_buffer buffer;
        ws.read(buffer);
        ws.text(true);
        ws.write(buffer.data());
        // This read keeps the connection open after the echo and answers the client's close frame;
        // it then ends by throwing, which the handler below absorbs.
        ws.read(buffer);
      } catch (const std::exception&) {
      }
    });
  }
  // The thread uses ioc_, tls_ and acceptor_, so it must be joined before those members are
  // destroyed.
  ~TLSEchoPeer() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::string url() const {
    return "wss://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + "/websocket/connect";
  }

 private:
  asio::io_context ioc_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// SSL_CERT_FILE names the trust store while it lives.
class TrustStore {
 public:
  explicit TrustStore(const std::string& pem) {
    path_ = (dir_.path() / "trust.pem").string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the variable names it.
    std::ofstream(path_) << pem;
    const char* old = std::getenv("SSL_CERT_FILE");
    // The text is copied because the pointer from getenv may stop being valid once setenv changes
    // the variable.
    if (old) old_ = old;
    // Kept apart from old_ so that a variable set to empty text is restored as such and not
    // removed.
    had_ = old != nullptr;
    ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  // Stores may be nested: the inner one puts back the outer one's path, provided they are
  // destroyed in reverse order.
  ~TrustStore() {
    if (had_) {
      ::setenv("SSL_CERT_FILE", old_.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  // Members are destroyed after the destructor body, so the variable has stopped naming the file
  // by the time dir_ goes.
  strutil::ScopedTempDir dir_;
  std::string path_;
  std::string old_;
  bool had_ = false;
};

TEST(WebSocketTLS, ATrustedPeerAnswersAndAnUntrustedOrMisnamedOneIsRefused) {
  const Credentials local = selfSigned("localhost");
  {
    // No TrustStore exists yet, so the self-signed certificate has nothing to vouch for it.
    TLSEchoPeer peer(local);
    auto untrusted = DialWebSocket(ctx::Context(), {peer.url(), {}, 3000ms});
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().Text().starts_with("tls handshake: ")) << untrusted.error().Text();
  }
  // Declared between the blocks on purpose: from here on, the same certificate that was refused
  // above is trusted.
  TrustStore trust(local.certPEM);
  {
    TLSEchoPeer peer(local);
    auto conn = DialWebSocket(ctx::Context(), {peer.url(), {}, 3000ms});
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE((*conn)->WriteText("hello"));
    auto echoed = (*conn)->Read();
    ASSERT_TRUE(echoed) << echoed.error().Text();
    EXPECT_EQ(echoed->data, "hello");
    (*conn)->Close();
  }
  {
    // Trusted, but issued for another name.
    const Credentials other = selfSigned("gateway.example");
    // Trusting this certificate leaves the name as the reason for refusal: the URL says localhost,
    // the certificate gateway.example.
    TrustStore trustOther(other.certPEM);
    TLSEchoPeer peer(other);
    auto misnamed = DialWebSocket(ctx::Context(), {peer.url(), {}, 3000ms});
    ASSERT_FALSE(misnamed);
    EXPECT_TRUE(misnamed.error().Text().starts_with("tls handshake: ")) << misnamed.error().Text();
  }
}

}  // namespace
}  // namespace sellbox::transport
