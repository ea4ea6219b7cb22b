/*
 * Adds a ranking to the framework's file manager: a multimap keyed by use count and then time.
 * Entries created here rank themselves when the framework registers them and unrank when it
 * unregisters them, which keeps m_UsageOrder in step with m_FileEntries. Because the use count is
 * part of the sort key, a change must unrank under the old key before the count changes.
 * NextToRemove takes the first ranked entry and falls back to the framework's choice when nothing
 * is ranked. The use and removal methods must run on the timer processor.
 */
#include "OxaFileManager.h"

namespace OXA_NS {

void FileManager::FileEntry::OnRegister(Trelka::FileManager* manager) {
  // The cast yields null for a manager of another type, so no map that the entry does not belong
  // to is touched.
  if (FileManager* owner = dynamic_cast<FileManager*>(manager)) owner->Rank(this);
}

void FileManager::FileEntry::OnUnregister(Trelka::FileManager* manager) {
  if (FileManager* owner = dynamic_cast<FileManager*>(manager)) owner->Unrank(this);
}

Trelka::FileManager::FileEntry* FileManager::CreateFileEntry(const std::string& name, long time) {
  return new FileEntry(name, time);
}

void FileManager::DestroyFileEntries() {
  m_UsageOrder.clear();
  Trelka::FileManager::DestroyFileEntries();
}

// A multimap keeps entries with equal keys side by side, so two files with the same time and count
// are both ranked.
void FileManager::Rank(FileEntry* entry) { m_UsageOrder.emplace(FileKey{entry->m_Time, entry->m_UseCount}, entry); }

void FileManager::Unrank(FileEntry* entry) {
  // Entries with equal keys share one range, so the exact pointer is searched for. The entry's
  // time and count must still be the ones it was ranked under, or it is not found and stays
  // ranked.
  auto range = m_UsageOrder.equal_range(FileKey{entry->m_Time, entry->m_UseCount});
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == entry) {
      m_UsageOrder.erase(it);
      return;
    }
  }
}

bool FileManager::UpdateFileEntryUsage(FileEntry* entry, uint64_t useCount) {
  TRELKA_DCHECK_RUN_ON(m_pTimerProcessor);
  if (FindFileEntry(entry) == m_FileEntries.end()) return false;
  // Unranked before the count changes; the old key is needed to find it.
  Unrank(entry);
  entry->m_UseCount = useCount;
  Rank(entry);
  OnFileEntryChnage();
  return true;
}

bool FileManager::RemoveEntry(Trelka::FileManager::FileEntry* entry) {
  TRELKA_DCHECK_RUN_ON(m_pTimerProcessor);
  auto it = FindFileEntry(entry);
  if (it == m_FileEntries.end()) return false;
  RemoveFileEntry(entry);
  m_FileEntries.erase(it);
  // Deleted only after the entry is erased from the list, so no list item is left pointing at
  // freed memory.
  delete entry;
  OnFileEntryChnage();
  return true;
}

Trelka::FileManager::FileEntry* FileManager::FindEntryByName(const std::string& name) const {
  for (const auto& item : m_FileEntries) {
    // A linear scan that returns the first entry with that exact name.
    if (item.second->m_Name == name) return item.second;
  }
  return nullptr;
}

Trelka::FileManager::FileEntry* FileManager::NextToRemove() const {
  // Every entry this manager creates is ranked; one added from elsewhere goes by age alone.
  return m_UsageOrder.empty() ? Trelka::FileManager::NextToRemove() : m_UsageOrder.begin()->second;
}

}  // namespace OXA_NS
