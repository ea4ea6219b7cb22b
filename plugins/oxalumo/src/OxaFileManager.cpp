#include "OxaFileManager.h"

namespace OXA_NS {

void FileManager::FileEntry::OnRegister(Trelka::FileManager* manager) {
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

void FileManager::Rank(FileEntry* entry) { m_UsageOrder.emplace(FileKey{entry->m_Time, entry->m_UseCount}, entry); }

void FileManager::Unrank(FileEntry* entry) {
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
  Unrank(entry);
  entry->m_UseCount = useCount;
  Rank(entry);
  OnFileEntryChnage();
  return true;
}

void FileManager::DropEntry(Trelka::FileManager::FileEntry* entry) {
  auto it = FindFileEntry(entry);
  RemoveFileEntry(entry);
  if (it != m_FileEntries.end()) m_FileEntries.erase(it);
  delete entry;
}

bool FileManager::RemoveEntry(Trelka::FileManager::FileEntry* entry) {
  TRELKA_DCHECK_RUN_ON(m_pTimerProcessor);
  if (FindFileEntry(entry) == m_FileEntries.end()) return false;
  DropEntry(entry);
  OnFileEntryChnage();
  return true;
}

Trelka::FileManager::FileEntry* FileManager::FindEntryByName(const std::string& name) const {
  for (const auto& item : m_FileEntries) {
    if (item.second->m_Name == name) return item.second;
  }
  return nullptr;
}

void FileManager::CheckMaxFileCount(size_t n) {
  if (!m_MaxFileCount) return;
  const uint64_t wanted = m_FileEntries.size() + n;
  if (wanted <= m_MaxFileCount) return;
  uint64_t excess = wanted - m_MaxFileCount;
  while (excess-- && !m_FileEntries.empty()) {
    // Every entry this manager creates is ranked; one added from elsewhere goes by age alone.
    Trelka::FileManager::FileEntry* entry =
        m_UsageOrder.empty() ? m_FileEntries.begin()->second : m_UsageOrder.begin()->second;
    TRELKA_FLOG(*m_pLogFacility, Trelka::LOG_LEVEL_NOTICE, "Remove file %s [max file count]", entry->m_Name.c_str());
    DropEntry(entry);
  }
}

}  // namespace OXA_NS
