/*
 * Holds the configured service addresses and picks one for each connection attempt.
 * ServiceEndpointManager loads the "load-balancing" and "fail-over" attributes and the
 * <service-endpoint> children in document order, and owns the endpoints it creates. Selectors read
 * the manager's list on every call and skip disabled endpoints and those in the caller's exclude
 * list. Round-robin resumes after its last pick, while sequential always starts from the first.
 * CreateSelector maps the method name to one of the two, or to none.
 */
#include "azure/OxaAzureServiceEndpoint.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"

#include <algorithm>
#include <iterator>

namespace OXA_NS {

// Compares pointers, not addresses: a separate endpoint with the same URI does not match.
bool ServiceEndpoint::Match(const std::list<ServiceEndpoint*>& list) const {
  return std::find(list.begin(), list.end(), this) != list.end();
}

const char* const ServiceEndpointSelectorRoundRobin::m_MethodName = "round-robin";
const char* const ServiceEndpointSelectorSequential::m_MethodName = "sequential";

ServiceEndpointSelectorRoundRobin::ServiceEndpointSelectorRoundRobin(const ServiceEndpointManager* manager)
    : ServiceEndpointSelector(manager), m_Cursor(0) {}

ServiceEndpoint* ServiceEndpointSelectorRoundRobin::Select(const std::list<ServiceEndpoint*>& exclude) {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Select Service Endpoint: method [%s] exclude [%d]", m_MethodName,
          static_cast<int>(exclude.size()));
  const std::list<ServiceEndpoint*>& endpoints = m_pManager->GetEndpoints();
  const size_t count = endpoints.size();
  if (count == 0) return nullptr;
  // The list may have shrunk since the last pick, so an out-of-range cursor restarts at the first
  // endpoint.
  if (m_Cursor >= count) m_Cursor = 0;
  auto it = std::next(endpoints.begin(), static_cast<long>(m_Cursor));
  size_t position = m_Cursor;
  // Visits each endpoint once, starting at the cursor. Example: with three endpoints, cursor 2 and
  // endpoint 2 excluded, endpoint 2 is skipped, endpoint 0 is returned, and the cursor becomes 1.
  for (size_t walked = 0; walked < count; walked++) {
    ServiceEndpoint* endpoint = *it;
    // One step on, wrapping from the last endpoint to the first.
    position = (position + 1) % count;
    it = position == 0 ? endpoints.begin() : std::next(it);
    if (endpoint->IsEnabled() && !endpoint->Match(exclude)) {
      m_Cursor = position;
      return endpoint;
    }
  }
  // The cursor stays put when nothing qualifies.
  return nullptr;
}

ServiceEndpoint* ServiceEndpointSelectorSequential::Select(const std::list<ServiceEndpoint*>& exclude) {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Select Service Endpoint: method [%s] exclude [%d]", m_MethodName,
          static_cast<int>(exclude.size()));
  // Always the first qualifying endpoint in list order, so a caller moves past one only by adding
  // it to exclude.
  for (ServiceEndpoint* endpoint : m_pManager->GetEndpoints()) {
    if (endpoint->IsEnabled() && !endpoint->Match(exclude)) return endpoint;
  }
  return nullptr;
}

ServiceEndpointManager::ServiceEndpointManager() : m_FailOver(false) {}

ServiceEndpointManager::~ServiceEndpointManager() { Clear(); }

void ServiceEndpointManager::Clear() {
  // Deleted here, so endpoint pointers handed out by selectors last only until the next Clear or
  // the destructor.
  for (ServiceEndpoint* endpoint : m_Endpoints) delete endpoint;
  m_Endpoints.clear();
  m_LoadBalancing.clear();
  m_FailOver = false;
}

bool ServiceEndpointManager::Load(const apr_xml_elem* elem) {
  // Returns true whatever the element holds.
  LoadAttribs(elem);
  LoadServiceEndpoints(elem);
  return true;
}

void ServiceEndpointManager::LoadAttribs(const apr_xml_elem* elem) {
  // The lambda returns false for attribute names it does not handle, leaving them to
  // LoadAttributes.
  LoadAttributes(elem, "Service Endpoints", [this](const apr_xml_attr* attr, const char* value) {
    if (NameIs(attr->name, "load-balancing"))
      m_LoadBalancing = value;
    else if (NameIs(attr->name, "fail-over"))
      LoadBooleanAttribute(attr, m_FailOver);
    else
      return false;
    return true;
  });
}

void ServiceEndpointManager::LoadServiceEndpoints(const apr_xml_elem* elem) {
  for (const apr_xml_elem* child = elem->first_child; child; child = child->next) {
    if (NameIs(child->name, "service-endpoint"))
      LoadServiceEndpoint(child);
    else
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown Element <%s> in Service Endpoints", child->name);
  }
}

void ServiceEndpointManager::LoadServiceEndpoint(const apr_xml_elem* elem) {
  bool enable = true;
  std::string uri;
  LoadAttributes(elem, "Service Endpoint", [&](const apr_xml_attr* attr, const char* value) {
    if (NameIs(attr->name, "service-uri"))
      uri = value;
    else if (NameIs(attr->name, "enable"))
      LoadBooleanAttribute(attr, enable);
    else
      return false;
    return true;
  });
  // Disabled endpoints and those without an address are left out without a message.
  if (enable && !uri.empty()) AddServiceEndpoint(uri);
}

bool ServiceEndpointManager::AddServiceEndpoint(const std::string& uri) {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Add Service Endpoint [%s]", UriForLog(uri).c_str());
  // Duplicates are not checked, so the same URI listed twice is selected as two endpoints.
  m_Endpoints.push_back(new ServiceEndpoint(uri));
  return true;
}

std::unique_ptr<ServiceEndpointSelector> ServiceEndpointManager::CreateSelector(const std::string& method) const {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Create Service Endpoint Selector [%s]", method.c_str());
  // Names are compared exactly: an empty or unknown method, or one that differs only in case, gets
  // round-robin.
  if (method == "none") return nullptr;
  if (method == ServiceEndpointSelectorSequential::m_MethodName)
    return std::unique_ptr<ServiceEndpointSelector>(new ServiceEndpointSelectorSequential(this));
  return std::unique_ptr<ServiceEndpointSelector>(new ServiceEndpointSelectorRoundRobin(this));
}

}  // namespace OXA_NS
