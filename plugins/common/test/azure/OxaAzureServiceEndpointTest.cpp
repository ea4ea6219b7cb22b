// Service endpoints: the configuration element and the selection sequences.
#include "AzureTestSupport.h"

#include "azure/OxaAzureServiceEndpoint.h"

#include <gtest/gtest.h>

#include <apr_pools.h>
#include <apr_xml.h>

#include <list>
#include <string>
#include <vector>

namespace {

using namespace VESK;

class ServiceEndpointTest : public OxaAzureTest::LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    apr_pool_create(&m_pPool, nullptr);
  }
  void TearDown() override { apr_pool_destroy(m_pPool); }

  // Loads the element from XML text.
  void Load(const std::string& xml) {
    apr_xml_parser* parser = apr_xml_parser_create(m_pPool);
    apr_xml_doc* doc = nullptr;
    ASSERT_EQ(apr_xml_parser_feed(parser, xml.data(), xml.size()), APR_SUCCESS);
    ASSERT_EQ(apr_xml_parser_done(parser, &doc), APR_SUCCESS);
    EXPECT_TRUE(m_Manager.Load(doc->root));
  }

  // The URIs a run of requests gets, each request excluding what it tried before when it retries.
  std::vector<std::string> Sequence(ServiceEndpointSelector& selector, int requests) {
    std::vector<std::string> uris;
    for (int i = 0; i < requests; i++) {
      ServiceEndpoint* endpoint = selector.Select({});
      uris.push_back(endpoint ? endpoint->GetServiceUri() : "none");
    }
    return uris;
  }

  apr_pool_t* m_pPool = nullptr;
  ServiceEndpointManager m_Manager;
};

const char kThree[] =
    "<service-endpoints load-balancing=\"%s\" fail-over=\"true\">"
    "<service-endpoint service-uri=\"https://one/\"/>"
    "<service-endpoint service-uri=\"https://off/\" enable=\"false\"/>"
    "<service-endpoint enable=\"true\"/>"
    "<service-endpoint service-uri=\"https://two/\" Enable=\"true\"/>"
    "<service-endpoint service-uri=\"https://three/\"/>"
    "</service-endpoints>";

std::string Three(const char* method) {
  char text[1024];
  snprintf(text, sizeof(text), kThree, method);
  return text;
}

TEST_F(ServiceEndpointTest, TheElementKeepsEnabledEndpointsWithAnAddressInOrder) {
  Load(
      "<Service-Endpoints Fail-Over=\"true\" load-balancing=\"sequential\" color=\"red\">"
      "<service-endpoint service-uri=\"https://one/\" enable=\"yes\" weight=\"2\"/>"
      "<endpoint service-uri=\"https://bad/\"/>"
      "</Service-Endpoints>");
  ASSERT_EQ(m_Manager.GetEndpoints().size(), 1u);
  EXPECT_EQ(m_Manager.GetEndpoints().front()->GetServiceUri(), "https://one/");
  EXPECT_TRUE(m_Manager.IsFailOverEnabled());
  EXPECT_EQ(m_Manager.GetLoadBalancing(), "sequential");
  EXPECT_TRUE(Log().Contains("Unknown Service Endpoints Attribute <color>"));
  EXPECT_TRUE(Log().Contains("Unexpected Value <yes> for Boolean Attribute <enable>"));
  EXPECT_TRUE(Log().Contains("Unknown Service Endpoint Attribute <weight>"));
  EXPECT_TRUE(Log().Contains("Unknown Element <endpoint> in Service Endpoints"));
}

TEST_F(ServiceEndpointTest, RoundRobinHandsOutTheEndpointsInTurn) {
  Load(Three("round-robin"));
  auto selector = m_Manager.CreateSelector(m_Manager.GetLoadBalancing());
  ASSERT_NE(selector, nullptr);
  EXPECT_STREQ(selector->GetMethodName(), "round-robin");
  EXPECT_EQ(Sequence(*selector, 5), (std::vector<std::string>{"https://one/", "https://two/", "https://three/",
                                                              "https://one/", "https://two/"}));
}

TEST_F(ServiceEndpointTest, RoundRobinFailOverWalksOnUntilAllWereTried) {
  Load(Three("round-robin"));
  auto selector = m_Manager.CreateSelector("round-robin");
  // A first request takes one; a second request that fails on two retries on three, then one.
  std::list<ServiceEndpoint*> tried;
  EXPECT_EQ(selector->Select({})->GetServiceUri(), "https://one/");
  ServiceEndpoint* endpoint = selector->Select(tried);
  std::vector<std::string> uris;
  while (endpoint) {
    uris.push_back(endpoint->GetServiceUri());
    tried.push_back(endpoint);
    endpoint = selector->Select(tried);
  }
  EXPECT_EQ(uris, (std::vector<std::string>{"https://two/", "https://three/", "https://one/"}));
  // The next request starts after the last one handed out.
  EXPECT_EQ(selector->Select({})->GetServiceUri(), "https://two/");
}

TEST_F(ServiceEndpointTest, SequentialAlwaysStartsWithTheFirst) {
  Load(Three("sequential"));
  auto selector = m_Manager.CreateSelector(m_Manager.GetLoadBalancing());
  EXPECT_STREQ(selector->GetMethodName(), "sequential");
  EXPECT_EQ(Sequence(*selector, 3), (std::vector<std::string>{"https://one/", "https://one/", "https://one/"}));
  std::list<ServiceEndpoint*> tried;
  std::vector<std::string> uris;
  while (ServiceEndpoint* endpoint = selector->Select(tried)) {
    uris.push_back(endpoint->GetServiceUri());
    tried.push_back(endpoint);
  }
  EXPECT_EQ(uris, (std::vector<std::string>{"https://one/", "https://two/", "https://three/"}));
}

TEST_F(ServiceEndpointTest, TheMethodWordPicksTheSelector) {
  Load(Three(""));
  struct Case {
    const char* m_Method;
    const char* m_Selected;  // null: no selector
  };
  const Case cases[] = {{"none", nullptr},
                        {"sequential", "sequential"},
                        {"round-robin", "round-robin"},
                        {"Round-Robin", "round-robin"},
                        {"Sequential", "round-robin"},
                        {"", "round-robin"},
                        {"random", "round-robin"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_Method);
    auto selector = m_Manager.CreateSelector(c.m_Method);
    if (!c.m_Selected) {
      EXPECT_EQ(selector, nullptr);
      continue;
    }
    ASSERT_NE(selector, nullptr);
    EXPECT_STREQ(selector->GetMethodName(), c.m_Selected);
  }
}

TEST_F(ServiceEndpointTest, NoEndpointsSelectNothing) {
  Load("<service-endpoints/>");
  auto selector = m_Manager.CreateSelector("round-robin");
  EXPECT_EQ(selector->Select({}), nullptr);
}

}  // namespace
