/*
 * Builds the OpenSSL pieces that a client loop's connections use. The client context has TLS 1.2
 * as its lowest version and either no verification or a CA file or the system store. The
 * per-connection session sends server name indication for host names and sets the name or IP
 * address that the certificate must match. The libevent bufferevent wraps the socket with or
 * without that session. CreateConnectionBufferevent takes the context and the verification flag
 * from the client, so the context must exist before any TLS connection is made, and
 * GetTlsVerifyError reads the outcome once the handshake has run.
 */
#include "azure/OxaAzureTls.h"

#include "OxaLog.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace OXA_NS {

// Drops one pair of enclosing brackets, so "[::1]" becomes "::1"; a string shorter than two
// characters, or one with only one of the brackets, comes back unchanged.
static std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool IsIpLiteral(const std::string& host) {
  const std::string bare = StripBrackets(host);
  // Sized for an IPv6 address, which also holds the four bytes that an IPv4 parse writes; IPv4 is
  // tried first, and inet_pton returns 1 only for a complete literal, so "10.0.0" or a host name
  // fails both.
  unsigned char address[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, bare.c_str(), address) == 1 || inet_pton(AF_INET6, bare.c_str(), address) == 1;
}

static void LogSslErrors() {
  unsigned long error;
  // Drains OpenSSL's error queue entry by entry, so old errors do not turn up later against an
  // unrelated failure.
  while ((error = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(error, text, sizeof(text));
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "OpenSSL: %s", text);
  }
}

SSL_CTX* CreateTlsClientContext(const TlsSettings& settings) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to initialize OpenSSL context");
    LogSslErrors();
    return nullptr;
  }
  // Protocol versions below TLS 1.2 are refused during negotiation.
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A connection's record buffers (some 34 kB) go back between its messages: thousands of calls
  // each keep a connection that mostly waits.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  // With verification off, no CA store is loaded at all and the context is ready as it stands.
  if (!settings.m_VerifyPeer) {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return context;
  }
  // SSL_VERIFY_PEER without a callback makes the handshake fail when the chain does not verify.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // The system store is loaded only when no CA file is configured.
  if (!settings.m_CaFile.empty()) {
    if (SSL_CTX_load_verify_locations(context, settings.m_CaFile.c_str(), nullptr) != 1) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Load SSL Roots File %s", settings.m_CaFile.c_str());
      LogSslErrors();
      // The context is freed on failure, so the caller gets null and owns nothing.
      SSL_CTX_free(context);
      return nullptr;
    }
  } else if (SSL_CTX_set_default_verify_paths(context) != 1) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Load System CA Store");
    LogSslErrors();
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

SSL* CreateTlsSession(SSL_CTX* context, bool verifyPeer, const std::string& host, const std::string& name) {
  // A null context is reported the same way as a failed SSL_new.
  SSL* ssl = context ? SSL_new(context) : nullptr;
  if (!ssl) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to create new OpenSSL handle for <%s>", name.c_str());
    return nullptr;
  }
  // Brackets are stripped here as well, so OpenSSL always gets the bare host.
  const std::string bare = StripBrackets(host);
  bool ok = true;
  if (IsIpLiteral(bare)) {
    // Server name indication carries host names only; an address is checked against the
    // certificate's IP entries.
    if (verifyPeer) ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str()) == 1;
  } else {
    // Server name indication is sent even when verification is off.
    ok = SSL_set_tlsext_host_name(ssl, bare.c_str()) == 1;
    if (ok && verifyPeer) {
      // A wildcard must cover a whole label; a partial one such as "www*" in the certificate is
      // not accepted.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(ssl, bare.c_str()) == 1;
    }
  }
  if (!ok) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to set TLS host [%s] for <%s>", bare.c_str(), name.c_str());
    // The session is freed here, so a failure leaks nothing.
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

bufferevent* CreateConnectionBufferevent(WebSocketClient* client, evutil_socket_t fd, bool tls, const std::string& host,
                                         const std::string& name) {
  // Deferred callbacks run later from the loop instead of from inside the libevent call that
  // raised the event.
  const int options = BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS;
  if (!tls) {
    bufferevent* bev = bufferevent_socket_new(client->GetEventBase(), fd, options);
    if (!bev) apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to create new bufferevent for <%s>", name.c_str());
    return bev;
  }
  SSL* ssl = CreateTlsSession(client->GetSslContext(), client->VerifiesPeer(), host, name);
  // CreateTlsSession has already logged the reason.
  if (!ssl) return nullptr;
  // With close-on-free the session belongs to libevent from here on, also when it fails.
  bufferevent* bev =
      bufferevent_openssl_socket_new(client->GetEventBase(), fd, ssl, BUFFEREVENT_SSL_CONNECTING, options);
  if (!bev) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to create new OpenSSL bufferevent for <%s>", name.c_str());
    return nullptr;
  }
  bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
  return bev;
}

const char* GetTlsVerifyError(const SSL* ssl) {
  if (!ssl) return nullptr;
  // X509_V_OK is also the result when no verification took place, so null does not prove that a
  // chain was checked.
  const long result = SSL_get_verify_result(ssl);
  return result == X509_V_OK ? nullptr : X509_verify_cert_error_string(result);
}

}  // namespace OXA_NS
