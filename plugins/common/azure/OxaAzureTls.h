// TLS for the Azure plugins' connections: the client context of a loop and the session of one
// connection, with the server's certificate chain and host name checked unless the plugin's
// configuration explicitly switched verification off.
#ifndef OXA_AZURE_TLS_H
#define OXA_AZURE_TLS_H

#include "OxaNamespace.h"
#include "azure/OxaAzureClient.h"

#include <event2/util.h>
#include <openssl/ssl.h>

#include <string>

struct bufferevent;

namespace OXA_NS {

// A client context for the settings; null (logged) when it cannot be made or the CA file cannot
// be loaded.
SSL_CTX* CreateTlsClientContext(const TlsSettings& settings);

// A session for a connection to host (a name or an IP address, brackets allowed): server name
// indication for names and, when the context verifies, the name or address that the certificate
// must carry. Null (logged with name) on failure.
SSL* CreateTlsSession(SSL_CTX* context, bool verifyPeer, const std::string& host, const std::string& name);

// A bufferevent on client's loop for a connection to host over fd (-1: connected later with
// bufferevent_socket_connect_hostname), closing fd when freed, with deferred callbacks; with tls
// a session of the loop's context over it (CreateTlsSession), an unclean TLS shutdown by the peer
// accepted. Null (logged with name) on failure.
bufferevent* CreateConnectionBufferevent(WebSocketClient* client, evutil_socket_t fd, bool tls, const std::string& host,
                                         const std::string& name);

// Why the handshake of ssl failed verification, or null when verification did not fail.
const char* GetTlsVerifyError(const SSL* ssl);

// True for an IPv4 or IPv6 literal (IPv6 with or without brackets).
bool IsIpLiteral(const std::string& host);

}  // namespace OXA_NS

#endif  // OXA_AZURE_TLS_H
