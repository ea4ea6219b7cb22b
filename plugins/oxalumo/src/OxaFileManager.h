// The synthesizer's managed folders: the framework's file manager (population at start, purge,
// expiry timers, removal) with the files ranked by use. When the count limit needs room, the
// least-used files go first, among equally used ones the oldest; so a cached waveform that callers
// keep asking for outlives the one-off prompts around it.
#ifndef OXA_FILE_MANAGER_H
#define OXA_FILE_MANAGER_H

#include <apr_time.h>
#include <trelka/TrelkaFileManager.h>
#include <trelka/TrelkaLogFacility.h>

#include <cstdint>
#include <map>
#include <string>

#include "OxaNamespace.h"

namespace OXA_NS {

namespace detail {
// Constructed before the file manager that keeps a reference to it.
struct FacilityHolder {
  FacilityHolder(const char* name, Trelka::LogLevel level) : m_LogFacility(name, level) {}
  Trelka::LogFacility m_LogFacility;
};
}  // namespace detail

class FileManager : public Trelka::FileManager {
 public:
  // A managed file and how often it was used. Registering ranks it in its manager, which must be a
  // FileManager of this namespace (the one whose CreateFileEntry made it).
  class FileEntry : public Trelka::FileManager::FileEntry {
   public:
    FileEntry(const std::string& name, apr_time_t time, uint64_t useCount = 0)
        : Trelka::FileManager::FileEntry(name, time), m_UseCount(useCount) {}
    void OnRegister(Trelka::FileManager* manager) override;
    void OnUnregister(Trelka::FileManager* manager) override;

    uint64_t m_UseCount;
  };

  // Rank of an entry: use count first, then creation time; equal keys are allowed.
  struct FileKey {
    apr_time_t m_Time;
    uint64_t m_UseCount;
    bool operator<(const FileKey& other) const {
      return m_UseCount != other.m_UseCount ? m_UseCount < other.m_UseCount : m_Time < other.m_Time;
    }
  };
  typedef std::multimap<FileKey, FileEntry*> UsageMap;

  explicit FileManager(const Trelka::LogFacility& facility) : Trelka::FileManager(facility) {}

  Trelka::FileManager::FileEntry* CreateFileEntry(const std::string& name, long time) override;
  void DestroyFileEntries() override;

  // Sets the use count and ranks the entry anew. Its expiry stays where it was: use does not
  // extend a file's life. False when the entry is not managed here.
  bool UpdateFileEntryUsage(FileEntry* entry, uint64_t useCount);
  // Deletes the entry's files and forgets it; false when it is not managed here.
  bool RemoveEntry(Trelka::FileManager::FileEntry* entry);
  // The managed entry of that name (a scan), or null.
  Trelka::FileManager::FileEntry* FindEntryByName(const std::string& name) const;

  // Least used and oldest first.
  const UsageMap& GetUsageOrder() const { return m_UsageOrder; }

 protected:
  // The least used, among equally used ones the oldest.
  Trelka::FileManager::FileEntry* NextToRemove() const override;

 private:
  void Rank(FileEntry* entry);
  void Unrank(FileEntry* entry);

  UsageMap m_UsageOrder;
};

}  // namespace OXA_NS

#endif  // OXA_FILE_MANAGER_H
