/*
 * Keeps two maps under one lock: the files being read now, and where released files were left.
 * Release moves a file from the first to the second, where LeftAt finds it for the next reader.
 */
#include "tail/file_owners.h"

namespace vorpel::tail {

bool FileOwners::Claim(const FileIdentity& identity, const void* owner, const std::string& path,
                       std::string& holder) {
  std::lock_guard lock(mu_);
  // An existing entry stays untouched, so claiming again under another path keeps the first one.
  const auto [it, taken] = read_.try_emplace({identity.device, identity.inode}, Reader{owner, path});
  if (taken || it->second.owner == owner) return true;
  holder = it->second.path;
  return false;
}

void FileOwners::Release(const FileIdentity& identity, const void* owner,
                         std::optional<int64_t> offset) {
  std::lock_guard lock(mu_);
  const Key key{identity.device, identity.inode};
  const auto it = read_.find(key);
  // A release by anyone but the current owner changes nothing.
  if (it == read_.end() || it->second.owner != owner) return;
  read_.erase(it);
  if (!offset) {
    left_.erase(key);
    return;
  }
  // Only a new key is queued; a known one gets the new position but keeps its place.
  if (left_.insert_or_assign(key, Position{identity, *offset}).second) left_order_.push_back(key);
  while (left_order_.size() > kRemembered) {
    left_.erase(left_order_.front());
    left_order_.pop_front();
  }
}

std::optional<Position> FileOwners::LeftAt(const FileIdentity& identity) const {
  std::lock_guard lock(mu_);
  const auto it = left_.find({identity.device, identity.inode});
  if (it == left_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorpel::tail
