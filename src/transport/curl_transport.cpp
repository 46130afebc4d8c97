// One POST through libcurl. Every request gets a fresh easy handle; what
// makes connections outlive a request is the share handle, which holds the
// connection cache, DNS cache and TLS sessions for all of them. libcurl
// calls the lock callbacks around every access to shared data, so posts on
// different threads may run at the same time.
#include "transport/curl_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "util/text.h"

namespace gl {

struct HttpTransport::State {
  CURLSH* Share = nullptr;
  std::mutex Locks[CURL_LOCK_DATA_LAST];
  bool Insecure = false;
  bool UseSystemRoots = true;
  std::vector<X509*> ExtraRoots;
  bool HasProxy = false;
  ProxySettings Proxy;
  std::atomic<long> TimeoutMs{0};

  ~State() {
    if (Share) curl_share_cleanup(Share);
    for (X509* c : ExtraRoots) X509_free(c);
  }
};

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* state) {
  static_cast<HttpTransport::State*>(state)->Locks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* state) {
  static_cast<HttpTransport::State*>(state)->Locks[data].unlock();
}

// Adds the extra roots to the store of a new TLS context, on top of the
// system roots libcurl has already loaded into it.
CURLcode addExtraRoots(CURL*, void* sslCtx, void* state) {
  auto* st = static_cast<HttpTransport::State*>(state);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  for (X509* cert : st->ExtraRoots) X509_STORE_add_cert(store, cert);
  ERR_clear_error();  // a duplicate is no failure; leave no stale error for libcurl
  return CURLE_OK;
}

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(sprintf("open %s: %s", path, std::strerror(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(sprintf("read %s: %s", path, std::strerror(errno)));
  return data;
}

// Every CERTIFICATE block of a PEM text; other blocks and certificates that
// do not parse are skipped, so a file without usable ones yields none.
std::vector<X509*> parsePemCertificates(const std::string& pem) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) certs.push_back(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as "no start line"
  return certs;
}

// The system's trusted roots as libcurl will load them; an error when there
// is neither a readable bundle nor a readable directory.
Status checkSystemRoots() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const char* bundle = info->cainfo;
  const char* dir = info->capath;
  if (bundle && access(bundle, R_OK) == 0) return {};
  if (dir && access(dir, R_OK | X_OK) == 0) return {};
  const char* missing = bundle ? bundle : (dir ? dir : "the system certificate store");
  return fail(sprintf("open %s: %s", missing, std::strerror(errno ? errno : ENOENT)));
}

bool isCertNameMismatch(CURLcode rc, std::string_view detail) {
  if (rc != CURLE_PEER_FAILED_VERIFICATION) return false;
  return text::contains(detail, "target host name") || text::contains(detail, "subject name");
}

}  // namespace

HttpTransport::HttpTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpTransport::~HttpTransport() = default;

void HttpTransport::setTimeout(std::chrono::milliseconds t) {
  state_->TimeoutMs.store(static_cast<long>(t.count()), std::memory_order_relaxed);
}

Result<std::unique_ptr<HttpTransport>> HttpTransport::create(const TransportSettings& settings, Logger& logger) {
  initCurlOnce();
  auto st = std::make_unique<State>();
  st->Insecure = settings.Insecure;

  if (!settings.ServerCertFile.empty()) {
    auto pem = readFile(settings.ServerCertFile);
    if (!pem) return Unexpected(pem.error());
    st->ExtraRoots = parsePemCertificates(*pem);
    // A file without a usable certificate would fail every request with a
    // verification error much later; say so at start.
    if (st->ExtraRoots.empty()) {
      return fail(sprintf("the server certificate file %s holds no PEM certificate (a \"-----BEGIN "
                          "CERTIFICATE-----\" block that parses)",
                          settings.ServerCertFile));
    }
    if (auto sys = checkSystemRoots(); !sys) {
      logger.write(sprintf("Failed to copy system cert pool, using a new cert pool: %s", sys.error()));
      st->UseSystemRoots = false;
    }
  }

  if (!settings.Proxy.empty()) {
    auto proxy = parseProxy(settings.Proxy);
    if (!proxy) return fail("Invalid proxy url given: " + maskProxyPassword(settings.Proxy));
    st->HasProxy = true;
    st->Proxy = std::move(*proxy);
    logger.write(sprintf("Using HTTP Proxy: %s", maskProxyPassword(settings.Proxy)));
  }

  st->Share = curl_share_init();
  if (!st->Share) return fail("could not create the connection pool");
  curl_share_setopt(st->Share, CURLSHOPT_LOCKFUNC, lockShared);
  curl_share_setopt(st->Share, CURLSHOPT_UNLOCKFUNC, unlockShared);
  curl_share_setopt(st->Share, CURLSHOPT_USERDATA, st.get());
  curl_share_setopt(st->Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(st->Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(st->Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(st)));
}

TransportReply HttpTransport::post(const std::string& url, const std::vector<HeaderField>& headers,
                                   std::string_view body, std::chrono::milliseconds deadline) {
  TransportReply reply;
  CURL* h = curl_easy_init();
  if (!h) {
    reply.Failure = sprintf("Post %q: could not create a request handle", url);
    return reply;
  }
  State& st = *state_;
  char detail[CURL_ERROR_SIZE] = {0};

  curl_slist* list = nullptr;
  bool hasContentType = false;
  for (const auto& f : headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = f.Value.empty() ? f.Name + ";" : f.Name + ": " + f.Value;
    list = curl_slist_append(list, line.c_str());
    hasContentType = hasContentType || f.Name == "Content-Type";
  }
  // Drop libcurl's own defaults: a form Content-Type the body is not, and
  // Expect/Accept headers the backend protocol does not use.
  if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, st.Share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.Body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

  // No deadline of our own, but a peer that sends nothing at all for five
  // minutes is given up, so a hung backend cannot pile up submissions.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 300L);
  long ms = deadline.count() > 0 ? static_cast<long>(deadline.count()) : st.TimeoutMs.load(std::memory_order_relaxed);
  if (ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);

  long verify = st.Insecure ? 0L : 1L;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, st.Insecure ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, st.Insecure ? 0L : 2L);
  if (!st.UseSystemRoots) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!st.ExtraRoots.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addExtraRoots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &st);
  }

  // An empty proxy turns the environment's proxy variables off; an empty
  // no-proxy list keeps NO_PROXY from bypassing the configured proxy.
  curl_easy_setopt(h, CURLOPT_PROXY, st.HasProxy ? st.Proxy.Url.c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (st.HasProxy && st.Proxy.HasUser) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, st.Proxy.User.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, st.Proxy.Password.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* contentType = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType);
  reply.Answered = status > 0;
  reply.StatusCode = status;
  if (contentType) reply.ContentType = contentType;
  if (rc != CURLE_OK) {
    std::string_view why = detail[0] ? std::string_view(detail) : std::string_view(curl_easy_strerror(rc));
    reply.Failure = sprintf("Post %q: %s", url, why);
    reply.TimedOut = rc == CURLE_OPERATION_TIMEDOUT;
    reply.CertNameMismatch = isCertNameMismatch(rc, why);
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(list);
  return reply;
}

}  // namespace gl
