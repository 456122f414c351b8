/*
 * Holds the current configuration as a shared pointer to const; publishing swaps that pointer, and
 * earlier snapshots live on with their holders. Reloads copy the snapshot, edit the copy and
 * publish it.
 */
#include "config_store.h"

#include <memory>
#include <utility>

ConfigStore::ConfigStore() : ConfigStore(AppConfig{}) {}

ConfigStore::ConfigStore(AppConfig initial)
    : current_(std::make_shared<const AppConfig>(std::move(initial))) {}

ConfigSnapshot ConfigStore::get() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return current_;
}

void ConfigStore::publish(AppConfig next) {
  auto snapshot = std::make_shared<const AppConfig>(std::move(next));
  std::lock_guard<std::mutex> lock(mtx_);
  current_ = std::move(snapshot);
}

bool ConfigStore::reload(const std::string& config_path, const std::string& speed_path) {
  // Held from the copy to the publish, so two reloads cannot start from one snapshot and lose a
  // change. A direct publish does not wait for it.
  std::lock_guard<std::mutex> reloading(reload_mtx_);
  AppConfig next = *get();
  if (!read_config_file(config_path, next)) return false;
  next.speed_profile = profile_for_mode(next.scan.z_speed_type, next.scan.z_speed, speed_path);
  publish(std::move(next));
  return true;
}

ConfigSnapshot ConfigStore::reload_speed_profile(const std::string& speed_path) {
  std::lock_guard<std::mutex> reloading(reload_mtx_);
  AppConfig next = *get();
  next.speed_profile = profile_for_mode(next.scan.z_speed_type, next.scan.z_speed, speed_path);
  publish(std::move(next));
  return get();
}
