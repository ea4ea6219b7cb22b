// A server that reloads its plugins: the library is loaded, its engine opened, a channel served and
// everything closed and destroyed, then the library is closed. Nothing of it may stay loaded, or
// the next load would run the stale code. Built once per plugin (OXA_TEST_PLUGIN_NAME,
// OXA_TEST_PLUGIN_PATH), in a process of its own: nothing else there loads the library.
#include "OxaTestHost.h"

#include <gtest/gtest.h>

#include <apr_general.h>
#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using OxaTest::LogCapture;
using OxaTest::TempLayout;
using OxaTest::TestHost;

// Whether the dynamic loader lists the library among its objects, or code of it is still mapped.
// Read-only views of the file are not counted: ThreadSanitizer's symbolizer maps the debug sections
// of every library a stack it looks at passes through (also for a suppressed report) and keeps them
// until the process ends; they run nothing and hold no state of the library.
bool IsLoaded(const std::string& path) {
  struct Search {
    const std::string* m_pPath;
    bool m_Found;
  } search{&path, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        Search* search = static_cast<Search*>(data);
        if (info->dlpi_name && *search->m_pPath == info->dlpi_name) search->m_Found = true;
        return 0;
      },
      &search);
  if (search.m_Found) return true;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // "start-end perms offset device inode path"
    const size_t perms = line.find(' ');
    const bool code = perms != std::string::npos && line.size() > perms + 3 && line[perms + 3] == 'x';
    if (code && line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  }
  return false;
}

// One load of the library, the way the server uses it, up to the engine's destruction.
void RunPlugin(void* library, apr_pool_t* pool, const TempLayout& layout) {
  auto loggerSet = reinterpret_cast<mrcp_plugin_log_accessor_f>(dlsym(library, MRCP_PLUGIN_LOGGER_SYM));
  auto sourceSet = reinterpret_cast<mrcp_plugin_log_source_accessor_f>(dlsym(library, MRCP_PLUGIN_LOG_SOURCE_SYM));
  auto create = reinterpret_cast<mrcp_plugin_creator_f>(dlsym(library, MRCP_PLUGIN_CREATOR_SYM));
  ASSERT_TRUE(loggerSet && sourceSet && create);
  loggerSet(apt_log_instance_get());
  sourceSet(apt_def_log_source_get());
  // Each load brings a fresh library: its one engine per process counts from zero again.
  mrcp_engine_t* engine = create(pool);
  ASSERT_NE(engine, nullptr);
  TestHost host(pool);
  host.Attach(engine, layout.Layout(), 2);
  EXPECT_TRUE(host.OpenEngine());
  TestHost::ChannelRecord* channel = host.CreateChannel("0c1d2e@speech");
  ASSERT_NE(channel, nullptr);
  EXPECT_TRUE(host.OpenChannel(channel));
  EXPECT_NE(host.Request(channel, 0), nullptr);  // SET-PARAMS of either resource
  EXPECT_TRUE(host.CloseChannel(channel));
  EXPECT_TRUE(host.CloseEngine());
  EXPECT_TRUE(host.DestroyEngine());
}

TEST(PluginUnload, ClosedLibraryLeavesNothingMapped) {
  apr_initialize();
  LogCapture log;
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, nullptr);
  {
    TempLayout layout(pool);
    layout.WriteFile("data/google-credentials.json", "{}");
    layout.WriteFile(std::string("conf/") + OXA_TEST_PLUGIN_NAME + ".xml",
                     OxaTest::UsableDocument(OXA_TEST_PLUGIN_NAME, ""));
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(OXA_TEST_PLUGIN_PATH, resolved), nullptr);
    const std::string path = resolved;
    ASSERT_FALSE(IsLoaded(path));
    for (int load = 1; load <= 2; ++load) {
      void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(library, nullptr) << dlerror();
      ASSERT_TRUE(IsLoaded(path));
      RunPlugin(library, pool, layout);
      EXPECT_EQ(dlclose(library), 0) << dlerror();
      EXPECT_FALSE(IsLoaded(path)) << "load " << load;
    }
  }
  apr_pool_destroy(pool);
  apr_terminate();
}

}  // namespace
