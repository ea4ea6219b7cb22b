// The configured service endpoints of an Azure plugin and the selector that hands them out to
// requests: in turn (round-robin) or always the first usable one (sequential), skipping those a
// request has already tried. Loaded on the host thread, used on the engine's event thread only.
#ifndef OXA_AZURE_SERVICE_ENDPOINT_H
#define OXA_AZURE_SERVICE_ENDPOINT_H

#include "OxaNamespace.h"

#include <apr_xml.h>

#include <list>
#include <memory>
#include <string>

namespace OXA_NS {

class ServiceEndpoint {
 public:
  explicit ServiceEndpoint(const std::string& uri) : m_Enabled(true), m_ServiceUri(uri) {}

  // True when this very endpoint is in the list.
  bool Match(const std::list<ServiceEndpoint*>& list) const;

  bool IsEnabled() const { return m_Enabled; }
  const std::string& GetServiceUri() const { return m_ServiceUri; }

 private:
  bool m_Enabled;
  std::string m_ServiceUri;
};

class ServiceEndpointManager;

class ServiceEndpointSelector {
 public:
  explicit ServiceEndpointSelector(const ServiceEndpointManager* manager) : m_pManager(manager) {}
  virtual ~ServiceEndpointSelector() {}
  // The endpoint for a request that has tried those in exclude already; null when none is left.
  virtual ServiceEndpoint* Select(const std::list<ServiceEndpoint*>& exclude) = 0;
  virtual const char* GetMethodName() const = 0;

 protected:
  const ServiceEndpointManager* m_pManager;
};

class ServiceEndpointSelectorRoundRobin : public ServiceEndpointSelector {
 public:
  static const char* const m_MethodName;  // "round-robin"

  explicit ServiceEndpointSelectorRoundRobin(const ServiceEndpointManager* manager);
  ServiceEndpoint* Select(const std::list<ServiceEndpoint*>& exclude) override;
  const char* GetMethodName() const override { return m_MethodName; }

 private:
  size_t m_Cursor;  // index where the next search starts
};

class ServiceEndpointSelectorSequential : public ServiceEndpointSelector {
 public:
  static const char* const m_MethodName;  // "sequential"

  explicit ServiceEndpointSelectorSequential(const ServiceEndpointManager* manager)
      : ServiceEndpointSelector(manager) {}
  ServiceEndpoint* Select(const std::list<ServiceEndpoint*>& exclude) override;
  const char* GetMethodName() const override { return m_MethodName; }
};

class ServiceEndpointManager {
 public:
  ServiceEndpointManager();
  ~ServiceEndpointManager();

  // The service-endpoints element. Always true: bad values are logged and skipped.
  bool Load(const apr_xml_elem* elem);
  bool AddServiceEndpoint(const std::string& uri);
  // Forgets every endpoint and setting (before a document is read again).
  void Clear();

  // "round-robin" or "sequential" (exact case); "none" gives no selector; anything else
  // round-robin.
  std::unique_ptr<ServiceEndpointSelector> CreateSelector(const std::string& method) const;

  const std::list<ServiceEndpoint*>& GetEndpoints() const { return m_Endpoints; }
  const std::string& GetLoadBalancing() const { return m_LoadBalancing; }
  bool IsFailOverEnabled() const { return m_FailOver; }

 private:
  ServiceEndpointManager(const ServiceEndpointManager&) = delete;
  ServiceEndpointManager& operator=(const ServiceEndpointManager&) = delete;

  void LoadAttribs(const apr_xml_elem* elem);
  void LoadServiceEndpoints(const apr_xml_elem* elem);
  void LoadServiceEndpoint(const apr_xml_elem* elem);

  std::list<ServiceEndpoint*> m_Endpoints;  // owned, in configuration order
  std::string m_LoadBalancing;
  bool m_FailOver;
};

}  // namespace OXA_NS

#endif  // OXA_AZURE_SERVICE_ENDPOINT_H
